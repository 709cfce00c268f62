#!/usr/bin/python3
"""Hostile peers against a seeding and a downloading engine while a good transfer runs.

A seed and a rate-limited downloader (tools/knbt-peer, custom mode with compression) transfer a
torrent. Meanwhile raw peers, each from its own loopback address, connect to both engines and
send bad handshakes, bad packet lengths and malformed messages. Pass: every bad peer is closed by
the engine, neither engine crashes, and the download completes byte-identical.

Compressed payloads that do not inflate are left out here: the test of the faulty-payload peer
covers them with the download's completion rule of its own.

Runs only inside a private network namespace (scripts/test).
"""
import argparse
import concurrent.futures
import os
import socket
import struct
import sys
import time

import swarm

IDENTIFIER = b"knbt test proto".ljust(19, b"\0")  # tools/knbt-peer's protocol identifier
STANDARD = b"BitTorrent protocol"
RESERVED_FRAMING = bytes.fromhex("0000000008180005")
RESERVED_COMPRESSION = bytes.fromhex("00000000" "0C180005")
RESERVED_STOCK = bytes.fromhex("0000000000100005")
SIZES = [3_000_000, 2_500_000]


def be32(v):
    return struct.pack(">i", v)


def msg(id_, body=b""):
    return be32(1 + len(body)) + bytes([id_]) + body


def framed(id_, body=b""):
    return be32(-99) + be32(2 + len(body)) + bytes([id_, 0]) + body


def handshake(ih, identifier=IDENTIFIER, reserved=RESERVED_FRAMING):
    return bytes([len(identifier)]) + identifier + reserved + ih + b"-XX0001-hostile-peer"[:20]


def cases(ih, pieces):
    """(what, bytes sent after connecting). Every one must make the engine close the connection."""
    fields = be32(0) + be32(0) + be32(16384)
    good = handshake(ih)
    comp = handshake(ih, reserved=RESERVED_COMPRESSION)
    return [
        # Handshakes.
        ("garbage instead of a handshake", b"\xab" * 1024),
        ("identifier of another length", b"\x05hello" + b"\0" * 1018),
        ("standard identifier on a custom-mode torrent", handshake(ih, STANDARD, RESERVED_STOCK)),
        ("unknown info-hash", handshake(b"\x42" * 20)),
        ("CONNECT prefix, then the standard identifier", b"CONNECT 127.0.0.1:1 HTTP/1.0\r\n".ljust(71, b"\0")
         + handshake(ih, STANDARD, RESERVED_STOCK)),
        ("handshake sent twice", good + good),
        # Packet lengths.
        ("packet of 10485761 bytes", good + be32(10485761) + b"\x14"),
        ("negative length", good + be32(-98) + b"\x02"),
        ("largest length", good + be32(0x7FFFFFFF)),
        ("marker from a peer that offered no framing", handshake(ih, reserved=RESERVED_STOCK) + be32(-99) + msg(2)),
        # Messages.
        ("13-byte request from a framing peer", good + msg(6, fields)),
        ("13-byte cancel from a framing peer", good + msg(8, fields)),
        ("13-byte reject from a framing peer", good + msg(16, fields)),
        ("framed request of the wrong length", good + framed(6, fields + b"\0")),
        ("have past the last piece", good + msg(4, be32(pieces + 5))),
        ("have of the wrong length", good + msg(4, b"\0")),
        ("bitfield of the wrong size", good + msg(5, b"\xff" * ((pieces + 7) // 8 + 3))),
        ("uncompressed length past one block", comp + framed(7, be32(0) + be32(0) + be32(16385) + b"z" * 100)),
        ("negative uncompressed length", comp + framed(7, be32(0) + be32(0) + be32(-1) + b"z" * 100)),
    ]


def attack(port, source, data, seconds):
    """Sends `data` from `source` and waits for the engine to close; returns what happened."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((source, 0))
        s.settimeout(swarm.scaled(5))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(data)
        except OSError:
            return "closed"  # closed while we were still sending
        end = time.monotonic() + swarm.scaled(seconds)
        while time.monotonic() < end:
            s.settimeout(max(0.05, end - time.monotonic()))
            try:
                if not s.recv(65536):
                    return "closed"
            except socket.timeout:
                break
            except OSError:
                return "closed"
        return "still open"
    except OSError as e:
        return f"connect failed: {e}"
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    args = parser.parse_args()
    swarm.isolate()
    with swarm.test_folder("knbt-hostile-") as (root, tracker):
        torrent = swarm.make_torrent(root, "pack", SIZES, tracker, 41)
        ih = swarm.info_hash(torrent)
        pieces = (sum(SIZES) + swarm.PIECE - 1) // swarm.PIECE
        seed = swarm.start_seed(args.peer, torrent, root, 9805)
        # Slow enough that the attacks land while the transfer runs.
        get = swarm.Peer(args.peer, "get", torrent, os.path.join(root, "get"), 9825,
                         os.path.join(root, "get.status"),
                         ["--download-limit", "700000", "--timeout", str(swarm.scaled(120))])
        progress = lambda: (swarm.read_status(get.status) or (0, 0, 0, 0.0))[3]
        if not swarm.wait_for(lambda: progress() >= 10, 30):
            sys.exit(f"the download did not get going: state {get.state()}, {progress()}%")

        table = cases(ih, pieces)
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for i, (what, data) in enumerate(table):
                for name, port in (("seed", 9805), ("downloader", 9825)):
                    source = f"127.0.{1 if name == 'seed' else 2}.{10 + i}"
                    jobs.append((what, name, pool.submit(attack, port, source, data, 10)))
        failures = [f"{name}: {what}: {job.result()}" for what, name, job in jobs if job.result() != "closed"]
        at = progress()
        print(f"{len(jobs) - len(failures)} of {len(jobs)} hostile connections closed by the engines; "
              f"the download was at {at:.0f}% when the last one ended")
        if at >= 100:
            failures.append("the download finished before the attacks ended: the test proves nothing")

        code = get.wait(120)
        if code != 0:
            failures.append(f"the download ended with {code}")
        elif not swarm.same_data(os.path.join(root, "get"), os.path.join(root, "seed"), "pack"):
            failures.append("the downloaded files differ from the seed's")
        if not seed.alive():
            failures.append(f"the seed died: {seed.proc.returncode}")
        if failures:
            sys.exit("\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
