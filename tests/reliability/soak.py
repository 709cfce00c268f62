#!/usr/bin/python3
"""Soak run (scripts/soak): one seed and several downloaders, each a process that drives the
engine through libknbt's C interface, for MINUTES.

The seed serves every test torrent. Each downloader adds a torrent, lets it run for a random time
or to completion, releases it (keeping its files and resume file, or deleting them) and picks the
next; completed files are compared with the seed's. Downloaders other than the first are killed
with SIGKILL at random and started again on the same folders. Every few seconds the resident
memory and open descriptors of each process are sampled. Pass: every completed file is correct,
no process dies by itself, and memory and descriptors of the processes that live the whole run
(the seed and the first downloader) stay bounded: in the last quarter of the run at most the
first quarter's peak plus a margin.

Runs only inside a private network namespace (scripts/soak sets one up).
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import swarm

TORRENTS = 4
SIZES = [1_500_000, 700_000]
STATE_ERROR, STATE_FINISHED, STATE_SEEDING = 8, 5, 6


class StartupParam(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint32), ("firstPort", ctypes.c_uint16), ("lastPort", ctypes.c_uint16),
                ("protocolId", ctypes.c_char_p), ("reserved", ctypes.c_uint32)]


def utf16(text):
    units = list(text.encode("utf-16-le"))
    words = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)] + [0]
    return (ctypes.c_uint16 * len(words))(*words)


def worker(args):
    """One engine process: --role seed serves every torrent; --role get cycles through them."""
    lib = ctypes.CDLL(args.lib)
    lib.KNBT_Startup.argtypes = [StartupParam]
    lib.KNBT_Downloader_Initialize.restype = ctypes.c_void_p
    lib.KNBT_Downloader_Initialize.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_int32] * 4 + [ctypes.c_void_p] + [
        ctypes.c_int32] * 2
    lib.KNBT_Downloader_Release.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    lib.KNBT_Downloader_GetState.argtypes = [ctypes.c_void_p]
    lib.KNBT_Downloader_GetProgress.argtypes = [ctypes.c_void_p]
    lib.KNBT_Downloader_GetProgress.restype = ctypes.c_float
    if not lib.KNBT_Startup(StartupParam(0, args.port, args.port + 10, b"knbt test proto", 0)):
        sys.exit("engine did not start")
    with open(args.digests) as f:
        expected = json.load(f)
    torrents = [os.path.join(args.root, f"t{i}.torrent") for i in range(TORRENTS)]
    log = open(args.log, "a", buffering=1)

    def add(i, folder, resume):
        return lib.KNBT_Downloader_Initialize(utf16(torrents[i]), utf16(folder), resume and utf16(resume), 1, 0, 0, 0,
                                              None, 1, 1)

    if args.role == "seed":
        # With resume files, as the program adds its torrents: the check of the complete data
        # finishes each torrent, which writes its resume file and must leave it announced.
        seed = os.path.join(args.root, "seed")
        handles = [add(i, seed, os.path.join(seed, f"t{i}.knbt")) for i in range(TORRENTS)]
        if not all(handles):
            sys.exit("the seed could not add its torrents")
        while True:
            for h in handles:
                lib.KNBT_Downloader_GetState(h)
            time.sleep(0.2)

    rng = random.Random(args.rng)
    lib.KNBT_SetDownloadSpeedLimit(1_000_000)
    while True:
        i = rng.randrange(TORRENTS)
        folder = os.path.join(args.folder, f"t{i}")
        resume = os.path.join(args.folder, f"t{i}.knbt")
        h = add(i, folder, resume)
        if not h:
            log.write(f"ADD-FAILED t{i}\n")
            time.sleep(1)
            continue
        end = time.monotonic() + rng.uniform(0.3, 4)
        state = lib.KNBT_Downloader_GetState(h)
        while time.monotonic() < end and state not in (STATE_FINISHED, STATE_SEEDING, STATE_ERROR):
            time.sleep(0.1)
            state = lib.KNBT_Downloader_GetState(h)
        if state in (STATE_FINISHED, STATE_SEEDING):
            got, want = swarm.digests(os.path.join(folder, f"t{i}")), expected[f"t{i}"]
            if got == want:
                log.write(f"COMPLETE t{i}\n")
            else:
                # Enough to tell a lost file from wrong bytes when a run fails.
                wrong = sorted(k for k in want if k in got and got[k] != want[k])
                lost = sorted(k for k in want if k not in got)
                log.write(f"CORRUPT t{i} {folder} state {state} wrong {wrong} missing {lost}\n")
        elif state == STATE_ERROR:
            log.write(f"ERROR t{i}\n")
        delete = rng.random() < 0.3 or state in (STATE_FINISHED, STATE_SEEDING)
        lib.KNBT_Downloader_Release(h, 1 if delete else 0)
        if delete:
            shutil.rmtree(folder, ignore_errors=True)


def sample(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration):
        return None


def controller(args):
    rng_seed = args.rng if args.rng is not None else random.SystemRandom().randrange(1 << 31)
    print(f"random seed {rng_seed}; {args.minutes} minutes, {args.downloaders} downloaders")
    rng = random.Random(rng_seed)
    root = tempfile.mkdtemp(prefix="knbt-soak-")
    swarm.engine_environment(root)
    tracker = swarm.start_tracker()
    digests = {}
    for i in range(TORRENTS):
        swarm.make_torrent(root, f"t{i}", SIZES, tracker, 100 + i)
        digests[f"t{i}"] = swarm.digests(os.path.join(root, "seed", f"t{i}"))
    with open(os.path.join(root, "digests.json"), "w") as f:
        json.dump(digests, f)
    log = os.path.join(root, "results.log")
    me = [sys.executable, os.path.abspath(__file__), "--lib", args.lib, "--root", root,
          "--digests", os.path.join(root, "digests.json"), "--log", log]

    def start(role, n):
        return subprocess.Popen(me + ["--role", role, "--port", str(10000 + 20 * n),
                                      "--folder", os.path.join(root, f"d{n}"), "--rng", str(rng.randrange(1 << 31))])

    procs = {"seed": start("seed", 0)}
    time.sleep(swarm.scaled(3))
    for n in range(1, args.downloaders + 1):
        procs[f"d{n}"] = start("get", n)
    samples = {name: [] for name in procs}
    kills = 0
    failures = []
    began = time.monotonic()
    duration = args.minutes * 60
    try:
        while time.monotonic() - began < duration:
            time.sleep(2)
            t = time.monotonic() - began
            for name, p in list(procs.items()):
                if p.poll() is not None:
                    failures.append(f"{name} ended by itself with {p.returncode} at {t:.0f}s")
                    procs[name] = start("get" if name != "seed" else "seed", int(name[1:]) if name != "seed" else 0)
                    continue
                s = sample(p.pid)
                if s:
                    samples[name].append((t, *s))
            # About one kill every 20 seconds, never the seed or the first downloader.
            if args.downloaders > 1 and rng.random() < 0.1:
                n = rng.randint(2, args.downloaders)
                procs[f"d{n}"].send_signal(signal.SIGKILL)
                procs[f"d{n}"].wait()
                procs[f"d{n}"] = start("get", n)
                kills += 1
    finally:
        for p in procs.values():
            p.kill()
            p.wait()
        tracker.shutdown()

    with open(log) as f:
        results = [line.split()[0] for line in f if line.strip()]
    outcome = {k: results.count(k) for k in ("COMPLETE", "CORRUPT", "ERROR", "ADD-FAILED")}
    print(f"{kills} kills; downloads: {outcome}")
    if outcome["CORRUPT"] or outcome["ERROR"]:
        failures.append(f"downloads went wrong: {outcome}")
    if outcome["COMPLETE"] == 0:
        failures.append("no download completed")
    for name in ("seed", "d1"):
        rows = samples[name]
        quarter = [r for r in rows if r[0] < duration / 4]
        last = [r for r in rows if r[0] >= duration * 3 / 4]
        if not quarter or not last:
            failures.append(f"{name}: too few samples")
            continue
        rss0, rss1 = max(r[1] for r in quarter), max(r[1] for r in last)
        fd0, fd1 = max(r[2] for r in quarter), max(r[2] for r in last)
        print(f"{name}: peak memory {rss0} kB in the first quarter, {rss1} kB in the last; "
              f"descriptors {fd0} and {fd1}")
        if rss1 > rss0 * 1.25 + 16384:
            failures.append(f"{name}: memory grew from {rss0} kB to {rss1} kB")
        if fd1 > fd0 + 32:
            failures.append(f"{name}: descriptors grew from {fd0} to {fd1}")
    if failures:
        with open(log) as f:
            failures += [line.rstrip() for line in f if line.startswith("CORRUPT")]
        print("\n".join(failures))
        print(f"files kept in {root}")
        sys.exit(1)
    shutil.rmtree(root, ignore_errors=True)
    print("ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--downloaders", type=int, default=3)
    parser.add_argument("--rng", type=int, default=None)
    parser.add_argument("--role", choices=["seed", "get"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--root")
    parser.add_argument("--folder")
    parser.add_argument("--digests")
    parser.add_argument("--log")
    args = parser.parse_args()
    if args.role:
        worker(args)
    else:
        swarm.isolate()
        controller(args)


if __name__ == "__main__":
    main()
