#!/usr/bin/python3
"""Stock libtorrent 2.0.8 (Debian's python3-libtorrent) as a seed or downloader.

    lt_peer.py --seed|--download TORRENT DIR --port N [--download-limit BPS]

Prints "seeding" once the torrent seeds and "complete" when a download finishes, then keeps
running until SIGTERM or SIGINT.

Settings: libtorrent's own high_performance_seed() preset (larger send buffers and disk
queues), then uTP off in both directions (on loopback libtorrent would try uTP first and run
several times slower), DHT, local discovery, UPnP and NAT-PMP off, plain outgoing handshakes
(incoming encrypted ones are still accepted). A download limit is applied to every peer:
libtorrent leaves local-network peers unlimited unless the peer-class filter says otherwise.
"""

import argparse
import signal
import sys

import libtorrent as lt


def settings(port, download_limit):
    pack = lt.high_performance_seed()
    pack.update({
        "listen_interfaces": "0.0.0.0:%d" % port,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "out_enc_policy": int(lt.enc_policy.pe_disabled),
        "in_enc_policy": int(lt.enc_policy.pe_enabled),
        "alert_mask": int(lt.alert.category_t.status_notification
                          | lt.alert.category_t.error_notification),
        "download_rate_limit": download_limit or 0,
    })
    return pack


def main():
    parser = argparse.ArgumentParser()
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--seed", action="store_true")
    mode.add_argument("--download", action="store_true")
    parser.add_argument("torrent")
    parser.add_argument("dir")
    parser.add_argument("--port", type=int, default=6881)
    parser.add_argument("--download-limit", type=int, default=0)
    args = parser.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    ses = lt.session(settings(args.port, args.download_limit))
    if args.download_limit:
        every = lt.ip_filter()
        global_class = 1 << lt.session.global_peer_class_id
        every.add_rule("0.0.0.0", "255.255.255.255", global_class)
        every.add_rule("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", global_class)
        ses.set_peer_class_filter(every)

    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(args.torrent)
    atp.save_path = args.dir
    if args.seed:
        atp.flags |= lt.torrent_flags.seed_mode
    handle = ses.add_torrent(atp)

    said_seeding = said_complete = False
    while not stop:
        ses.wait_for_alert(50)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert) and args.download and not said_complete:
                print("complete", flush=True)
                said_complete = True
            elif isinstance(alert, (lt.torrent_error_alert, lt.file_error_alert)):
                print("error: %s" % alert.message(), file=sys.stderr, flush=True)
        if not said_seeding and handle.status().is_seeding:
            print("seeding", flush=True)
            said_seeding = True
    ses.pause()


if __name__ == "__main__":
    main()
