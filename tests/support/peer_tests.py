"""Shared parts of the Python tests that run knbt-peer and engine programs on loopback: scaled
waits, a list of checks, the engines' private environment, a local tracker and small torrents.

Every wait is scaled by $KNBT_TEST_TIME_SCALE (at least 1) for loaded machines and the
sanitizer build.
"""
import os
import subprocess
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from local_swarm import engine_environment  # noqa: E402,F401  (shared with the demos)

SCALE = max(1.0, float(os.environ.get("KNBT_TEST_TIME_SCALE", "1") or 1))


class Checks:
    """Named checks: each prints its outcome; finish() exits non-zero when one failed."""

    def __init__(self):
        self.failed = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failed.append(what)
        return ok

    def finish(self):
        if self.failed:
            sys.exit("failed: " + "; ".join(self.failed))
        print("ok")


def wait_for(condition, seconds):
    end = time.monotonic() + seconds * SCALE
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def start_tracker(script, root):
    """tools/http-tracker.py on a free loopback port: (process, announce URL)."""
    port_file = os.path.join(root, "tracker.port")
    proc = subprocess.Popen([sys.executable, script, "--port", "0", "--port-file", port_file])
    if not wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, 10):
        proc.kill()
        sys.exit("the tracker did not start")
    with open(port_file) as f:
        return proc, "http://127.0.0.1:%d/announce" % int(f.read())


def make_torrent(root, name, folder_name, sizes, announce):
    """Random files part0.bin ... in root/folder_name and a v1 torrent of them at root/name."""
    folder = os.path.join(root, folder_name)
    os.makedirs(folder)
    for i, size in enumerate(sizes):
        with open(os.path.join(folder, f"part{i}.bin"), "wb") as f:
            f.write(os.urandom(size))
    fs = lt.file_storage()
    lt.add_files(fs, folder)
    ct = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
    ct.add_tracker(announce)
    lt.set_piece_hashes(ct, root)
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


def same_files(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    for n in names:
        with open(os.path.join(a, n), "rb") as x, open(os.path.join(b, n), "rb") as y:
            if x.read() != y.read():
                return False
    return True


def read_state(status_file):
    """The state code of a knbt-peer --status file, None while it has none."""
    try:
        with open(status_file) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
