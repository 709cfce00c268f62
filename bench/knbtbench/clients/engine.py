"""Our engine, through tools/knbt-peer, the command-line peer over the libknbt C interface.

The tool's command line, which this adapter follows:

    knbt-peer seed|get --torrent FILE --dir FOLDER --port N [--standard]
              [--upload-limit BPS] [--download-limit BPS] [--status FILE] [--timeout SECONDS]

Custom mode with compression is the tool's default, --standard is standard mode without
compression. The engine's start-up flags 0 leave port mapping, local discovery and a DHT
without bootstrap hosts running; in the bench namespace nothing answers them, so peers come
from the torrent's tracker. "seed" serves FOLDER until the timeout; "get" prints "complete: ..."
once the download is finished, releases it and exits 0 (1 on failure, 2 on timeout;
knbt-peer --help). While a download runs the tool asks for its state every 5 ms; --status
rewrites FILE with "state downloaded uploaded progress" (state as KNBT_STATE_*) at once when
the state changes and every 200 ms otherwise.

A single downloader uses "get": completion is its "complete:" line on standard output, and its
CPU time and peak resident set come from the kernel's resource usage of the ended child (the
tool exits right after the line), so nothing is lost between the last sample and the exit. A
downloader in a swarm must go on serving the others as the stock clients do, so it runs as
"seed" into an empty folder (the tool then downloads and stays) and completion shows in its
status file.

A limited transfer limits the downloader only (--download-limit), as for every stock client.
The engine leaves peers on local networks outside its limits, so the harness gives every peer
a non-local address and drops local service discovery (see run.py).

The tool is found at --engine PATH, else $KNBT_PEER, else build/tools/knbt-peer.
"""

import os
import time

from .base import Client, LinePeer, Peer

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
STATE_FINISHED, STATE_SEEDING, STATE_ERROR = 5, 6, 8


def default_tool():
    return os.environ.get("KNBT_PEER") or os.path.join(REPO, "build", "tools", "knbt-peer")


class ExitPeer(LinePeer):
    """Complete at the tool's "complete:" line (or, from a tool without it, at exit status 0);
    keeps the child's resource usage once it has ended."""

    # How long the tool may take to release the download and exit after its "complete:" line.
    EXIT_GRACE = 30

    def __init__(self, name, argv, setup):
        self._usage = None
        super().__init__(name, argv, setup, prefix=b"complete:")

    def _reap(self, block=False):
        if self._usage is None and self.proc.returncode is None:
            pid, status, usage = os.wait4(self.proc.pid, 0 if block else os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                self._usage = usage
        return self.proc.returncode

    def is_complete(self):
        return self._complete.is_set() or self._reap() == 0

    def exited(self):
        code = self._reap()
        return code is not None and code != 0

    def usage(self):
        """{'cpu': seconds, 'hwm_kib': peak resident set} once the process has ended; waits for
        the end a little, as the tool exits right after completion."""
        deadline = time.monotonic() + self.EXIT_GRACE
        while self._reap() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        if self._usage is None:
            return None
        return {"cpu": self._usage.ru_utime + self._usage.ru_stime,
                "hwm_kib": self._usage.ru_maxrss}


class StatusPeer(Peer):
    """Complete when the tool's status file shows the torrent finished or seeding."""

    def __init__(self, name, argv, setup, status):
        self.status = status
        super().__init__(name, argv, setup)

    def _state(self):
        try:
            with open(self.status) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def is_complete(self):
        return self._state() in (STATE_FINISHED, STATE_SEEDING)

    def exited(self):
        return self.proc.poll() is not None or self._state() == STATE_ERROR


class Engine(Client):
    """custom: custom mode with compression; otherwise standard mode. Both ends use the same."""

    def __init__(self, tool=None, custom=False, timeout=3600, tag=None):
        self.tool = tool or default_tool()
        self.custom = custom
        self.timeout = timeout  # the tool's own deadline; the harness stops it long before
        self.name = "knbt custom+compress" if custom else "knbt standard"
        if tag:  # another build of the tool, e.g. the one before a change
            self.name += " (%s)" % tag

    def available(self):
        if not os.access(self.tool, os.X_OK):
            return False, "our engine's tool %s is not built" % self.tool
        return True, ""

    def _argv(self, setup, mode):
        argv = [self.tool, mode, "--torrent", setup.torrent, "--dir", setup.data_dir,
                "--port", str(setup.port), "--timeout", str(self.timeout)]
        if not self.custom:
            argv.append("--standard")
        return argv

    def start_seed(self, setup):
        return Peer(self.name, self._argv(setup, "seed"), setup)

    def start_download(self, setup):
        limit = ["--download-limit", str(setup.download_limit)] if setup.download_limit else []
        if setup.stay:
            status = os.path.join(setup.workdir, "status")
            return StatusPeer(self.name, self._argv(setup, "seed") + ["--status", status] + limit,
                              setup, status)
        return ExitPeer(self.name, self._argv(setup, "get") + limit, setup)
