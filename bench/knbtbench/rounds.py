"""Runs a list of measurements round-robin, so that a change in machine load touches every
contender alike, and keeps each contender's records and failures."""

import time

from .transfer import Failure


def rounds(labels_and_calls, runs, say):
    """labels_and_calls: [(label, callable returning a record)]. Returns {label: [records]},
    {label: [error texts]}."""
    records = {label: [] for label, _ in labels_and_calls}
    errors = {label: [] for label, _ in labels_and_calls}
    for run in range(1, runs + 1):
        for label, call in labels_and_calls:
            started = time.monotonic()
            try:
                record = call()
            except Failure as e:
                errors[label].append(str(e))
                say("  run %d %-32s FAILED %s" % (run, label, str(e).splitlines()[0]))
                continue
            records[label].append(record)
            say("  run %d %-32s %7.2f s  (%.0f s with set-up)"
                % (run, label, record["wall_s"], time.monotonic() - started))
    return records, errors
