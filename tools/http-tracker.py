#!/usr/bin/python3
"""A minimal HTTP BitTorrent tracker for benchmarks and tests.

Answers /announce with compact IPv4 peer lists (BEP 23) for any info-hash, /peers?info_hash=HEX
with a JSON view of what it knows (so that a harness can wait until a seed has announced) and
/forget?info_hash=HEX, which drops a swarm. It keeps
everything in memory and is meant for loopback or private test networks only: it binds to the
address it is given (127.0.0.1 unless told otherwise).

    http-tracker.py [--bind ADDR] [--port N] [--port-file FILE]

--port 0 picks a free port; --port-file receives the port once the socket listens.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANNOUNCE_INTERVAL = 1800
PEER_TIMEOUT = 2 * ANNOUNCE_INTERVAL


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(type(value))


class Swarms:
    """info-hash -> {(ip, port): peer record}; one lock, requests are rare."""

    def __init__(self):
        self._lock = threading.Lock()
        self._swarms = {}

    def announce(self, info_hash, ip, port, left, event, numwant):
        now = time.monotonic()
        with self._lock:
            swarm = self._swarms.setdefault(info_hash, {})
            key = (ip, port)
            if event == "stopped":
                swarm.pop(key, None)
            else:
                record = swarm.setdefault(key, {"ip": ip, "port": port, "completed": False})
                record.update(left=left, seen=now, last_event=event or "")
                if event == "completed":
                    record["completed"] = True
            for k in [k for k, r in swarm.items() if now - r["seen"] > PEER_TIMEOUT]:
                del swarm[k]
            others = [r for k, r in swarm.items() if k != key]
            seeds = sum(1 for r in swarm.values() if r["left"] == 0)
            return others[:numwant], seeds, len(swarm) - seeds

    def forget(self, info_hash):
        with self._lock:
            self._swarms.pop(info_hash, None)

    def snapshot(self, info_hash=None):
        with self._lock:
            return {
                h.hex(): [dict(r, seen=None) for r in swarm.values()]
                for h, swarm in self._swarms.items()
                if info_hash is None or h == info_hash
            }


class Handler(BaseHTTPRequestHandler):
    swarms = Swarms()
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):  # quiet: clients announce often in benchmarks
        pass

    def _reply(self, body, content_type="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        # parse_qs would decode the binary info-hash as UTF-8; keep the raw bytes.
        query = {}
        for part in url.query.split("&"):
            if "=" in part:
                k, v = part.split("=", 1)
                query[k] = urllib.parse.unquote_to_bytes(v)
        if url.path == "/announce":
            self._reply(self._announce(query))
        elif url.path == "/peers":
            wanted = bytes.fromhex(query["info_hash"].decode()) if "info_hash" in query else None
            self._reply(json.dumps(self.swarms.snapshot(wanted)).encode(), "application/json")
        elif url.path == "/forget" and "info_hash" in query:
            # Lets a harness start the next round with an empty swarm, even when the last
            # round's peers were killed without announcing "stopped".
            self.swarms.forget(bytes.fromhex(query["info_hash"].decode()))
            self._reply(b"ok")
        else:
            self.send_error(404)

    def _announce(self, query):
        try:
            info_hash = query["info_hash"]
            port = int(query["port"])
            if len(info_hash) != 20 or not 0 < port < 65536:
                raise ValueError
            left = int(query.get("left", b"0"))
            numwant = min(int(query.get("numwant", b"50")), 200)
        except (KeyError, ValueError):
            return bencode({"failure reason": "invalid announce"})
        event = query.get("event", b"").decode(errors="replace")
        ip = self.client_address[0]
        if ip.startswith("::ffff:"):
            ip = ip[7:]
        peers, complete, incomplete = self.swarms.announce(info_hash, ip, port, left, event, numwant)
        compact = b"".join(
            socket.inet_aton(p["ip"]) + struct.pack("!H", p["port"])
            for p in peers if "." in p["ip"])
        return bencode({"interval": ANNOUNCE_INTERVAL, "min interval": 60,
                        "complete": complete, "incomplete": incomplete, "peers": compact})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=6969)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(args.port_file + ".tmp", args.port_file)
    print("tracker listening on %s:%d" % server.server_address[:2], file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
