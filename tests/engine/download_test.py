#!/usr/bin/python3
"""Whole downloads on loopback through the engine's C interface (tools/knbt-peer).

--mode custom:   a libknbt seed and a libknbt download in custom mode with compression; the
                 download is released part-way with its resume file, continued in a new process,
                 and must not fetch again what it had; its release after the finish must not
                 write the resume file again.
--mode standard: a libknbt seed in standard mode and a stock libtorrent client (Debian's
                 python3-libtorrent) that downloads from it.

Runs only inside a private network namespace (scripts/test): every address is 127.0.0.1.
"""
import argparse
import hashlib
import http.server
import os
import random
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import urllib.parse

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
# Every wait scales with the tests' one factor (raised by scripts/test for the sanitizer pass).
from peer_tests import SCALE as TIME_SCALE, engine_environment, wait_for  # noqa: E402

SIZES = [1_500_000, 2_000_000, 700_000]
PIECE = 16384


class Tracker(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """A minimal HTTP tracker: every announce gets the compact list of all peers of its torrent."""
    daemon_threads = True

    def __init__(self):
        self.peers = {}
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), TrackerHandler)


class TrackerHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        query = urllib.parse.urlparse(self.path).query
        params = urllib.parse.parse_qs(query, encoding="latin-1")
        info_hash = params.get("info_hash", [""])[0].encode("latin-1")
        port = int(params.get("port", ["0"])[0])
        with self.server.lock:
            peers = self.server.peers.setdefault(info_hash, set())
            if params.get("event", [""])[0] != "stopped" and port:
                peers.add(port)
            # Not the asking peer itself: the library keeps one entry per address by default,
            # and its own address would hide the others.
            compact = b"".join(bytes([127, 0, 0, 1]) + p.to_bytes(2, "big") for p in peers if p != port)
        body = b"d8:intervali2e12:min intervali1e5:peers" + str(len(compact)).encode() + b":" + compact + b"e"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def registered(self):
        return sum(len(p) for p in self.server.peers.values())


