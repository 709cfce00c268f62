"""transmission-daemon 3.00, in the foreground with a private configuration folder.

Settings (settings.json): DHT, local discovery, peer exchange, uTP and port mapping off;
encryption "tolerated" (prefers plain connections, as the other contenders use); a 64 MiB
cache instead of 4; fast preallocation; no queueing, seed ratio or idle limits; RPC only on
127.0.0.1 of the client's own namespace. The torrent is handed over through the watch folder,
which the daemon reads at start. A seed verifies its data first (Transmission cannot skip
that); the harness waits for the seed's announce, so the check is not timed.
Completion: script-torrent-done runs a hook script that creates a marker file.

Transmission gets the first 128 MiB of a larger payload (size_cap, run.py --transmission-size):
it waits about 10 s before its first connection and then levels off near 8 MB/s, so at full
size it took 25 of a 37-minute run. Its tables say so and compare it by rate.
"""

import json
import os
import shutil

from .base import Client, MarkerPeer, write_hook

SPEED_K = 1000  # the daemon's speed settings are in kB/s of 1000 bytes


class Transmission(Client):
    name = "transmission"
    program = "transmission-daemon"
    size_cap = 128 << 20

    def _start(self, setup, hook):
        config = os.path.join(setup.workdir, "config")
        watch = os.path.join(setup.workdir, "watch")
        os.makedirs(config, exist_ok=True)
        os.makedirs(watch, exist_ok=True)
        shutil.copy(setup.torrent, watch)
        limit = setup.download_limit
        settings = {
            "dht-enabled": False, "lpd-enabled": False, "pex-enabled": False,
            "utp-enabled": False, "port-forwarding-enabled": False, "encryption": 0,
            "peer-port": setup.port, "peer-port-random-on-start": False,
            "rpc-enabled": True, "rpc-port": setup.port + 1000, "rpc-bind-address": "127.0.0.1",
            "rpc-authentication-required": False, "rpc-whitelist-enabled": True,
            "download-dir": setup.data_dir, "incomplete-dir-enabled": False,
            "watch-dir-enabled": True, "watch-dir": watch,
            "start-added-torrents": True, "trash-original-torrent-files": False,
            "script-torrent-done-enabled": bool(hook), "script-torrent-done-filename": hook or "",
            "speed-limit-down-enabled": bool(limit),
            "speed-limit-down": (limit // SPEED_K) if limit else 100,
            "speed-limit-up-enabled": False, "alt-speed-enabled": False,
            "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False,
            "cache-size-mb": 64, "preallocation": 1, "prefetch-enabled": True,
            "peer-limit-global": 500, "peer-limit-per-torrent": 200,
            "download-queue-enabled": False, "seed-queue-enabled": False,
            "queue-stalled-enabled": False, "rename-partial-files": False,
            "blocklist-enabled": False, "message-level": 1,
        }
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump(settings, f, indent=1)
        argv = ["transmission-daemon", "--foreground", "--config-dir", config]
        return MarkerPeer(self.name, argv, setup)

    def start_seed(self, setup):
        return self._start(setup, None)

    def start_download(self, setup):
        return self._start(setup, write_hook(setup))
