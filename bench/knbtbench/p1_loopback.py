"""P1: one seed, one downloader over loopback, against the plain TCP copy."""

from .report import LOAD_NOTE, Table, fmt, fmt_load, fmt_spread, median_of
from .rounds import rounds
from .scenarios import Pair
from .transfer import capped_label, tcp_copy, transfer

PHYSICAL = "tcp copy (physical limit)"


def pairs(stock, engines, payload, quick=False, compare=None):
    """quick: our engine's two modes and the stock clients seeding to themselves only; compare:
    another build's two modes, each seeding to itself."""
    result = []
    for modes in (engines, compare):
        if modes:
            result += [Pair(e.name, e, e) for e in modes]
    result += [Pair(capped_label(c.name, c, payload), c, c, stock=True) for c in stock]
    if engines and not quick:
        result += [Pair(capped_label("knbt standard seed -> " + c.name, c, payload), engines[1], c)
                   for c in stock]
    return result


def run(bed, payload, runs, stock, engines, say, quick=False, compare=None):
    plan = [(PHYSICAL, lambda: tcp_copy(bed, payload))]
    chosen = pairs(stock, engines, payload, quick, compare)
    plan += [(p.label, lambda p=p: transfer(bed, p.seed, p.download, payload)) for p in chosen]
    records, errors = rounds(plan, runs, say)
    return {"records": records, "errors": errors,
            "stock": [p.label for p in chosen if p.stock], "size": payload.size}


def physical_limit(result):
    """Wall time of the fastest TCP copy of the whole run, or None."""
    walls = [r["wall_s"] for r in result["records"][PHYSICAL]]
    return min(walls) if walls else None


def fastest_stock(result):
    """(label, wall at the full size) of the stock client with the highest median rate, or
    (None, None). A client that got a smaller payload is held against the others by its rate."""
    best = None
    for label in result["stock"]:
        rate = median_of(result["records"][label], "mb_per_s")
        if rate is not None and (best is None or rate > best[1]):
            best = (label, rate)
    if best is None:
        return None, None
    return best[0], result["size"] / (best[1] * 1e6)


def full_size_wall(result, records):
    """Median wall time, or for a smaller payload the time its median rate needs for the full
    size."""
    rate = median_of(records, "mb_per_s")
    return result["size"] / (rate * 1e6) if rate else None


def table(result, quick=False):
    recs = result["records"]
    physical = physical_limit(result)
    best_name, best = fastest_stock(result)
    columns = ["contender", "wall s", "MB/s", "x fastest stock", "% of physical limit"]
    if not quick:
        columns += ["downloader CPU s", "seed CPU s", "downloader VmHWM MiB",
                    "downloader anon MiB"]
    columns += ["max load"]
    notes = ["median of runs, (min-max) spread; fastest stock client: %s" % best_name,
             "x fastest stock = wall / fastest stock wall (lower is better); %% of physical "
             "limit = wall of the fastest TCP copy (%s s, best of every copy of the run) / wall"
             % fmt(physical),
             "every transfer and copy starts right after a scratch file of its size was written "
             "and deleted (warm page allocator)", LOAD_NOTE]
    if not quick:
        notes.insert(2, "VmHWM counts mapped payload pages of libtorrent-based clients; anon is "
                        "the peak of anonymous memory (heap)")
    if any(r.get("size", result["size"]) != result["size"] for rs in recs.values() for r in rs):
        notes.append("a label with a size: that client got the start of the payload (it would "
                     "take most of the run otherwise); its ratios compare rates")
    t = Table("P1 loopback transfer, %d MiB incompressible" % (result["size"] >> 20), columns,
              notes=notes)
    for label, rs in recs.items():
        if not rs:
            t.add(label, "failed: " + (result["errors"][label][0].splitlines()[0]
                                       if result["errors"][label] else "not run"),
                  *["-"] * (len(columns) - 2))
            continue
        wall = full_size_wall(result, rs)
        cells = [label, fmt_spread([r["wall_s"] for r in rs]),
                 fmt_spread([r["mb_per_s"] for r in rs], 0),
                 fmt(wall / best) if best and wall else "-",
                 fmt(100 * physical / wall, 0) if physical and wall else "-"]
        if not quick:
            cells += [fmt_spread([r["dl_cpu_s"] for r in rs]),
                      fmt_spread([r["seed_cpu_s"] for r in rs]),
                      fmt_spread([r["dl_hwm_mib"] for r in rs], 0),
                      fmt_spread([r["dl_anon_mib"] for r in rs], 0)]
        t.add(*cells, fmt_load(rs))
    return t
