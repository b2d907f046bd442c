"""The one rule by which a real-time take passes or fails, and its
independent witness.

A content fault (frames lost, repeated or damaged, a wrong rate or gain)
fails, always. A timing fault (silence after which the stream goes on no
further than where it would have been and no further back than where it
stopped; an underrun the layer counted) passes only where the witness,
scripts/host-stops, saw the machine stopped across it for longer than the
path's slack (the status file's slackMs: the longest stop the device is sure
to ride through); the run's summary counts and prints each one so passed.
Any other timing fault fails. A sanitizer build, several times slower, is
not held to real time: there timing faults pass, counted apart, and content
faults still fail.

The same rule stands in tests/soundlib/gate.cpp for the C++ recordings.
"""
import os
from dataclasses import dataclass

SANITIZED = bool(os.environ.get("TSAN_OPTIONS") or os.environ.get("ASAN_OPTIONS"))
# How far a fault's time may stand from a stop that caused it: what a take's
# mapping of frames to the clock may be off by (a recorder's read comes a
# fragment after the frames it brings), and the period after the machine
# runs again before a device finds the stream short.
MARGIN_S = 0.030
# The witness wakes every millisecond: a stop it logs lasted up to this much
# longer.
STEP_MS = 1.0
# Stops closer together than this hold a thread up as one.
JOIN_S = 0.002


@dataclass
class Item:
    """Something a take showed: what, when (monotonic seconds: the moment,
    or the span, across which a stop of the machine would explain it), and
    whether it is a timing fault. A gap is explained by a stop across its
    first moment: the sound breaks off while the machine stands, once what
    was queued is played."""
    what: str
    start: float
    end: float
    timing: bool


@dataclass
class Stop:
    begin: float  # monotonic seconds
    end: float

    @property
    def ms(self):
        return 1000 * (self.end - self.begin)


def join(stops):
    """Stops (of any CPU) that overlap or nearly touch, as one."""
    runs = []
    for stop in sorted(stops, key=lambda s: s.begin):
        if runs and stop.begin <= runs[-1].end + JOIN_S:
            runs[-1].end = max(runs[-1].end, stop.end)
        else:
            runs.append(Stop(stop.begin, stop.end))
    return runs


class Witness:
    """The machine's stops as scripts/host-stops logged them in the file
    FMSCOPE_HOST_STOPS names. No witness where there is no such file, where
    it says so (the real-time class refused), or where the variable says
    "off": then nothing is excused."""

    def __init__(self, path):
        self.watching = False
        self.why = "no witness: FMSCOPE_HOST_STOPS names no log"
        self.stops = []
        if path == "off":
            self.why = "no witness: turned off"
        if not path or path == "off":
            return
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError as e:
            self.why = "no witness: %s" % e
            return
        stops = []
        for line in lines:
            if line.startswith("no witness"):
                self.why = line
                return
            if line.startswith("witness:"):
                self.watching, self.why = True, line
                continue
            fields = line.split()
            if len(fields) == 3:
                end, ms = float(fields[0]), float(fields[2])
                stops.append(Stop(end - ms / 1000, end))
        self.stops = join(stops)

    @classmethod
    def of_this_run(cls):
        return cls(os.environ.get("FMSCOPE_HOST_STOPS"))

    def across(self, start, end, longer_than_ms):
        """The longest stop across [start, end], within MARGIN_S, that may
        have lasted longer than longer_than_ms; None."""
        found = [s for s in self.stops
                 if s.ms + STEP_MS > longer_than_ms and s.begin - MARGIN_S <= end and start <= s.end + MARGIN_S]
        return max(found, key=lambda s: s.ms, default=None)

    def near(self, start, end):
        """Every stop within a second of [start, end], for failure messages."""
        return [s for s in self.stops if s.begin - 1 <= end and start <= s.end + 1]


def excuse(item, witness, slack_ms, sanitized=SANITIZED):
    """Why `item` passes (a sentence), or None when it fails."""
    if not item.timing:
        return None
    if sanitized:
        return "a sanitizer build is not held to real time"
    if not witness.watching:
        return None
    stop = witness.across(item.start, item.end, slack_ms)
    if stop is None:
        return None
    return "the machine stopped for %.1f ms at %.3f (slack %.1f ms)" % (stop.ms, stop.begin, slack_ms)


def heard(what, at, buffering_ms, timing):
    """A fault a recording heard at `at`. Silence a stop made enters the
    path behind all it holds (ring, converter, the device's buffer: the
    status file's bufferingMs) and is heard once that has played, so the
    stop may lie up to that much earlier."""
    return Item(what, at - buffering_ms / 1000, at, timing)


def layer_events(before, after, start, end):
    """The underruns and late answers the layer counted in [start, end],
    from the status file's event log, as timing faults; one item more where
    more were recorded since `before` than the log keeps."""
    items = []
    for entry in after.get("events", "").split(";"):
        fields = entry.split()
        if len(fields) == 3 and fields[0] in ("underrun", "late-answer"):
            at = float(fields[1])
            if start - 0.1 <= at <= end:
                items.append(Item("the layer was short by %s frames (%s)" % (fields[2], fields[0]), at, at, True))
    recorded = int(after.get("eventsRecorded", 0)) - int(before.get("eventsRecorded", 0))
    if recorded > KEPT_EVENTS:
        items.append(Item("%d events, more than the layer's log keeps" % recorded, start, end, True))
    return items


KEPT_EVENTS = 64


def counters_between(before, after):
    """The layer's counters over a take, for messages."""
    return "layer underruns %s -> %s (%s -> %s frames), backend underflows %s -> %s, slack %s ms" % (
        before.get("underruns"), after.get("underruns"), before.get("underrunFrames"), after.get("underrunFrames"),
        before.get("deviceUnderflows"), after.get("deviceUnderflows"), after.get("slackMs"))


def note_excused(test_id, lines):
    """Each timing fault passed: a line in the file FMSCOPE_EXCUSED_LOG names
    (the run's summary counts them), and on standard output."""
    path = os.environ.get("FMSCOPE_EXCUSED_LOG")
    for line in lines:
        text = "%s: %s\n" % (test_id, line)
        print(text, end="")
        if path:
            with open(path, "a") as f:
                f.write(text)


def verdict(items, witness, slack_ms, sanitized=SANITIZED):
    """(the items that fail, a line for each that passed as a timing fault)."""
    failed, excused = [], []
    for item in items:
        why = excuse(item, witness, slack_ms, sanitized)
        if why is None:
            failed.append(item)
        else:
            excused.append("%s at %.3f: passed, %s" % (item.what, item.start, why))
    return failed, excused


def assert_passes(test, items, status, context):
    """Fail `test` unless every item passes the rule; note each that passed
    as a timing fault."""
    witness = Witness.of_this_run()
    failed, excused = verdict(items, witness, float(status.get("slackMs") or 0))
    note_excused(test.id(), excused)
    if failed:
        lines = ["%s at %.3f: %s" % (i.what, i.start, "timing fault" if i.timing else "content fault")
                 for i in failed]
        if witness.watching:
            stops = witness.near(min(i.start for i in failed), max(i.end for i in failed))
            seen = ", ".join("%.1f ms at %.3f" % (s.ms, s.begin) for s in stops) or "none"
            lines.append("the machine's stops within a second: " + seen)
        else:
            lines.append(witness.why)
        test.fail(context + ":\n" + "\n".join(lines))
