#!/usr/bin/python3
"""A downloader killed with SIGKILL at random moments and started again with the same folder and
resume file must end with byte-identical files every time.

Each round downloads the torrent from nothing: the downloader (tools/knbt-peer, rate-limited so
that kills land part-way) is killed one to three times at random moments (during start-up, or
once the download reaches a random point), some runs releasing
part-way first so that a resume file exists, and then runs to completion. --kills N kills in all
(default 10); --seed fixes the random moments (printed, so a failing run can be repeated).
The figures say how much the seed had to send again beyond the torrent's size.

Runs only inside a private network namespace (scripts/test).
"""
import argparse
import os
import random
import re
import shutil
import sys
import time

import swarm

SIZES = [2_000_000, 1_500_000]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--kills", type=int, default=int(os.environ.get("KNBT_KILLS", "10")))
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    swarm.isolate()
    rng_seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"random seed {rng_seed} (--seed {rng_seed} repeats this run)")
    rng = random.Random(rng_seed)
    total = sum(SIZES)

    with swarm.test_folder("knbt-kill-") as (root, tracker):
        torrent = swarm.make_torrent(root, "pack", SIZES, tracker, 43)
        seed = swarm.start_seed(args.peer, torrent, root, 9905)
        kills = 0
        rounds = 0
        extra_total = 0
        lost_total = 0
        while kills < args.kills:
            rounds += 1
            folder = os.path.join(root, f"get{rounds}")
            resume = os.path.join(root, f"resume{rounds}", "pack.knbt")
            sent_before = seed.uploaded()
            moments = []
            had = 0  # bytes of verified pieces when the last kill came
            for _ in range(min(rng.randint(1, 3), args.kills - kills)):
                extra = ["--resume", resume, "--download-limit", "1500000", "--timeout", "600"]
                # Some runs release part-way (the resume file is written) before the kill can come.
                if rng.random() < 0.4:
                    extra += ["--stop-at", str(rng.randint(10, 80))]
                get = swarm.Peer(args.peer, "get", torrent, folder, 9925, os.path.join(root, "get.status"), extra)
                began = time.monotonic()
                if rng.random() < 0.3:
                    # During start-up: reading the resume file, checking the files, first peers.
                    time.sleep(rng.uniform(0.05, 1.5))
                else:
                    # Part-way: once the download has reached a random point.
                    target = rng.uniform(1, 95)
                    swarm.wait_for(lambda: not get.alive()
                                   or (swarm.read_status(get.status) or (0, 0, 0, 0.0))[3] >= target, 30)
                moment = time.monotonic() - began
                status = swarm.read_status(get.status) or (0, 0, 0, 0.0)
                done, had = status[3], status[1]
                get.kill()
                kills += 1
                moments.append(f"{moment:.2f}s/{done:.0f}%")
            out_path = os.path.join(root, "last.out")
            with open(out_path, "w") as out:
                get = swarm.Peer(args.peer, "get", torrent, folder, 9925, os.path.join(root, "get.status"),
                                 ["--resume", resume, "--timeout", str(swarm.scaled(120))], log=out)
                code = get.wait(150)
            with open(out_path) as f:
                found = re.search(r"first seen downloading with (\d+) bytes \(snapshot valid\)", f.read())
            # What the last run found on disk, against what the killed one had verified.
            kept = int(found.group(1)) if found else total
            lost = max(0, had - kept)
            lost_total += lost
            if code != 0:
                sys.exit(f"round {rounds}: the download after kills at {moments} ended with {code}")
            if not swarm.same_data(folder, os.path.join(root, "seed"), "pack"):
                sys.exit(f"round {rounds}: the files after kills at {moments} differ from the seed's")
            # The seed's counter lags by one status write; wait for it to settle.
            swarm.wait_for(lambda: seed.uploaded() - sent_before >= total, 5)
            extra = max(0, seed.uploaded() - sent_before - total)
            extra_total += extra
            print(f"round {rounds}: killed at {', '.join(moments)} (time/progress); complete and identical; "
                  f"{lost} verified bytes lost at the last kill; the seed sent {extra} bytes beyond the "
                  f"torrent's {total}")
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(os.path.dirname(resume), ignore_errors=True)
        print(f"{kills} kills in {rounds} rounds: every file identical; verified bytes lost to kills "
              f"{lost_total}; the seed sent {extra_total} bytes more than the rounds needed "
              f"({extra_total / (rounds * total) * 100:.1f}%: bytes in flight at a kill, pieces of "
              f"no resume file fetched again), {extra_total // max(1, kills)} bytes per restart")
        if not seed.alive():
            sys.exit(f"the seed died: {seed.proc.returncode}")
    print("ok")


if __name__ == "__main__":
    main()
