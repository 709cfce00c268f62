"""P4: one seed and many downloaders, each on its own host (namespace) on one bridge."""

import os
import shutil
import time

from .clients.base import Setup
from .report import LOAD_NOTE, Table, fmt, fmt_load, fmt_spread, median_of
from .rounds import rounds
from .torrentfile import same_content
from .transfer import Failure, wait_complete

PORT = 6881  # every host has its own ports


def swarm_transfer(bed, swarm, tracker, client, payload):
    run_dir = bed.run_dir("swarm-" + client.name)
    peers = []
    tracker.forget(payload.info_hash)
    try:
        seed = client.start_seed(Setup(os.path.join(run_dir, "seed"), payload.torrent,
                                       payload.data_dir, PORT, netns=swarm.names[0]))
        peers.append(seed)
        if not tracker.wait_seed(payload.info_hash, PORT, 300, alive=lambda: not seed.exited()):
            raise Failure("%s seed did not announce itself complete:\n%s"
                          % (client.name, seed.log_tail()))
        bed.sampler.watch(seed.pid)
        bed.start_window(payload.size * (len(swarm.names) - 1))
        t0 = time.monotonic()
        downloads = []
        for i, name in enumerate(swarm.names[1:], 1):
            setup = Setup(os.path.join(run_dir, "peer%d" % i), payload.torrent,
                          os.path.join(run_dir, "data%d" % i), PORT, netns=name, stay=True)
            downloads.append(client.start_download(setup))
            peers.append(downloads[-1])
            bed.sampler.watch(downloads[-1].pid)
        times = wait_complete(downloads, t0, bed.timeout)
        cpu = sum(bed.sampler.figures(p.pid)["cpu"] for p in peers)
        load = bed.sampler.load_peak()
        for peer in downloads:
            received = os.path.join(peer.setup.data_dir, payload.name)
            if not same_content(payload.path, received):
                raise Failure("%s: a downloader's data differs from the payload" % client.name)
        last = max(times.values())
        return {"wall_s": last, "first_s": min(times.values()),
                "median_s": sorted(times.values())[len(times) // 2], "cpu_s": cpu,
                "load_max": load}
    finally:
        for peer in reversed(peers):
            peer.stop()
        shutil.rmtree(run_dir, ignore_errors=True)


def run(bed, swarm, tracker, payload, runs, contenders, say):
    plan = [(c.name, lambda c=c: swarm_transfer(bed, swarm, tracker, c, payload))
            for c in contenders]
    records, errors = rounds(plan, runs, say)
    return {"records": records, "errors": errors, "size": payload.size,
            "downloaders": len(swarm.names) - 1,
            "stock": [c.name for c in contenders if not c.name.startswith("knbt")]}


def table(result):
    best = min((median_of(result["records"][s], "wall_s") for s in result["stock"]
                if result["records"][s]), default=None)
    t = Table("P4 swarm, 1 seed + %d downloaders, %d MiB" % (result["downloaders"],
                                                             result["size"] >> 20),
              ["contender", "last complete s", "first complete s", "median complete s",
               "x best stock", "CPU s of all peers", "max load"],
              notes=["times from starting the downloaders (the seed already announced)",
                     LOAD_NOTE])
    for label, rs in result["records"].items():
        if not rs:
            t.add(label, "failed", *["-"] * 5)
            continue
        t.add(label, fmt_spread([r["wall_s"] for r in rs]), fmt_spread([r["first_s"] for r in rs]),
              fmt_spread([r["median_s"] for r in rs]),
              fmt(median_of(rs, "wall_s") / best) if best else "-",
              fmt_spread([r["cpu_s"] for r in rs], 1), fmt_load(rs))
    return t
