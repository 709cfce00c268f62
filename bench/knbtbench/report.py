"""Tables of medians with their spread, printed and written as Markdown."""

import os
import statistics

CORES = os.cpu_count()
LOAD_NOTE = ("max load: the highest 1-minute load average while the runs went on; \"N over\": N "
             "runs had a load above the machine's %d cores, so other work shared the CPUs and "
             "their figures are suspect" % CORES)


def summary(values):
    """(median, low, high) of the values that exist, or None."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt(value, digits=2):
    return "-" if value is None else "%.*f" % (digits, value)


def fmt_spread(values, digits=2):
    s = summary(values)
    if s is None:
        return "-"
    median, low, high = s
    if len(values) == 1:
        return fmt(median, digits)
    return "%s (%s-%s)" % (fmt(median, digits), fmt(low, digits), fmt(high, digits))


def fmt_load(records):
    """The highest load of the runs, with how many of them ran above the core count."""
    loads = [r["load_max"] for r in records if r.get("load_max") is not None]
    if not loads:
        return "-"
    over = sum(1 for load in loads if load > CORES)
    return "%.1f%s" % (max(loads), " (%d over)" % over if over else "")


def overloaded(records):
    """True when any run had a load above the core count."""
    return any(r.get("load_max") is not None and r["load_max"] > CORES for r in records)


def median_of(records, key):
    s = summary([r.get(key) for r in records])
    return s[0] if s else None


class Table:
    def __init__(self, title, columns, notes=()):
        self.title = title
        self.columns = columns
        self.rows = []
        self.notes = list(notes)

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def markdown(self):
        lines = ["### " + self.title, "",
                 "| " + " | ".join(self.columns) + " |",
                 "|" + "|".join("---" for _ in self.columns) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        lines += [""] + ["- " + n for n in self.notes]
        return "\n".join(lines) + "\n"

    def text(self):
        widths = [max(len(r[i]) for r in [self.columns] + self.rows)
                  for i in range(len(self.columns))]
        def line(cells):
            return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()
        out = [self.title, "=" * len(self.title), line(self.columns),
               line(["-" * w for w in widths])]
        out += [line(r) for r in self.rows] + ["  " + n for n in self.notes]
        return "\n".join(out) + "\n"


class Goals:
    """The targets the figures are held against; each check says met, missed or why not known."""

    def __init__(self):
        self.rows = []

    def check(self, goal, value, target, better="lower", unit="x", invalid=None, records=()):
        """invalid: why the measured value means nothing (it is shown, not judged); records:
        the runs behind the value, to say when some ran on an overloaded machine."""
        wanted = ("<= " if better == "lower" else ">= ") + "%.2f%s" % (target, unit)
        if value is None:
            self.rows.append((goal, "-", wanted, "not measured"))
            return
        if invalid:
            self.rows.append((goal, "%.2f%s" % (value, unit), wanted, "not valid: " + invalid))
            return
        met = value <= target if better == "lower" else value >= target
        result = "met" if met else "MISSED"
        if "%.2f" % value == "%.2f" % target:
            result += " (%.4f%s)" % (value, unit)  # shown equal to the target at two digits
        if overloaded(records):
            result += " (load above %d cores in some runs)" % CORES
        self.rows.append((goal, "%.2f%s" % (value, unit), wanted, result))

    def table(self):
        t = Table("Goals", ["goal", "measured", "target", "result"])
        for row in self.rows:
            t.add(*row)
        return t
