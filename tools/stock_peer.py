#!/usr/bin/python3
"""A stock BitTorrent peer (Debian's python3-libtorrent) for loopback tests.

stock_peer.py --torrent F --save DIR --listen PORT [--seed] [--connect PORT] [--timeout S]

A downloader exits 0 once it has the whole torrent (1 on time-out); a seed prints "seeding" once it
listens and serves its data, and runs until SIGTERM.
Only loopback is used: DHT, local discovery, UPnP and NAT-PMP are off.
"""
import argparse
import signal
import sys
import time

import libtorrent as lt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--save", required=True)
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--connect", type=int, default=0)
    ap.add_argument("--seed", action="store_true")
    ap.add_argument("--timeout", type=int, default=60)
    a = ap.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % a.listen,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(a.torrent)
    params.save_path = a.save
    params.flags &= ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
    if a.seed:
        params.flags |= lt.torrent_flags.seed_mode
    h = ses.add_torrent(params)
    deadline = time.time() + a.timeout
    serving = False
    while not stop and time.time() < deadline:
        st = h.status()
        if a.seed and not serving and ses.is_listening() and st.is_seeding:
            serving = True
            print("seeding", flush=True)
        if not a.seed and st.is_seeding:
            print("complete", flush=True)
            return 0
        if a.connect and st.num_peers == 0:
            h.connect_peer(("127.0.0.1", a.connect))
        time.sleep(0.1)
    return 0 if a.seed else 1


if __name__ == "__main__":
    sys.exit(main())
