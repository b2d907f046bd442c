"""Figures of a running process from /proc: CPU time on the scheduler's own
clock, resident size, threads."""
import os
import re
import time

# The thread that writes the status file: measuring apparatus, left out of
# the program's CPU figures.
STATUS_THREAD = "fmscope-status"


def _thread_name(pid, tid):
    with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
        return f.read().strip()


def cpu_seconds(pid, tid=None, skip=(STATUS_THREAD,)):
    """CPU time of a process (or one thread) from schedstat, in ns: exact,
    where the tick-sampled utime and stime misjudge threads that wake a
    hundred times a second for a fraction of a tick."""
    tids = [tid] if tid is not None else [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    total = 0
    for t in tids:
        try:
            if _thread_name(pid, t) in skip:
                continue
            with open("/proc/%d/task/%d/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):  # a thread that has just ended
            pass
    return total / 1e9


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class Window:
    """CPU of a set of processes over a stretch of time."""

    def __init__(self, pids):
        self.pids = pids
        self.t0 = time.monotonic()
        self.cpu0 = {p: cpu_seconds(p) for p in pids}

    def per_second(self):
        """CPU seconds per wall second of each pid since the start, and the wall time."""
        wall = time.monotonic() - self.t0
        return {p: (cpu_seconds(p) - self.cpu0[p]) / wall for p in self.pids}, wall


def row(name, value, target="", ok=None):
    """One line of a figures table: the figure, its target, whether it is met."""
    mark = "" if ok is None else ("ok" if ok else "MISSED")
    print("%-60s %-26s %-14s %s" % (name, value, target, mark))