def make_data(root, seed):
    # Each mode has its own data: the engines' local discovery would otherwise find the other
    # test's seed of the same torrent on loopback.
    rng = random.Random(seed)
    folder = os.path.join(root, "seed", "pack")
    os.makedirs(folder)
    for i, size in enumerate(SIZES):
        with open(os.path.join(folder, f"part{i}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
    fs = lt.file_storage()
    lt.add_files(fs, folder)
    return fs


def make_torrent(root, tracker_url, seed):
    fs = make_data(root, seed)
    ct = lt.create_torrent(fs, PIECE, flags=lt.create_torrent.v1_only)
    ct.add_tracker(tracker_url)
    lt.set_piece_hashes(ct, os.path.join(root, "seed"))
    path = os.path.join(root, "pack.torrent")
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


def digest(folder):
    out = {}
    for i in range(len(SIZES)):
        with open(os.path.join(folder, "pack", f"part{i}.bin"), "rb") as f:
            out[i] = hashlib.sha1(f.read()).hexdigest()
    return out


def read_status(path):
    try:
        with open(path) as f:
            state, done, uploaded, progress = f.read().split()
            return int(state), int(done), int(uploaded), float(progress)
    except (OSError, ValueError):
        return None


def start_seed(peer, torrent, root, port, standard, name="seed"):
    status = os.path.join(root, name + ".status")
    cmd = [peer, "seed", "--torrent", torrent, "--dir", os.path.join(root, "seed"), "--port", str(port),
           "--status", status, "--timeout", str(int(100 * TIME_SCALE))]
    if standard:
        cmd.append("--standard")
    proc = subprocess.Popen(cmd)
    # Seeding, or (with part of the data) downloading once its files are checked.
    if not wait_for(lambda: (read_status(status) or (0,))[0] in (3, 5, 6), 20):
        proc.kill()
        sys.exit("the seed did not start")
    return proc, status


def custom(peer, root, tracker):
    torrent = make_torrent(root, f"http://127.0.0.1:{tracker.server_port}/announce", 7)
    # The first seed has only the first two files: the download stops part-way with certainty
    # (loopback peers are not rate-limited), is released, and continues from a full seed.
    last = os.path.join(root, "seed", "pack", f"part{len(SIZES) - 1}.bin")
    os.rename(last, last + ".away")
    seed, seed_status = start_seed(peer, torrent, root, 9605, False, "seed1")
    resume = os.path.join(root, "work", "pack.mvbt")
    get = [peer, "get", "--torrent", torrent, "--dir", os.path.join(root, "get"), "--port", "9625",
           "--resume", resume, "--timeout", str(int(60 * TIME_SCALE))]
    try:
        first = subprocess.run(get + ["--stop-at", "50"], capture_output=True, text=True)
        print(first.stdout, first.stderr)
        if first.returncode != 3:
            sys.exit(f"the first download did not stop part-way: {first.returncode}")
        if not os.path.getsize(resume):
            sys.exit("no resume file after the release")
        had = int(first.stdout.split("with ")[1].split()[0])
    finally:
        seed.kill()
        seed.wait()

    os.rename(last + ".away", last)
    with tracker.lock:
        tracker.peers.clear()
    seed, seed_status = start_seed(peer, torrent, root, 9645, False, "seed2")
    try:
        second = subprocess.run(get + ["--check-no-resave"], capture_output=True, text=True)
        print(second.stdout, second.stderr)
        if second.returncode != 0:
            sys.exit(f"the continued download failed: {second.returncode}")
        if digest(os.path.join(root, "get")) != digest(os.path.join(root, "seed")):
            sys.exit("the downloaded files differ from the seed's")
        uploaded = read_status(seed_status)[2]
        total = sum(SIZES)
        print(f"had {had} bytes; the full seed uploaded {uploaded} bytes of {total}")
        # Pieces in flight at the release may come twice; what was had must not.
        if had <= 0 or uploaded > total - had + 8 * PIECE:
            sys.exit("the continued download fetched again what it had")
    finally:
        seed.kill()
        seed.wait()


def standard(peer, root, tracker):
    torrent = make_torrent(root, f"http://127.0.0.1:{tracker.server_port}/announce", 8)
    seed, _ = start_seed(peer, torrent, root, 9705, True)
    try:
        settings = {
            "listen_interfaces": "127.0.0.1:9725",
            "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
            "dht_bootstrap_nodes": "",
            "alert_mask": lt.alert_category.error | lt.alert_category.storage,
        }
        ses = lt.session(settings)
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
        params.save_path = os.path.join(root, "stock")
        handle = ses.add_torrent(params)
        if not wait_for(lambda: handle.status().is_seeding, 60):
            st = handle.status()
            sys.exit(f"the stock client did not finish: {st.state} {st.progress} peers {st.num_peers}")
        # The library checks a piece from its store buffer while the blocks may still wait for a
        # disk thread, so it can seed before the files hold everything; the flush is answered
        # once they do.
        handle.flush_cache()
        if not wait_for(lambda: any(isinstance(a, lt.cache_flushed_alert) for a in ses.pop_alerts()), 10):
            sys.exit("the stock client did not answer the flush")
        if digest(os.path.join(root, "stock")) != digest(os.path.join(root, "seed")):
            sys.exit("the stock client's files differ from the seed's")
        print("stock client downloaded", handle.status().total_done, "bytes")
    finally:
        seed.kill()
        seed.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--mode", choices=["custom", "standard"], required=True)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="knbt-download-")
    engine_environment(root)
    tracker = Tracker()
    threading.Thread(target=tracker.serve_forever, daemon=True).start()
    try:
        (custom if args.mode == "custom" else standard)(args.peer, root, tracker)
    finally:
        tracker.shutdown()
        shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
