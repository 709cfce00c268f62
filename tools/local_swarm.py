"""A swarm on loopback, as the demos (demo.py, the engine alone; demo_program.py, the desktop
program) and the Python tests (tests/support/peer_tests.py) set it up: the generated game
package and its torrents, the engines' environment inside a private folder, the local tracker,
deadlines scaled for loaded machines, and stopping what was started. Every address is
127.0.0.1; the callers run inside a private network namespace.
"""
import os
import subprocess
import sys
import time

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
_TEXT_LINE = b"".join(b"level %06d: terrain tiles, spawn points and dialogue lines\n" % i
                      for i in range(4096))


def scaled(seconds):
    """A deadline stretched for loaded machines (KNBT_TEST_TIME_SCALE)."""
    try:
        scale = float(os.environ.get("KNBT_TEST_TIME_SCALE", "1"))
    except ValueError:
        scale = 1.0
    return seconds * max(scale, 1.0)


def wait_until(what, check, seconds):
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def write_package(folder, files):
    """Writes the package's files: (name, MiB, kind) with kind "random" (incompressible),
    "half_zeros" (every other MiB zeros) or "text" (text-like lines)."""
    os.makedirs(folder)
    for name, count, kind in files:
        with open(os.path.join(folder, name), "wb") as f:
            for i in range(count):
                if kind == "random":
                    f.write(os.urandom(MIB))
                elif kind == "half_zeros":
                    f.write(os.urandom(MIB) if i % 2 else bytes(MIB))
                else:
                    f.write((_TEXT_LINE * (MIB // len(_TEXT_LINE) + 1))[:MIB - 8] + os.urandom(8))
    return [name for name, _, _ in files]


def make_torrent(path, announce, out):
    """A v1 torrent of `path` (a file or a folder) with 1 MiB pieces; returns its info hash."""
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, MIB, flags=lt.create_torrent.v1_only)
    t.add_tracker(announce)
    lt.set_piece_hashes(t, os.path.dirname(path))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    return lt.torrent_info(out).info_hash()


def engine_environment(root):
    """Keeps the logs and crash reports of the engines that this process starts below root, and
    their DHT on loopback (asking nobody)."""
    os.environ.update({
        "KNBT_DHT_ROUTERS": "127.0.0.1:1", "KNBT_DHT_NODES": "127.0.0.1:2",
        "KNBT_EXCEPTION_LOG": os.path.join(root, "state", "knbtlog.knbt"),
        "KNBT_CRASH_DIR": os.path.join(root, "state", "crash"),
        "KNBT_PEER_LOG_DIR": os.path.join(root, "mvbt"),
    })


def start_tracker(work, procs):
    """Starts tools/http-tracker.py on a free port (added to `procs`); returns its base URL."""
    port_file = os.path.join(work, "tracker.port")
    procs.append(subprocess.Popen([sys.executable, os.path.join(HERE, "http-tracker.py"),
                                   "--port", "0", "--port-file", port_file]))
    wait_until("the tracker", lambda: os.path.exists(port_file), 10)
    with open(port_file) as f:
        return f"http://127.0.0.1:{int(f.read())}"


def stop_processes(procs, grace):
    """Asks every process still running to end, and kills those still there after `grace` s."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
