"""qbittorrent-nox 4.5 (libtorrent 2.0.8 inside), with a private profile folder.

Settings (qBittorrent.conf): DHT, local discovery, peer exchange and port forwarding off;
TCP only (no uTP); queueing off; limits applied to local peers too (so the download limit
holds on loopback); the Web UI bound to 127.0.0.1 of the client's namespace. Everything else
stays at qBittorrent's defaults. The torrent and save path are given on the command line; a
seed skips its hash check. Completion: the "run external program on torrent finished" hook
creates a marker file.
"""

import os

from .base import Client, MarkerPeer, write_hook


class QBittorrent(Client):
    name = "qbittorrent"
    program = "qbittorrent-nox"

    def _start(self, setup, hook, extra):
        profile = os.path.join(setup.workdir, "profile")
        config = os.path.join(profile, "qBittorrent", "config")
        os.makedirs(config, exist_ok=True)
        limit_kib = (setup.download_limit // 1024) if setup.download_limit else 0
        lines = [
            "[LegalNotice]", "Accepted=true", "",
            "[BitTorrent]",
            "Session\\DHTEnabled=false", "Session\\LSDEnabled=false",
            "Session\\PeXEnabled=false", "Session\\Port=%d" % setup.port,
            "Session\\BTProtocol=TCP", "Session\\QueueingSystemEnabled=false",
            "Session\\DefaultSavePath=" + setup.data_dir,
            "Session\\TempPathEnabled=false", "Session\\AddExtensionToIncompleteFiles=false",
            "Session\\GlobalDLSpeedLimit=%d" % limit_kib, "Session\\IgnoreLimitsOnLAN=false",
            "Session\\AddTorrentPaused=false", "",
            "[Network]", "PortForwardingEnabled=false", "",
            "[Preferences]", "WebUI\\Address=127.0.0.1", "WebUI\\Port=%d" % (setup.port + 1000),
            "WebUI\\LocalHostAuth=false", "General\\StatusbarExternalIPDisplayed=false", "",
        ]
        if hook:
            lines += ["[AutoRun]", "enabled=true", "program=" + hook, ""]
        with open(os.path.join(config, "qBittorrent.conf"), "w") as f:
            f.write("\n".join(lines))
        argv = ["qbittorrent-nox", "--profile=" + profile, "--save-path=" + setup.data_dir,
                "--add-paused=false", "--skip-dialog=true"] + extra + [setup.torrent]
        return MarkerPeer(self.name, argv, setup)

    def start_seed(self, setup):
        return self._start(setup, None, ["--skip-hash-check"])

    def start_download(self, setup):
        return self._start(setup, write_hook(setup), [])
