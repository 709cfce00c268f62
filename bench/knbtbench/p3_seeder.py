"""P3: CPU a seed spends per GiB uploaded: our seed with compression on incompressible data
against stock libtorrent. Uses P1's transfers when P1 ran; otherwise runs those pairs."""

from .report import Table, fmt, fmt_spread, median_of
from .rounds import rounds
from .transfer import transfer

GIB = 1024 ** 3
STOCK = "libtorrent"


def run(bed, payload, runs, stock, engines, say, p1=None):
    labels = ([engines[0].name, engines[1].name] if engines else []) + [STOCK]
    if p1 is not None:
        records = {l: p1["records"].get(l, []) for l in labels}
    else:
        by_name = {c.name: c for c in stock}
        clients = ([engines[0], engines[1]] if engines else []) + \
                  ([by_name[STOCK]] if STOCK in by_name else [])
        plan = [(c.name, lambda c=c: transfer(bed, c, c, payload)) for c in clients]
        records, _ = rounds(plan, runs, say)
    return {"records": records, "size": payload.size,
            "engine": engines[0].name if engines else None}


def per_gib(result, label):
    return [r["seed_cpu_s"] * GIB / result["size"] for r in result["records"].get(label, [])]


def table(result):
    stock = summary_median(per_gib(result, STOCK))
    t = Table("P3 seeder cost, %d MiB incompressible" % (result["size"] >> 20),
              ["seed", "seed CPU s per GiB uploaded", "x stock libtorrent"],
              notes=["seed CPU is measured from the downloader's start to its completion"])
    for label in result["records"]:
        values = per_gib(result, label)
        if not values:
            t.add(label, "not measured", "-")
            continue
        t.add(label, fmt_spread(values, 3),
              fmt(summary_median(values) / stock) if stock else "-")
    return t


def summary_median(values):
    return median_of([{"v": v} for v in values], "v")


def engine_ratio(result):
    stock = summary_median(per_gib(result, STOCK))
    ours = summary_median(per_gib(result, result["engine"])) if result["engine"] else None
    return ours / stock if ours is not None and stock else None
