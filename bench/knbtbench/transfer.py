"""One measured transfer: a seed and a downloader, or the plain TCP copy.

Timing starts just before the downloader process is started (the seed has already announced
itself as complete to the tracker) and ends when the downloader's adapter reports completion,
so the figure includes the downloader's start-up, announce and connection. CPU of the
downloader is its whole life up to completion; CPU of the seed is what it used between the
downloader's start and completion.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from .clients.base import Setup
from .procstat import Sampler, cpu_seconds
from .torrentfile import same_content

HERE = os.path.dirname(os.path.abspath(__file__))
TCP_COPY = os.path.join(HERE, "tcp_copy.py")
MIB = 1024 * 1024


class Failure(Exception):
    pass


class Payload:
    """A payload file in its own folder and the torrent that describes it."""

    def __init__(self, data_dir, name, torrent, info_hash, size):
        self.data_dir = data_dir
        self.name = name
        self.torrent = torrent
        self.info_hash = info_hash
        self.size = size

    @property
    def path(self):
        return os.path.join(self.data_dir, self.name)


class Bed:
    """What the measurements of one harness run share."""

    def __init__(self, workdir, tracker, timeout):
        self.workdir = workdir
        self.tracker = tracker
        self.timeout = timeout
        self.sampler = Sampler()
        self._port = 20000

    def port(self):
        # room for the engine's port range (N..N+10) and for RPC or web ports at N + 1000
        self._port += 20
        return self._port

    def run_dir(self, label):
        return tempfile.mkdtemp(prefix=label.replace(" ", "_").replace("+", "_") + "-",
                                dir=self.workdir)

    def close(self):
        self.sampler.close()


def wait_complete(peers, t0, timeout):
    """Polls until every peer is complete; returns {peer: seconds since t0}."""
    done = {}
    while len(done) < len(peers):
        now = time.monotonic()
        for peer in peers:
            if peer not in done and peer.is_complete():
                done[peer] = now - t0
        for peer in peers:
            if peer not in done and peer.exited():
                raise Failure("%s downloader ended early:\n%s" % (peer.name, peer.log_tail()))
        if now - t0 > timeout:
            late = [p for p in peers if p not in done][0]
            raise Failure("%s downloader not complete after %ds:\n%s"
                          % (late.name, timeout, late.log_tail()))
        time.sleep(0.005)
    return done


def transfer(bed, seed_client, download_client, payload, download_limit=None):
    """Seed -> downloader over loopback; returns a record of figures."""
    run_dir = bed.run_dir(download_client.name)
    seed_setup = Setup(os.path.join(run_dir, "seed"), payload.torrent, payload.data_dir, bed.port(),
                       link_limit=download_limit)
    dl_setup = Setup(os.path.join(run_dir, "download"), payload.torrent,
                     os.path.join(run_dir, "data"), bed.port(), download_limit=download_limit,
                     link_limit=download_limit)
    bed.tracker.forget(payload.info_hash)
    seed = seed_client.start_seed(seed_setup)
    download = None
    try:
        if not bed.tracker.wait_seed(payload.info_hash, seed_setup.port, 300,
                                     alive=lambda: not seed.exited()):
            raise Failure("%s seed did not announce itself complete:\n%s"
                          % (seed.name, seed.log_tail()))
        bed.sampler.watch(seed.pid)
        seed_cpu0 = cpu_seconds(seed.pid)
        t0 = time.monotonic()
        download = download_client.start_download(dl_setup)
        bed.sampler.watch(download.pid)
        wall = wait_complete([download], t0, bed.timeout)[download]
        dl = bed.sampler.figures(download.pid)
        dl.update(download.usage() or {})  # a downloader that ended: the kernel's own account
        seed_cpu = cpu_seconds(seed.pid) - seed_cpu0
        received = os.path.join(dl_setup.data_dir, payload.name)
        if not same_content(payload.path, received):
            raise Failure("%s: downloaded data differs from the payload" % download_client.name)
        return {"wall_s": wall, "dl_cpu_s": dl["cpu"], "seed_cpu_s": seed_cpu,
                "dl_hwm_mib": dl["hwm_kib"] / 1024, "dl_anon_mib": dl["anon_peak_kib"] / 1024,
                "mb_per_s": payload.size / wall / 1e6}
    finally:
        for peer in (download, seed):
            if peer:
                peer.stop()
        shutil.rmtree(run_dir, ignore_errors=True)


def _wait_rusage(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def tcp_copy(bed, payload):
    """The same bytes over one plain TCP connection into the same kind of folder."""
    run_dir = bed.run_dir("tcp")
    port = bed.port()
    target = os.path.join(run_dir, payload.name)
    try:
        receiver = subprocess.Popen([sys.executable, "-u", TCP_COPY, "receive", str(port), target],
                                    stdout=subprocess.PIPE)
        if receiver.stdout.readline().strip() != b"listening":
            raise Failure("tcp receiver did not start")
        t0 = time.monotonic()
        sender = subprocess.Popen([sys.executable, TCP_COPY, "send", bed.tracker.bind, str(port),
                                   payload.path])
        recv_cpu, recv_mem = _wait_rusage(receiver)
        wall = time.monotonic() - t0
        send_cpu, _ = _wait_rusage(sender)
        receiver.stdout.close()
        if receiver.returncode or sender.returncode:
            raise Failure("tcp copy failed")
        if not same_content(payload.path, target):
            raise Failure("tcp copy: data differs")
        return {"wall_s": wall, "dl_cpu_s": recv_cpu, "seed_cpu_s": send_cpu,
                "dl_hwm_mib": recv_mem, "dl_anon_mib": None, "mb_per_s": payload.size / wall / 1e6}
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
