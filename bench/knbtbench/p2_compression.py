"""P2: half-zero data under a download limit: does compression beat the limit?"""

from .report import LOAD_NOTE, Table, fmt, fmt_load, fmt_spread, median_of
from .rounds import rounds
from .scenarios import Pair
from .transfer import capped_label, transfer

# A contender that does not compress and still beats the limit by more than this did not apply
# it (the limiters allow a short burst at the start).
HELD_SLACK = 1.1


def run(bed, payload, runs, stock, engines, limit, say, compare=None):
    pairs = []
    for modes in (engines, compare):
        if modes:
            pairs += [Pair(e.name, e, e) for e in modes]
    pairs += [Pair(capped_label(c.name, c, payload), c, c, stock=True) for c in stock]
    plan = [(p.label, lambda p=p: transfer(bed, p.seed, p.download, payload, download_limit=limit))
            for p in pairs]
    records, errors = rounds(plan, runs, say)
    return {"records": records, "errors": errors, "limit": limit, "size": payload.size,
            "engine": engines[0].name if engines else None,
            "compressing": [m[0].name for m in (engines, compare) if m]}


def limit_held(result, label):
    """None for a compressing contender, else whether its rate stayed within the limit."""
    if label in result["compressing"] or not result["records"].get(label):
        return None
    return median_of(result["records"][label], "mb_per_s") * 1e6 <= HELD_SLACK * result["limit"]


def table(result):
    limit = result["limit"]
    t = Table("P2 compression, %d MiB half zero blocks, download limit %.0f MB/s"
              % (result["size"] >> 20, limit / 1e6),
              ["contender", "wall s", "effective MB/s", "x limit", "limit held", "wire MB",
               "payload / wire", "downloader CPU s", "seed CPU s", "max load"],
              notes=["effective rate = payload bytes / wall time from the downloader's start",
                     "x limit = effective rate / download limit (higher is better); only the "
                     "downloader is limited",
                     "limit held: a contender without compression stayed within %.1f x the limit"
                     % HELD_SLACK,
                     "wire MB: bytes that crossed loopback during the transfer (both "
                     "directions, headers, tracker), median", LOAD_NOTE])
    for label, rs in result["records"].items():
        if not rs:
            t.add(label, "failed", *["-"] * 8)
            continue
        rate = median_of(rs, "mb_per_s")
        held = limit_held(result, label)
        wire = median_of(rs, "wire_mb")
        size = rs[0].get("size", result["size"])
        t.add(label, fmt_spread([r["wall_s"] for r in rs]),
              fmt_spread([r["mb_per_s"] for r in rs], 1), fmt(rate * 1e6 / limit),
              "-" if held is None else ("yes" if held else "NO"), fmt(wire, 0),
              fmt(size / 1e6 / wire) if wire else "-",
              fmt_spread([r["dl_cpu_s"] for r in rs]), fmt_spread([r["seed_cpu_s"] for r in rs]),
              fmt_load(rs))
    return t


def engine_ratio(result):
    """(effective rate / limit of our compressing engine, why it is not valid or None)."""
    if not result["engine"] or not result["records"].get(result["engine"]):
        return None, None
    ratio = median_of(result["records"][result["engine"]], "mb_per_s") * 1e6 / result["limit"]
    unlimited = [label for label in result["records"] if label.startswith("knbt")
                 and limit_held(result, label) is False]
    return ratio, ("limit not held by " + ", ".join(unlimited)) if unlimited else None
