#!/usr/bin/python3
"""A local demo of the engine's main job: download a game package from a peer.

Makes a package (an installer and a data file, partly compressible) in a temporary folder,
starts a local tracker and a seed of our engine, waits until the seed has checked its files,
then downloads the package with a second engine in custom mode with block compression, showing
progress, and checks the result byte for byte. Ctrl-C stops it cleanly; the last line says
whether the demo folder was removed or kept (--keep).

Run it through `scripts/demo --engine`, which builds the tools and runs this inside a private
network namespace: every address used here is 127.0.0.1.

    demo.py --build BUILD_DIR [--size MIB] [--keep]
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from local_swarm import (engine_environment, make_torrent, start_tracker, stop_processes,
                        write_package)


def digest(folder):
    h = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
    return h.hexdigest()


def package_size(text):
    """--size: a whole number of MiB, at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number of MiB") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} MiB: the package needs at least 1 MiB")
    return value


def check_space(folder, size_mib):
    """The package is there twice (seed and download); say so up front when it cannot fit."""
    need = 2 * size_mib * (1 << 20) + (64 << 20)
    st = os.statvfs(folder)
    free = st.f_bavail * st.f_frsize
    if free < need:
        return (f"not enough free space in {folder} for a {size_mib} MiB package: it needs "
                f"{need >> 20} MiB (the seed's copy and the download), {free >> 20} MiB are free "
                f"(set TMPDIR to a roomier folder or choose a smaller --size)")
    return None


def read_status(path):
    try:
        with open(path) as f:
            state, done, _uploaded, progress = f.read().split()
        return int(state), int(done), float(progress)
    except (OSError, ValueError):
        return None


def interrupt(_signo, _frame):
    raise KeyboardInterrupt


def show_log(path):
    try:
        with open(path, errors="replace") as f:
            text = f.read().strip()
    except OSError:
        text = ""
    for line in text.splitlines()[-20:]:
        print("    " + line.split("\r")[-1])


def wait_for_seed(seed, status, log, size_mib):
    """Waits until the seed has checked its files (it refuses peers until then), saying so."""
    deadline = time.monotonic() + max(60, size_mib)
    said = False
    while time.monotonic() < deadline:
        if seed.poll() is not None:
            print(f"the seed ended (exit {seed.returncode}); it said:")
            show_log(log)
            return False
        s = read_status(status)
        if s is not None and s[0] in (5, 6):
            if said:
                print("\rthe seed has checked its files and is seeding" + " " * 20, flush=True)
            return True
        if s is not None and s[0] == 8:
            print("the seed reports an error; it said:")
            show_log(log)
            return False
        progress = f" {s[2]:.0f}%" if s is not None and s[0] == 1 else ""
        print(f"\rthe seed is still checking its files{progress} ...", end="", flush=True)
        said = True
        time.sleep(0.2)
    print("\nthe seed did not finish checking its files in time")
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--size", type=package_size, default=256, help="package size in MiB (default 256)")
    ap.add_argument("--keep", action="store_true", help="keep the demo folder")
    args = ap.parse_args()

    peer = os.path.join(args.build, "tools", "knbt-peer")
    problem = check_space(tempfile.gettempdir(), args.size)
    if problem:
        print(f"demo: {problem}", file=sys.stderr)
        return 2
    # SIGTERM ends the demo as Ctrl-C does: the peers are stopped and the folder cleaned up.
    signal.signal(signal.SIGTERM, interrupt)
    work = tempfile.mkdtemp(prefix="knbt-demo.")
    procs = []
    engine_environment(work)
    try:
        print(f"demo folder: {work}")
        package = os.path.join(work, "seed", "Game")
        print(f"making a {args.size} MiB package ...", flush=True)
        # An installer of random bytes and a data file whose every other MiB is zeros.
        installer = max(1, args.size // 4)
        write_package(package, [("setup.exe", installer, "random"),
                                ("data.pak", args.size - installer, "half_zeros")])
        announce = start_tracker(work, procs) + "/announce"

        torrent = os.path.join(work, "Game.torrent")
        make_torrent(package, announce, torrent)
        timeout = str(max(120, args.size))
        # The peers' messages go to files (their progress lines would garble ours); they are
        # shown when something fails.
        seed_status = os.path.join(work, "seed.status")
        seed_log = open(os.path.join(work, "seed.log"), "w")
        seed = subprocess.Popen([peer, "seed", "--torrent", torrent, "--dir",
                                 os.path.join(work, "seed"), "--port", "9005",
                                 "--status", seed_status, "--timeout", timeout],
                                stdout=seed_log, stderr=subprocess.STDOUT)
        procs.append(seed)
        if not wait_for_seed(seed, seed_status, os.path.join(work, "seed.log"), args.size):
            return 1

        status = os.path.join(work, "get.status")
        target = os.path.join(work, "downloads")
        get_log = open(os.path.join(work, "get.log"), "w")
        get = subprocess.Popen([peer, "get", "--torrent", torrent, "--dir", target, "--port", "9105",
                                "--resume", os.path.join(work, "Game.knbt"), "--status", status,
                                "--timeout", timeout], stdout=get_log, stderr=subprocess.STDOUT)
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
            print(f"download failed (exit {get.returncode}); the downloader said:")
            show_log(os.path.join(work, "get.log"))
            return 1
        same = digest(package) == digest(os.path.join(target, "Game"))
        print(f"downloaded {args.size} MiB in {elapsed:.1f} s; files identical: {'yes' if same else 'NO'}")
        return 0 if same else 1
    except KeyboardInterrupt:
        print("\ninterrupted: stopping the peers", flush=True)
        return 130
    finally:
        # Ignore a second Ctrl-C while the peers end, so that the folder is still cleaned up.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stop_processes(procs, 30)
        if args.keep:
            print(f"demo folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
            print(f"demo folder removed: {work} (--keep keeps it)")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Before the demo folder existed, or during its clean-up: nothing left to do.
        print("\ninterrupted")
        sys.exit(130)
