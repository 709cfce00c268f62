"""Runs tools/http-tracker.py and asks it who has announced."""

import json
import os
import subprocess
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TRACKER = os.path.join(REPO, "tools", "http-tracker.py")


class Tracker:
    def __init__(self, workdir, bind="127.0.0.1", port=6969, netns=None):
        self.bind = bind
        self.port = port
        self.url = "http://%s:%d/announce" % (bind, port)
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self._log = open(os.path.join(workdir, "tracker-%s.log" % bind), "wb")
        self.proc = subprocess.Popen(
            prefix + ["/usr/bin/python3", TRACKER, "--bind", bind, "--port", str(port)],
            stdout=self._log, stderr=self._log)
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                self.peers("00" * 20)
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("tracker did not start")
                time.sleep(0.05)
        raise RuntimeError("tracker did not answer")

    def peers(self, info_hash):
        url = "http://%s:%d/peers?info_hash=%s" % (self.bind, self.port, info_hash)
        with urllib.request.urlopen(url, timeout=5) as reply:
            return json.load(reply).get(info_hash, [])

    def forget(self, info_hash):
        url = "http://%s:%d/forget?info_hash=%s" % (self.bind, self.port, info_hash)
        urllib.request.urlopen(url, timeout=5).close()

    def wait_seed(self, info_hash, port, timeout, alive=lambda: True):
        """Waits until a peer on `port` has announced with nothing left to download."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(p["port"] == port and p["left"] == 0 for p in self.peers(info_hash)):
                return True
            if not alive():
                return False
            time.sleep(0.05)
        return False

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self._log.close()
