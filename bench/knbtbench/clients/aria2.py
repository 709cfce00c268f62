"""aria2c, Debian's aria2.

Settings: DHT, local discovery and peer exchange off (the tracker is the only source of
peers); file allocation by fallocate instead of the default zero-filling "prealloc", which
would write the whole payload twice; a 64 MiB disk cache instead of 16 MiB; no peer limit
below the swarm size. aria2 speaks plain BitTorrent first and needs no encryption setting.
A seed needs a seed time and --bt-seed-unverified, otherwise it re-hashes or quits; the
downloader also keeps seeding, so that it lives until the harness has read its figures.
Completion: --on-bt-download-complete runs a hook script that creates a marker file.
"""

from .base import Client, MarkerPeer, write_hook


class Aria2(Client):
    name = "aria2"
    program = "aria2c"

    def _argv(self, setup):
        argv = ["aria2c", "--no-conf=true", "--dir=" + setup.data_dir,
                "--torrent-file=" + setup.torrent,
                "--listen-port=%d" % setup.port, "--enable-dht=false", "--enable-dht6=false",
                "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                "--seed-time=100000", "--seed-ratio=0.0", "--file-allocation=falloc",
                "--disk-cache=64M", "--bt-max-peers=0", "--check-integrity=false",
                "--summary-interval=0", "--show-console-readout=false",
                "--console-log-level=warn", "--auto-save-interval=0",
                "--bt-stop-timeout=0", "--enable-color=false"]
        if setup.download_limit:
            argv.append("--max-overall-download-limit=%d" % setup.download_limit)
        return argv

    def start_seed(self, setup):
        return MarkerPeer(self.name, self._argv(setup) + ["--bt-seed-unverified=true"], setup)

    def start_download(self, setup):
        hook = write_hook(setup)
        return MarkerPeer(self.name, self._argv(setup) + ["--on-bt-download-complete=" + hook],
                          setup)
