#!/usr/bin/python3
"""A local demo of the engine's main job: download a game package from a peer.

Makes a package (an installer and a data file, partly compressible) in a temporary folder,
starts a local tracker and a seed of our engine, then downloads the package with a second engine
in custom mode with block compression, showing progress, and checks the result byte for byte.

Run it through scripts/demo, which builds the tools and runs this inside a private network
namespace: every address used here is 127.0.0.1.

    demo.py --build BUILD_DIR [--size MIB] [--keep]
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))


def make_package(folder, size_mib):
    """An installer of random bytes and a data file whose every other MiB is zeros."""
    os.makedirs(folder)
    mib = 1 << 20
    installer = max(1, size_mib // 4)
    with open(os.path.join(folder, "setup.exe"), "wb") as f:
        for _ in range(installer):
            f.write(os.urandom(mib))
    with open(os.path.join(folder, "data.pak"), "wb") as f:
        for i in range(size_mib - installer):
            f.write(os.urandom(mib) if i % 2 else bytes(mib))


def make_torrent(folder, announce, path):
    fs = lt.file_storage()
    lt.add_files(fs, folder)
    t = lt.create_torrent(fs, 1 << 20, flags=lt.create_torrent.v1_only)
    t.add_tracker(announce)
    lt.set_piece_hashes(t, os.path.dirname(folder))
    with open(path, "wb") as f:
        f.write(lt.bencode(t.generate()))


def digest(folder):
    h = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
    return h.hexdigest()


def read_status(path):
    try:
        with open(path) as f:
            state, done, _uploaded, progress = f.read().split()
        return int(state), int(done), float(progress)
    except (OSError, ValueError):
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--size", type=int, default=256, help="package size in MiB")
    ap.add_argument("--keep", action="store_true", help="keep the demo folder")
    args = ap.parse_args()

    peer = os.path.join(args.build, "tools", "knbt-peer")
    work = tempfile.mkdtemp(prefix="knbt-demo.")
    procs = []
    # The engines' logs and crash reports stay in the demo folder, and the DHT asks nobody.
    os.environ.update({
        "KNBT_DHT_ROUTERS": "127.0.0.1:1", "KNBT_DHT_NODES": "127.0.0.1:2",
        "KNBT_EXCEPTION_LOG": os.path.join(work, "state", "knbtlog.knbt"),
        "KNBT_CRASH_DIR": os.path.join(work, "state", "crash"),
        "KNBT_PEER_LOG_DIR": os.path.join(work, "mvbt"),
    })
    try:
        print(f"demo folder: {work}")
        package = os.path.join(work, "seed", "Game")
        print(f"making a {args.size} MiB package ...", flush=True)
        make_package(package, args.size)

        port_file = os.path.join(work, "tracker.port")
        procs.append(subprocess.Popen([sys.executable, os.path.join(HERE, "http-tracker.py"),
                                       "--port", "0", "--port-file", port_file]))
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            announce = f"http://127.0.0.1:{int(f.read())}/announce"

        torrent = os.path.join(work, "Game.torrent")
        make_torrent(package, announce, torrent)
        timeout = str(max(120, args.size))
        procs.append(subprocess.Popen([peer, "seed", "--torrent", torrent, "--dir",
                                       os.path.join(work, "seed"), "--port", "9005",
                                       "--timeout", timeout], stdout=subprocess.DEVNULL))

        status = os.path.join(work, "get.status")
        target = os.path.join(work, "downloads")
        get = subprocess.Popen([peer, "get", "--torrent", torrent, "--dir", target, "--port", "9105",
                                "--resume", os.path.join(work, "Game.knbt"), "--status", status,
                                "--timeout", timeout], stdout=subprocess.DEVNULL)
        procs.append(get)
        start = time.monotonic()
        last = (0.0, 0)
        while get.poll() is None:
            time.sleep(0.5)
            s = read_status(status)
            if s is None:
                continue
            _state, done, progress = s
            now = time.monotonic()
            rate = (done - last[1]) / max(now - last[0], 1e-3) if last[0] else 0.0
            last = (now, done)
            bar = "#" * int(progress / 2.5)
            print(f"\r[{bar:<40}] {progress:6.2f}%  {done / (1 << 20):8.1f} MiB  "
                  f"{rate / (1 << 20):7.1f} MiB/s", end="", flush=True)
        print()
        elapsed = time.monotonic() - start
        if get.returncode != 0:
            print(f"download failed (exit {get.returncode})")
            return 1
        same = digest(package) == digest(os.path.join(target, "Game"))
        print(f"downloaded {args.size} MiB in {elapsed:.1f} s; files identical: {'yes' if same else 'NO'}")
        return 0 if same else 1
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
