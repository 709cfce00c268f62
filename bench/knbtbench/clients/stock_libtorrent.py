"""Stock libtorrent 2.0.8 through python3-libtorrent, driven by lt_peer.py (settings there)."""

import os
import subprocess

from .base import LineClient

PYTHON = "/usr/bin/python3"  # Debian's interpreter: python3-libtorrent is built for it
DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lt_peer.py")


class StockLibtorrent(LineClient):
    name = "libtorrent"

    def available(self):
        probe = subprocess.run([PYTHON, "-c", "import libtorrent"], capture_output=True)
        if probe.returncode != 0:
            return False, "python3-libtorrent is not installed for %s" % PYTHON
        return True, ""

    def argv(self, setup, mode):
        argv = [PYTHON, "-u", DRIVER, mode, setup.torrent, setup.data_dir,
                "--port", str(setup.port)]
        if setup.download_limit:
            argv += ["--download-limit", str(setup.download_limit)]
        return argv
