"""P2: half-zero data under a download limit: does compression beat the limit?"""

from .report import Table, fmt, fmt_spread, median_of
from .rounds import rounds
from .scenarios import Pair
from .transfer import transfer


def run(bed, payload, runs, stock, engines, limit, say):
    pairs = []
    if engines:
        custom, standard = engines
        pairs += [Pair(custom.name, custom, custom), Pair(standard.name, standard, standard)]
    pairs += [Pair(c.name, c, c, stock=True) for c in stock]
    plan = [(p.label, lambda p=p: transfer(bed, p.seed, p.download, payload, download_limit=limit))
            for p in pairs]
    records, errors = rounds(plan, runs, say)
    return {"records": records, "errors": errors, "limit": limit, "size": payload.size,
            "engine": engines[0].name if engines else None}


def table(result):
    limit = result["limit"]
    t = Table("P2 compression, %d MiB half zero blocks, download limit %.0f MB/s"
              % (result["size"] >> 20, limit / 1e6),
              ["contender", "wall s", "effective MB/s", "x limit", "downloader CPU s",
               "seed CPU s"],
              notes=["effective rate = payload bytes / wall time from the downloader's start",
                     "x limit = effective rate / download limit (higher is better)"])
    for label, rs in result["records"].items():
        if not rs:
            t.add(label, "failed", *["-"] * 4)
            continue
        rate = median_of(rs, "mb_per_s")
        t.add(label, fmt_spread([r["wall_s"] for r in rs]),
              fmt_spread([r["mb_per_s"] for r in rs], 1), fmt(rate * 1e6 / limit),
              fmt_spread([r["dl_cpu_s"] for r in rs]), fmt_spread([r["seed_cpu_s"] for r in rs]))
    return t


def engine_ratio(result):
    if not result["engine"] or not result["records"].get(result["engine"]):
        return None
    return median_of(result["records"][result["engine"]], "mb_per_s") * 1e6 / result["limit"]
