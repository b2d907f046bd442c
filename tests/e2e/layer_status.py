"""The sound layer's status file: the running program rewrites it ten times a
second with its counters as key=value lines when FMSCOPE_SOUNDLIB_STATUS
names it (platform/soundlib/status_file.cpp)."""
import os
import tempfile
import time


def read_status(path):
    """The counters as strings by name; empty while there is no file yet."""
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return {}


def until(condition, timeout, step=0.05):
    """Seconds until condition() holds, polled every `step`; None on timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if condition():
            return time.monotonic() - start
        time.sleep(step)
    return None


def wait_for_status(path, condition, timeout, step=0.05):
    """Seconds until the status meets condition(status), or None."""
    return until(lambda: condition(read_status(path)), timeout, step)


def playing_to_device(status):
    return status.get("clockFallback") == "0"


class StatusFile:
    """A fresh path for the status file, removed afterwards; env() adds it to
    an environment for the program."""

    def __init__(self):
        self.path = tempfile.mktemp(prefix="fmscope-status-")

    def env(self, base=None):
        return dict(base or {}, FMSCOPE_SOUNDLIB_STATUS=self.path)

    def read(self):
        return read_status(self.path)

    def wait(self, condition, timeout, step=0.05):
        return wait_for_status(self.path, condition, timeout, step)

    def close(self):
        if os.path.exists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
