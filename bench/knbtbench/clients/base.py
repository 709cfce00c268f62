"""What every contender adapter offers the harness.

A Client starts processes; each process is a Peer. The harness learns that a seed is ready
from the tracker (the seed has announced with nothing left), and that a downloader is complete
from the Peer itself (a hook script the client runs, or a line the client prints). CPU and
memory come from /proc/<pid>, so a Peer's pid must be the client process itself.
"""

import os
import shutil
import signal
import subprocess
import threading
import time


class Setup:
    """What one process needs: its folders, ports and limits."""

    def __init__(self, workdir, torrent, data_dir, port, netns=None, download_limit=None,
                 stay=False):
        self.workdir = workdir          # private folder for configuration, hooks and logs
        self.torrent = torrent
        self.data_dir = data_dir        # holds the payload (seed) or receives it (downloader)
        self.port = port                # listen port for peers
        self.netns = netns              # run inside this named network namespace
        self.download_limit = download_limit  # downloader: bytes per second, None for unlimited
        self.stay = stay                # a downloader must go on serving after completion
        os.makedirs(workdir, exist_ok=True)
        os.makedirs(data_dir, exist_ok=True)

    def command(self, argv):
        return (["ip", "netns", "exec", self.netns] if self.netns else []) + argv

    def environment(self):
        """The caller's environment with home and XDG folders inside workdir, so that no client
        keeps state, logs or configuration outside the run's temporary folder."""
        env = dict(os.environ, HOME=self.workdir)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            env[name] = self.workdir
        return env


class Peer:
    """A running client process. Subclasses say how completion shows."""

    def __init__(self, name, argv, setup, stdout=None):
        self.name = name
        self.setup = setup
        self.log_path = os.path.join(setup.workdir, "client.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(setup.command(argv), stdin=subprocess.DEVNULL,
                                     stdout=stdout if stdout is not None else self._log,
                                     stderr=self._log, env=setup.environment(),
                                     start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def is_complete(self):
        raise NotImplementedError

    def exited(self):
        """True once the process has ended without completing."""
        return self.proc.poll() is not None

    def usage(self):
        """CPU and peak memory of a process that has ended, when the adapter kept them."""
        return None

    def log_tail(self, lines=15):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def stop(self, grace=10):
        self._terminate(grace)
        self._log.close()

    def _terminate(self, grace):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class MarkerPeer(Peer):
    """Completion shows as a file that the client's own completion hook creates."""

    def __init__(self, name, argv, setup):
        self.marker = os.path.join(setup.workdir, "complete")
        super().__init__(name, argv, setup)

    def is_complete(self):
        return os.path.exists(self.marker)


def write_hook(setup):
    """A shell script that creates the peer's completion marker; clients run it on completion."""
    path = os.path.join(setup.workdir, "on-complete.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n: > '%s'\n" % os.path.join(setup.workdir, "complete"))
    os.chmod(path, 0o755)
    return path


class LinePeer(Peer):
    """Completion shows as a line on the client's standard output: "complete", or a line that
    starts with `prefix` when one is given."""

    def __init__(self, name, argv, setup, prefix=None):
        self._complete = threading.Event()
        self._prefix = prefix
        super().__init__(name, argv, setup, stdout=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self._log.write(raw)
            self._log.flush()
            line = raw.strip()
            if line.startswith(self._prefix) if self._prefix else line == b"complete":
                self._complete.set()

    def is_complete(self):
        return self._complete.is_set()

    def stop(self, grace=10):
        self._terminate(grace)
        self._reader.join(5)  # the reader writes to the log until the pipe closes
        self._log.close()


class Client:
    """A contender kind. name is what the tables show."""

    name = "?"
    program = None  # executable that must exist for the client to run
    # Largest payload this client gets (None: any); a smaller payload, the start of the full
    # one, keeps a slow client from taking most of the run.
    size_cap = None

    def available(self):
        """(True, '') or (False, why not)."""
        if self.program and not shutil.which(self.program):
            return False, "%s is not installed" % self.program
        return True, ""

    def start_seed(self, setup):
        raise NotImplementedError

    def start_download(self, setup):
        raise NotImplementedError


class LineClient(Client):
    """A client whose command line takes --seed or --download and which prints "complete"."""

    def argv(self, setup, mode):
        raise NotImplementedError

    def start_seed(self, setup):
        return LinePeer(self.name, self.argv(setup, "--seed"), setup)

    def start_download(self, setup):
        return LinePeer(self.name, self.argv(setup, "--download"), setup)
