"""Our engine, through its command-line peer tool over the libknbt C interface.

The tool's interface, which this adapter relies on:

    knbt-peer --seed|--download TORRENT DIR [--port N] [--custom] [--compress]
              [--download-limit BPS] [--tracker URL]

  --seed        DIR already holds the complete payload; seed it.
  --download    download into DIR, then keep seeding.
  --port N      listen for peers on port N (first = last port of the start-up range).
  --custom      custom mode: the private protocol identifier (both ends must use it).
  --compress    allow compressed piece payloads.
  --download-limit BPS   engine download limit in bytes per second, loopback peers included.
  --tracker URL announce to URL as well as the torrent's own trackers.
  Local discovery, port mapping, DHT and the introduction server are off.
  Standard output: "seeding" once the torrent seeds, "complete" once a download has finished
  (state finished or seeding); each on its own line, flushed. The tool then runs until SIGTERM
  or SIGINT, releases the downloader and exits 0; usage errors exit 2, engine failures 1.

The tool is found at --engine PATH, else $KNBT_PEER, else build/tools/knbt-peer.
"""

import os

from .base import LineClient

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def default_tool():
    return os.environ.get("KNBT_PEER") or os.path.join(REPO, "build", "tools", "knbt-peer")


class Engine(LineClient):
    """custom: private identifier; compress: compressed payloads. Both ends use the same."""

    def __init__(self, tool=None, custom=False, compress=False):
        self.tool = tool or default_tool()
        self.custom = custom
        self.compress = compress
        mode = "custom" if custom else "standard"
        self.name = "knbt " + mode + ("+compress" if compress else "")

    def available(self):
        if not os.access(self.tool, os.X_OK):
            return False, "our engine's tool %s is not built" % self.tool
        return True, ""

    def argv(self, setup, mode):
        argv = [self.tool, mode, setup.torrent, setup.data_dir, "--port", str(setup.port)]
        if self.custom:
            argv.append("--custom")
        if self.compress:
            argv.append("--compress")
        if setup.download_limit:
            argv += ["--download-limit", str(setup.download_limit)]
        return argv
