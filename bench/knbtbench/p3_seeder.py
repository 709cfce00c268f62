"""P3: CPU a seed spends per GiB uploaded: our seed with compression on incompressible data
against stock libtorrent. Uses P1's transfers when P1 ran; otherwise runs those pairs."""

from .report import LOAD_NOTE, Table, fmt, fmt_load, fmt_spread, median_of
from .rounds import rounds
from .transfer import transfer

GIB = 1024 ** 3
STOCK = "libtorrent"


def run(bed, payload, runs, stock, engines, say, p1=None, compare=None):
    """Our seeds serving our downloaders, stock libtorrent serving itself, and our standard seed
    serving the stock libtorrent downloader (the same receiving end as stock's own)."""
    by_name = {c.name: c for c in stock}
    pairs = [(e.name, e, e) for e in list(engines or []) + list(compare or [])]
    if STOCK in by_name:
        pairs.append((STOCK, by_name[STOCK], by_name[STOCK]))
        if engines:
            pairs.append(("knbt standard seed -> " + STOCK, engines[1], by_name[STOCK]))
    if p1 is not None:
        records = {label: p1["records"].get(label, []) for label, _, _ in pairs}
    else:
        plan = [(label, lambda s=s, d=d: transfer(bed, s, d, payload)) for label, s, d in pairs]
        records, _ = rounds(plan, runs, say)
    return {"records": records, "size": payload.size,
            "engine": engines[0].name if engines else None}


def per_gib(result, label):
    return [r["seed_cpu_s"] * GIB / result["size"] for r in result["records"].get(label, [])]


def table(result):
    stock = summary_median(per_gib(result, STOCK))
    t = Table("P3 seeder cost, %d MiB incompressible" % (result["size"] >> 20),
              ["seed", "seed CPU s per GiB uploaded", "x stock libtorrent", "max load"],
              notes=["seed CPU is measured from the downloader's start to its completion",
                     LOAD_NOTE])
    for label in result["records"]:
        values = per_gib(result, label)
        if not values:
            t.add(label, "not measured", "-", "-")
            continue
        t.add(label, fmt_spread(values, 3),
              fmt(summary_median(values) / stock) if stock else "-",
              fmt_load(result["records"][label]))
    return t


def summary_median(values):
    return median_of([{"v": v} for v in values], "v")


def engine_ratio(result):
    stock = summary_median(per_gib(result, STOCK))
    ours = summary_median(per_gib(result, result["engine"])) if result["engine"] else None
    return ours / stock if ours is not None and stock else None
