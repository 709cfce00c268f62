"""Pieces shared by the reliability suites: a swarm of tools/knbt-peer processes around a small
HTTP tracker, test data, and deadlines that stretch with the machine's load.

The suites run in a network namespace of their own (isolate()), where the swarm's address
SWARM_HOST sits on the loopback device beside 127.0.0.1. The engine treats 127.0.0.0/8 as local
and lifts every rate limit for it; at SWARM_HOST the limits hold, so a transfer can be slowed
down enough for attacks and kills to land part-way.
"""
import contextlib
import hashlib
import http.server
import os
import random
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from download_test import read_status  # noqa: E402  (knbt-peer's status file)
from peer_tests import SCALE as TIME_SCALE, engine_environment  # noqa: E402,F401

PIECE = 16384
SWARM_HOST = "198.18.0.1"  # a benchmark-network address, only ever on this namespace's loopback


def scaled(seconds):
    """`seconds` times the tests' one time factor (KNBT_TEST_TIME_SCALE, at least 1)."""
    return seconds * TIME_SCALE


def wait_for(condition, seconds, step=0.05):
    """True once `condition()` holds; False when the scaled deadline passes first."""
    end = time.monotonic() + scaled(seconds)
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return bool(condition())


def isolate():
    """Runs the calling script again in a network namespace of its own with loopback up,
    SWARM_HOST on it and no local service discovery (its ports cannot clash with other tests');
    returns at once inside it."""
    if os.environ.get("KNBT_SWARM_NAMESPACE") == "1":
        return
    env = dict(os.environ, KNBT_SWARM_NAMESPACE="1")
    # Local service discovery would find the peers at 127.0.0.1, where no limit holds: its
    # multicast is dropped here.
    setup = (f"ip link set lo up && ip addr add {SWARM_HOST}/32 dev lo && "
             "nft 'add table inet swarm; add chain inet swarm out { type filter hook output priority 0; }; "
             "add rule inet swarm out udp dport 6771 drop' && exec \"$0\" \"$@\"")
    os.execvpe("unshare", ["unshare", "-rn", "--", "sh", "-c", setup, sys.executable, *sys.argv], env)


class Tracker(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """An HTTP tracker on SWARM_HOST: every announce gets the compact list of the torrent's other
    peers, at the address they announced from."""
    daemon_threads = True

    def __init__(self):
        self.peers = {}
        self.lock = threading.Lock()
        super().__init__((SWARM_HOST, 0), TrackerHandler)

    def handle_error(self, request, client_address):
        # A peer killed in the middle of its announce is what the kill tests do; anything else
        # is reported as usual.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class TrackerHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        params = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query, encoding="latin-1")
        info_hash = params.get("info_hash", [""])[0].encode("latin-1")
        me = (self.client_address[0], int(params.get("port", ["0"])[0]))
        with self.server.lock:
            peers = self.server.peers.setdefault(info_hash, set())
            if params.get("event", [""])[0] == "stopped":
                peers.discard(me)
            elif me[1]:
                peers.add(me)
            # Never the asking peer itself: the library bans an address it reaches itself at.
            compact = b"".join(bytes(map(int, a.split("."))) + p.to_bytes(2, "big") for a, p in peers if p != me[1])
        body = b"d8:intervali2e12:min intervali1e5:peers" + str(len(compact)).encode() + b":" + compact + b"e"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start_tracker():
    tracker = Tracker()
    threading.Thread(target=tracker.serve_forever, daemon=True).start()
    return tracker


def make_torrent(root, name, sizes, tracker, seed):
    """Random files `name`/part<i>.bin under root/seed and their v1 torrent root/<name>.torrent."""
    rng = random.Random(seed)
    folder = os.path.join(root, "seed", name)
    os.makedirs(folder, exist_ok=True)
    for i, size in enumerate(sizes):
        with open(os.path.join(folder, f"part{i}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
    fs = lt.file_storage()
    lt.add_files(fs, folder)
    ct = lt.create_torrent(fs, PIECE, flags=lt.create_torrent.v1_only)
    ct.add_tracker(f"http://{SWARM_HOST}:{tracker.server_port}/announce")
    lt.set_piece_hashes(ct, os.path.join(root, "seed"))
    path = os.path.join(root, name + ".torrent")
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


def info_hash(torrent):
    return bytes.fromhex(str(lt.torrent_info(torrent).info_hashes().v1))


def digests(folder):
    """sha1 of every file below `folder`, by relative path."""
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha1(f.read()).hexdigest()
    return out


def same_data(got, seed, name):
    """True when the download of torrent `name` in `got` is byte-identical to the seed's."""
    return digests(os.path.join(got, name)) == digests(os.path.join(seed, name))


class Peer:
    """One tools/knbt-peer process; killed when its test's folder goes (test_folder)."""

    def __init__(self, binary, mode, torrent, folder, port, status, extra=(), log=None):
        self.status = status
        if os.path.exists(status):
            os.unlink(status)  # an earlier process's last word
        self.cmd = [binary, mode, "--torrent", torrent, "--dir", folder, "--port", str(port),
                    "--status", status, *extra]
        self.proc = subprocess.Popen(self.cmd, stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)
        _peers.append(self)

    def state(self):
        return (read_status(self.status) or (-1, 0, 0, 0.0))[0]

    def uploaded(self):
        return (read_status(self.status) or (0, 0, 0, 0.0))[2]

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def wait(self, seconds):
        try:
            return self.proc.wait(timeout=scaled(seconds))
        except subprocess.TimeoutExpired:
            return None


_peers = []


@contextlib.contextmanager
def test_folder(prefix):
    """A temporary folder with the engine's logs in it and a tracker; on leaving, every Peer is
    killed and the folder removed. Yields (folder, tracker)."""
    root = tempfile.mkdtemp(prefix=prefix)
    engine_environment(root)
    tracker = start_tracker()
    try:
        yield root, tracker
    finally:
        for p in _peers:
            p.kill()
        tracker.shutdown()
        shutil.rmtree(root, ignore_errors=True)


def start_seed(binary, torrent, root, port, name="seed"):
    """A seed of root/seed, once it has checked its files and seeds (it refuses peers before)."""
    seed = Peer(binary, "seed", torrent, os.path.join(root, "seed"), port, os.path.join(root, name + ".status"),
                ["--timeout", "100000"])
    if not wait_for(lambda: seed.state() in (5, 6) or not seed.alive(), 30):
        seed.kill()
        sys.exit("the seed did not start seeding")
    if not seed.alive():
        sys.exit(f"the seed ended with {seed.proc.returncode}")
    return seed
