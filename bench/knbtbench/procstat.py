"""CPU time and memory of running processes, read from /proc.

CPU is utime + stime of all threads (/proc/<pid>/stat fields 14 and 15). Peak memory is the
kernel's own high-water mark VmHWM; beside it a sampler keeps the peak of RssAnon, because
clients that map their files (libtorrent 2.0 does) count page-cache pages of the payload in
their resident set, which VmHWM cannot tell apart.
"""

import os
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU seconds of pid so far, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kib(pid):
    """{'VmHWM': kib, 'RssAnon': kib, ...} of pid, or {} when it is gone."""
    result = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
                    result[key] = int(value.split()[0])
    except OSError:
        pass
    return result


def load_average():
    """The 1-minute load average of the machine (the kernel's, not only this namespace's)."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def loopback_bytes():
    """Bytes sent on lo of this network namespace so far, or None without lo."""
    with open("/proc/self/net/dev") as f:
        for line in f.readlines()[2:]:
            name, _, fields = line.partition(":")
            if name.strip() == "lo":
                return int(fields.split()[8])
    return None


class Sampler:
    """Polls a set of pids in the background and keeps each one's last CPU reading and peak
    anonymous memory, so that a process that ends early still has figures; also keeps the
    highest load average seen since reset_load()."""

    def __init__(self, interval=0.05):
        self._interval = interval
        self._pids = {}
        self._load_peak = load_average()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def watch(self, pid):
        with self._lock:
            self._pids.setdefault(pid, {"cpu": 0.0, "anon_peak_kib": 0, "hwm_kib": 0})

    def figures(self, pid):
        self._sample(pid)
        with self._lock:
            return dict(self._pids[pid])

    def _sample(self, pid):
        cpu = cpu_seconds(pid)
        mem = memory_kib(pid)
        with self._lock:
            entry = self._pids[pid]
            if cpu is not None:
                entry["cpu"] = cpu
            entry["anon_peak_kib"] = max(entry["anon_peak_kib"], mem.get("RssAnon", 0))
            entry["hwm_kib"] = max(entry["hwm_kib"], mem.get("VmHWM", 0))

    def reset_load(self):
        with self._lock:
            self._load_peak = load_average()

    def load_peak(self):
        load = load_average()
        with self._lock:
            self._load_peak = max(self._load_peak, load)
            return self._load_peak

    def _run(self):
        while not self._stop.wait(self._interval):
            load = load_average()
            with self._lock:
                self._load_peak = max(self._load_peak, load)
                pids = list(self._pids)
            for pid in pids:
                self._sample(pid)

    def close(self):
        self._stop.set()
        self._thread.join()
