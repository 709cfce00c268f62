"""One measured transfer: a seed and a downloader, or the plain TCP copy.

Timing starts just before the downloader process is started (the seed has already announced
itself as complete to the tracker) and ends when the downloader's adapter reports completion,
so the figure includes the downloader's start-up, announce and connection. CPU of the
downloader is its whole life up to completion; CPU of the seed is what it used between the
downloader's start and completion.

Right before every timed transfer the page allocator is warmed: a scratch file of the
transfer's size is written and deleted in the run's folder. This machine hands freed memory
back to its host, and writing a fresh GiB into the page cache then costs seconds more than
right after such a file; without the warm-up whoever runs first after a pause pays for it.
Every record also carries the highest load average seen while it ran, and the bytes that
crossed the loopback interface (the wire bytes, headers included).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from .clients.base import Setup
from .procstat import Sampler, cpu_seconds, loopback_bytes
from .torrentfile import info_hash, make_torrent, same_content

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


# The page allocator is warmed with at most this share of the memory available, so that the
# scratch file never pushes the payloads out of the page cache.
WARM_SHARE = 0.5
TCP_COPIES = 3  # serial copies per round; the physical limit is the best of them


def memory_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def warm_pages(folder, size):
    """Writes and deletes a scratch file of `size` bytes (at most WARM_SHARE of the available
    memory), so that the pages the next transfer writes into are at hand."""
    size = min(size, int(memory_available() * WARM_SHARE))
    chunk = bytes(4 * MIB)
    path = os.path.join(folder, "warm-up.scratch")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, chunk[:min(left, len(chunk))])
    finally:
        os.close(fd)
        os.unlink(path)


class Bed:
    """What the measurements of one harness run share."""

    def __init__(self, workdir, tracker, timeout):
        self.workdir = workdir
        self.tracker = tracker
        self.timeout = timeout
        self.sampler = Sampler()
        self._port = 20000
        self._capped = {}

    def capped(self, payload, client):
        """The payload this client gets: the whole one, or the start of it up to the client's
        size_cap, made once with its own torrent."""
        cap = client.size_cap
        if not cap or payload.size <= cap:
            return payload
        key = (payload.path, cap)
        if key not in self._capped:
            data_dir = payload.data_dir + "-%dM" % (cap >> 20)
            os.makedirs(data_dir)
            path = os.path.join(data_dir, payload.name)
            with open(payload.path, "rb") as src, open(path, "wb") as dst:
                left = cap
                while left:
                    left -= dst.write(src.read(min(left, 4 * MIB)))
            torrent = make_torrent(path, data_dir + ".torrent", self.tracker.url)
            self._capped[key] = Payload(data_dir, payload.name, torrent, info_hash(torrent), cap)
        return self._capped[key]

    def remove_capped(self, payload):
        for key in [k for k in self._capped if k[0] == payload.path]:
            shutil.rmtree(self._capped.pop(key).data_dir, ignore_errors=True)

    def start_window(self, size):
        """Warms the page allocator for `size` bytes, then starts the load and wire counts of
        the run that follows."""
        warm_pages(self.workdir, size)
        self.sampler.reset_load()
        return loopback_bytes()

    def end_window(self, record, wire0):
        """Adds the run's highest load average and its wire bytes to its record."""
        wire = loopback_bytes()
        record["load_max"] = self.sampler.load_peak()
        record["wire_mb"] = (wire - wire0) / 1e6 if wire is not None and wire0 is not None else None
        return record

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


def capped_label(label, client, payload):
    """The table label of a client that gets a smaller payload than the others."""
    cap = client.size_cap
    return label if not cap or payload.size <= cap else "%s (%d MiB)" % (label, cap >> 20)


