"""P1: one seed, one downloader over loopback, against the plain TCP copy."""

from .report import Table, fmt, fmt_spread, median_of
from .rounds import rounds
from .scenarios import Pair
from .transfer import tcp_copy, transfer

PHYSICAL = "tcp copy (physical limit)"


def pairs(stock, engines):
    result = []
    if engines:
        custom, standard = engines
        result += [Pair(custom.name, custom, custom), Pair(standard.name, standard, standard)]
    result += [Pair(c.name, c, c, stock=True) for c in stock]
    if engines:
        result += [Pair("knbt standard seed -> " + c.name, engines[1], c) for c in stock]
    return result


def run(bed, payload, runs, stock, engines, say):
    plan = [(PHYSICAL, lambda: tcp_copy(bed, payload))]
    plan += [(p.label, lambda p=p: transfer(bed, p.seed, p.download, payload))
             for p in pairs(stock, engines)]
    records, errors = rounds(plan, runs, say)
    return {"records": records, "errors": errors,
            "stock": [c.name for c in stock], "size": payload.size}


def fastest_stock(result):
    """(name, median wall) of the fastest stock client, or (None, None)."""
    best = None
    for name in result["stock"]:
        wall = median_of(result["records"][name], "wall_s")
        if wall is not None and (best is None or wall < best[1]):
            best = (name, wall)
    return best or (None, None)


def table(result):
    recs = result["records"]
    physical = median_of(recs[PHYSICAL], "wall_s")
    best_name, best = fastest_stock(result)
    t = Table("P1 loopback transfer, %d MiB incompressible" % (result["size"] >> 20),
              ["contender", "wall s", "MB/s", "x fastest stock", "% of physical limit",
               "downloader CPU s", "seed CPU s", "downloader VmHWM MiB", "downloader anon MiB"],
              notes=["median of runs, (min-max) spread; fastest stock client: %s" % best_name,
                     "x fastest stock = wall / fastest stock wall (lower is better); "
                     "% of physical limit = TCP copy wall / wall",
                     "VmHWM counts mapped payload pages of libtorrent-based clients; "
                     "anon is the peak of anonymous memory (heap)"])
    for label, rs in recs.items():
        if not rs:
            t.add(label, "failed: " + (result["errors"][label][0].splitlines()[0]
                                       if result["errors"][label] else "not run"),
                  *["-"] * 7)
            continue
        wall = median_of(rs, "wall_s")
        t.add(label, fmt_spread([r["wall_s"] for r in rs]),
              fmt_spread([r["mb_per_s"] for r in rs], 0),
              fmt(wall / best) if best else "-",
              fmt(100 * physical / wall, 0) if physical else "-",
              fmt_spread([r["dl_cpu_s"] for r in rs]), fmt_spread([r["seed_cpu_s"] for r in rs]),
              fmt_spread([r["dl_hwm_mib"] for r in rs], 0),
              fmt_spread([r["dl_anon_mib"] for r in rs], 0))
    return t
