#!/usr/bin/python3
"""Benchmarks of our engine against stock BitTorrent clients and the physical limit.

Run through scripts/bench, which installs the clients and starts this inside a private
network namespace; this program refuses to run in the machine's own namespace.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from knbtbench import p1_loopback, p2_compression, p3_seeder, p4_swarm  # noqa: E402
from knbtbench.clients.engine import default_tool  # noqa: E402
from knbtbench.clients.transmission import Transmission  # noqa: E402
from knbtbench.netns import Swarm  # noqa: E402
from knbtbench.report import Goals  # noqa: E402
from knbtbench.scenarios import STOCK, engine_modes, stock_clients, usable  # noqa: E402
from knbtbench.torrentfile import info_hash, make_torrent, write_payload  # noqa: E402
from knbtbench.tracker import Tracker  # noqa: E402
from knbtbench.transfer import Bed, Payload  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# On lo. Transmission refuses peers on 127.0.0.0/8, and libtorrent-based clients (ours too) exempt
# peers on local networks from rate limits; the benchmarking range is neither.
LOOPBACK_ADDRESS = "198.18.0.1"
P2_LIMIT = 20 * 1000 * 1000
QUICK_SIZE = 1 << 30


def size_arg(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("IB")
    if text[-1:] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bench", default="p1,p2,p3,p4", help="which benchmarks, e.g. p1,p3")
    p.add_argument("--size", type=size_arg, default=2 << 30, help="P1/P3 payload (2G)")
    p.add_argument("--p2-size", type=size_arg, default=512 << 20, help="P2 payload (512M)")
    p.add_argument("--p4-size", type=size_arg, default=1 << 30, help="P4 payload (1G)")
    p.add_argument("--p4-peers", type=int, default=16, help="P4 downloaders (16)")
    p.add_argument("--p4-stock", default="libtorrent",
                   help="stock client for P4 (libtorrent: its high-performance preset)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--clients", default=",".join(STOCK), help="stock clients to run")
    p.add_argument("--engine", default=default_tool(), help="our engine's peer tool")
    p.add_argument("--no-engine", action="store_true", help="stock clients only")
    p.add_argument("--compare", metavar="PATH",
                   help="another build's knbt-peer (e.g. main's, before a change): its two modes "
                        "run beside ours, round-robin, tagged 'before'")
    p.add_argument("--out", help="result file (default bench/results/bench-TIME.md)")
    p.add_argument("--workdir", help="parent of the temporary folder (default $TMPDIR)")
    p.add_argument("--timeout", type=int, default=900, help="per transfer, seconds")
    p.add_argument("--transmission-size", type=size_arg, default=Transmission.size_cap,
                   help="largest payload Transmission gets (128M; it is far slower than the "
                        "others); 0 for the full size")
    p.add_argument("--quick", action="store_true",
                   help="P1 at 1 GiB against stock libtorrent and the physical limit, 3 rounds, "
                        "one small table (before and after a change that could cost time)")
    args = p.parse_args()
    if args.quick:
        args.bench, args.clients = "p1", "libtorrent"
        given = {a.split("=")[0] for a in sys.argv[1:]}
        if "--size" not in given:
            args.size = QUICK_SIZE
        if "--runs" not in given:
            args.runs = 3
    Transmission.size_cap = args.transmission_size or None
    return args


def in_private_netns():
    """A fresh namespace from unshare -n has nothing but lo."""
    with open("/proc/self/net/dev") as f:
        names = {line.split(":")[0].strip() for line in f.readlines()[2:]}
    return names <= {"lo"}


def say(text):
    print(text, flush=True)


def make_payload(workdir, name, size, announce, zero_half=False):
    data_dir = os.path.join(workdir, name)
    os.makedirs(data_dir)
    path = os.path.join(data_dir, "payload.bin")
    say("making %s: %d MiB%s" % (name, size >> 20, ", half zero blocks" if zero_half else ""))
    write_payload(path, size, zero_half)
    torrent = make_torrent(path, os.path.join(workdir, name + ".torrent"), announce)
    return Payload(data_dir, "payload.bin", torrent, info_hash(torrent), size)


def load_note():
    one, five, _ = os.getloadavg()
    return "load average %.2f (1 min), %.2f (5 min) on %d CPUs" % (one, five, os.cpu_count())


def command_line():
    return " ".join(["scripts/bench"] + sys.argv[1:])


def main():
    args = parse_args()
    if not in_private_netns():
        raise SystemExit("run the benchmarks through scripts/bench: they must run in a private "
                         "network namespace")
    if os.geteuid() != 0:
        raise SystemExit("the benchmarks need root (network namespaces, bridge)")
    # Stopping the harness must still stop its clients and remove its namespaces and files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    benches = set(args.bench.split(","))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "replace", LOOPBACK_ADDRESS + "/32", "dev", "lo"], check=True)
    # Local service discovery would let two clients of one kind meet at 127.0.0.1, and peers on
    # loopback are outside the rate limits of libtorrent-based clients: peers meet through the
    # tracker on the benchmarking address only.
    subprocess.run(["nft", "-f", "-"], check=True, input=b"""table inet knbt_bench {
    chain out {
        type filter hook output priority 0;
        udp dport 6771 drop
    }
}
""")

    stock = usable(stock_clients([c for c in args.clients.split(",") if c]), say)
    engines = None
    if args.no_engine:
        say("our engine: left out (--no-engine)")
    else:
        probe = engine_modes(args.engine, args.timeout + 600)
        ok, why = probe[0].available()
        if ok:
            engines = probe
        else:
            say("our engine is not available (%s): running the stock contenders only" % why)

    compare = None
    if args.compare:
        compare = engine_modes(args.compare, args.timeout + 600, tag="before")
        ok, why = compare[0].available()
        if not ok:
            raise SystemExit("--compare: " + why)
    workdir = tempfile.mkdtemp(prefix="knbt-bench-", dir=args.workdir)
    started = datetime.datetime.now()
    start_load = load_note()
    header = ["# Benchmark results %s" % started.strftime("%Y-%m-%d %H:%M"), "",
              "- command: `%s`" % command_line(),
              "- runs per contender: %d, round-robin (median, spread min-max)" % args.runs,
              "- at start: " + start_load,
              "- our engine: " + (engines[0].tool if engines else "not available"),
              "- compared with: " + (compare[0].tool if compare else "nothing"),
              "- temporary folder: " + workdir, ""]
    tables, raw, goals = [], {}, Goals()
    tracker = Tracker(workdir, bind=LOOPBACK_ADDRESS)
    bed = Bed(workdir, tracker, args.timeout)
    try:
        p1 = None
        big = None
        if benches & {"p1", "p3"}:
            big = make_payload(workdir, "incompressible", args.size, tracker.url)
        if "p1" in benches:
            say("P1 loopback transfer")
            p1 = p1_loopback.run(bed, big, args.runs, stock, engines, say, quick=args.quick,
                                 compare=compare)
            raw["p1"] = p1
            tables.append(p1_loopback.table(p1, quick=args.quick))
            check_p1(goals, p1, engines, big.size)
        if "p2" in benches:
            say("P2 compression")
            half = make_payload(workdir, "half-zero", args.p2_size, tracker.url, zero_half=True)
            p2 = p2_compression.run(bed, half, args.runs, stock, engines, P2_LIMIT, say,
                                    compare=compare)
            raw["p2"] = p2
            tables.append(p2_compression.table(p2))
            ratio, invalid = p2_compression.engine_ratio(p2)
            goals.check("P2 effective rate / limit", ratio, 1.8, better="higher", invalid=invalid,
                        records=p2["records"].get(engines[0].name, []) if engines else [])
            bed.remove_capped(half)
            shutil.rmtree(half.data_dir)
        if "p3" in benches:
            say("P3 seeder cost")
            p3 = p3_seeder.run(bed, big, args.runs, stock, engines, say, p1=p1, compare=compare)
            raw["p3"] = p3
            tables.append(p3_seeder.table(p3))
            goals.check("P3 seed CPU per GiB / stock libtorrent", p3_seeder.engine_ratio(p3), 1.0,
                        records=p3["records"].get(engines[0].name, []) if engines else [])
        if big:
            bed.remove_capped(big)
            shutil.rmtree(big.data_dir)
        if "p4" in benches:
            say("P4 swarm")
            tables.append(run_p4(args, bed, workdir, stock, engines, p1, raw, goals, compare))
    finally:
        tracker.close()
        bed.close()
        shutil.rmtree(workdir, ignore_errors=True)

    header.insert(header.index("- at start: " + start_load) + 1, "- at end: " + load_note())
    if not args.quick:
        tables.append(goals.table())
    text = "\n".join(header) + "\n" + "\n".join(t.markdown() for t in tables)
    print("\n" + "\n".join(header))
    for t in tables:
        print("\n" + t.text())
    out = args.out or os.path.join(HERE, "results", "bench-%s.md" % started.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        f.write(text)
    with open(os.path.splitext(out)[0] + ".json", "w") as f:
        json.dump(raw, f, indent=1)
    say("written to %s (raw figures beside it as .json)" % out)


def check_p1(goals, p1, engines, size):
    """P1's goals and the downloader's memory (P5), both on the P1 transfers."""
    best_name, best = p1_loopback.fastest_stock(p1)
    custom = p1["records"].get(engines[0].name) if engines else None
    wall = p1_loopback.median_of(custom, "wall_s") if custom else None
    physical = p1_loopback.physical_limit(p1)
    runs = custom or []
    goals.check("P1 wall / fastest stock (%s)" % best_name,
                wall / best if wall and best else None, 0.7, records=runs)
    goals.check("P1 share of physical limit", 100 * physical / wall if wall and physical else None,
                40, better="higher", unit="%", records=runs)
    stock_lt = p1["records"].get("libtorrent")
    lt_anon = p1_loopback.median_of(stock_lt, "dl_anon_mib") if stock_lt else None
    ours_anon = p1_loopback.median_of(custom, "dl_anon_mib") if custom else None
    goals.check("P5 downloader anon peak / stock libtorrent",
                ours_anon / lt_anon if ours_anon and lt_anon else None, 1.2, records=runs)
    # Resident memory must not be mostly the mapped payload: peak resident set under half of it.
    ours_hwm = p1_loopback.median_of(custom, "dl_hwm_mib") if custom else None
    goals.check("P5 downloader VmHWM / payload size",
                ours_hwm * (1 << 20) / size if ours_hwm else None, 0.5, records=runs)


def run_p4(args, bed, workdir, stock, engines, p1, raw, goals, compare=None):
    best = args.p4_stock
    contenders = [c for c in stock if c.name == best]
    if not contenders:
        say("P4: stock client %s is not available" % best)
    if compare:
        contenders.insert(0, compare[0])
    if engines:
        contenders.insert(0, engines[0])
    swarm = Swarm(args.p4_peers + 1)
    tracker = None
    try:
        tracker = Tracker(workdir, bind=swarm.gateway)
        payload = make_payload(workdir, "swarm", args.p4_size, tracker.url)
        p4 = p4_swarm.run(bed, swarm, tracker, payload, args.runs, contenders, say)
        raw["p4"] = p4
        ours = p4["records"].get(engines[0].name) if engines else None
        theirs = p4["records"].get(best)
        ratio = None
        if ours and theirs:
            ratio = p4_swarm.median_of(ours, "wall_s") / p4_swarm.median_of(theirs, "wall_s")
        goals.check("P4 last complete / %s" % best, ratio, 0.9,
                    records=ours or [])
        return p4_swarm.table(p4)
    finally:
        if tracker:
            tracker.close()
        swarm.close()


if __name__ == "__main__":
    main()