def transfer(bed, seed_client, download_client, payload, download_limit=None):
    """Seed -> downloader over loopback; returns a record of figures. The downloader alone
    gets the limit, as a user's line limits what comes in."""
    payload = bed.capped(bed.capped(payload, seed_client), download_client)
    run_dir = bed.run_dir(download_client.name)
    seed_setup = Setup(os.path.join(run_dir, "seed"), payload.torrent, payload.data_dir, bed.port())
    dl_setup = Setup(os.path.join(run_dir, "download"), payload.torrent,
                     os.path.join(run_dir, "data"), bed.port(), download_limit=download_limit)
    bed.tracker.forget(payload.info_hash)
    seed = seed_client.start_seed(seed_setup)
    download = None
    try:
        if not bed.tracker.wait_seed(payload.info_hash, seed_setup.port, 300,
                                     alive=lambda: not seed.exited()):
            raise Failure("%s seed did not announce itself complete:\n%s"
                          % (seed.name, seed.log_tail()))
        bed.sampler.watch(seed.pid)
        wire0 = bed.start_window(payload.size)
        seed_cpu0 = cpu_seconds(seed.pid)
        t0 = time.monotonic()
        download = download_client.start_download(dl_setup)
        bed.sampler.watch(download.pid)
        wall = wait_complete([download], t0, bed.timeout)[download]
        seed_cpu = cpu_seconds(seed.pid) - seed_cpu0
        record = bed.end_window({}, wire0)
        dl = bed.sampler.figures(download.pid)
        dl.update(download.usage() or {})  # a downloader that ended: the kernel's own account
        received = os.path.join(dl_setup.data_dir, payload.name)
        if not same_content(payload.path, received):
            raise Failure("%s: downloaded data differs from the payload" % download_client.name)
        record.update({"wall_s": wall, "dl_cpu_s": dl["cpu"], "seed_cpu_s": seed_cpu,
                       "dl_hwm_mib": dl["hwm_kib"] / 1024,
                       "dl_anon_mib": dl["anon_peak_kib"] / 1024,
                       "mb_per_s": payload.size / wall / 1e6, "size": payload.size})
        return record
    finally:
        for peer in (download, seed):
            if peer:
                peer.stop()
        shutil.rmtree(run_dir, ignore_errors=True)


def _wait_rusage(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def _one_copy(bed, payload, run_dir, compare):
    port = bed.port()
    target = os.path.join(run_dir, payload.name)
    receiver = subprocess.Popen([sys.executable, "-u", TCP_COPY, "receive", str(port), target],
                                stdout=subprocess.PIPE)
    if receiver.stdout.readline().strip() != b"listening":
        raise Failure("tcp receiver did not start")
    wire0 = bed.start_window(payload.size)
    t0 = time.monotonic()
    sender = subprocess.Popen([sys.executable, TCP_COPY, "send", bed.tracker.bind, str(port),
                               payload.path])
    recv_cpu, recv_mem = _wait_rusage(receiver)
    wall = time.monotonic() - t0
    send_cpu, _ = _wait_rusage(sender)
    receiver.stdout.close()
    record = bed.end_window({}, wire0)
    if receiver.returncode or sender.returncode:
        raise Failure("tcp copy failed")
    if os.path.getsize(target) != payload.size or (compare and not same_content(payload.path,
                                                                                target)):
        raise Failure("tcp copy: data differs")
    os.unlink(target)
    record.update({"wall_s": wall, "dl_cpu_s": recv_cpu, "seed_cpu_s": send_cpu,
                   "dl_hwm_mib": recv_mem, "dl_anon_mib": None,
                   "mb_per_s": payload.size / wall / 1e6, "size": payload.size})
    return record


def tcp_copy(bed, payload):
    """The same bytes over one plain TCP connection into the same kind of folder, TCP_COPIES
    times in a row (each after its own warm-up, none synced to disk); the record is the
    fastest copy, with every copy's wall time beside it. The first copy is compared byte for
    byte, the others by size (the same program copies the same file)."""
    run_dir = bed.run_dir("tcp")
    try:
        copies = [_one_copy(bed, payload, run_dir, i == 0) for i in range(TCP_COPIES)]
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    best = dict(min(copies, key=lambda r: r["wall_s"]))
    best["copies_s"] = [r["wall_s"] for r in copies]
    best["load_max"] = max(r["load_max"] for r in copies)
    return best
