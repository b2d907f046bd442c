"""Recordings of what the program plays, and the check that a take holds its
tone frame for frame. The program's tone, with no key pressed, is one fixed
sequence of frames from its start (tone_reference makes it); a take of a
sink's monitor or of JACK ports must be a stretch of it, and faults.py finds
and sorts whatever else it holds. gate.py then says which faults fail the
test. Each take knows when each of its frames was played, on the monotonic
clock, so that a fault can be set beside the machine's stops and the
layer's events."""
import bisect
import json
import os
import re
import select
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field

import faults
import gate

RATE = 44100
# A recorder joining PipeWire's graph upsets the sink it records for a
# moment: pipewire-pulse logs the recorded stream running dry at most
# recorder starts. A take begins this long after the recorder's first frames.
RECORDER_SETTLE_S = 0.5
# The program rewrites its status file ten times a second; a sanitizer
# build's writer may trail by more, so its reading after a take waits this long.
STATUS_TRAIL_S = 0.3 if gate.SANITIZED else 0.15
# A take must hear this much of the stream to say anything of it.
LEAST_HEARD_S = 1.5
# Silence at a take's end longer than this is the sound stopping, not a
# moment's delay.
LONGEST_GAP_S = 1.0
HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Take:
    """Raw 16-bit stereo frames, and when they were played: `marks` holds
    (frame, monotonic seconds) pairs, either each the moment a cycle of the
    graph began with that frame (`cycles`), or each a moment by which that
    frame had been played (a read of the recorder)."""
    frames: bytes
    rate: int
    marks: list = field(default_factory=list)
    cycles: bool = False
    also: "Take" = None  # a second recording of the same moments, by another recorder

    def time_of(self, frame):
        """When `frame` was played: in its cycle, or the earliest moment the
        reads of the next half second allow. Reads further on are left out,
        so that a server's clock that jumped later does not move it."""
        if not self.marks:
            return 0.0
        if self.cycles:
            i = max(0, bisect.bisect_right(self.marks, (frame, float("inf"))) - 1)
            return self.marks[i][1] + (frame - self.marks[i][0]) / self.rate
        i = bisect.bisect_left(self.marks, (frame, float("-inf")))
        if i == len(self.marks):
            last_frame, last_t = self.marks[-1]
            return last_t + (frame - last_frame) / self.rate
        first_t = self.marks[i][1]
        best = first_t - (self.marks[i][0] - frame) / self.rate
        for f, t in self.marks[i + 1:]:
            if t > first_t + 0.5:
                break
            best = min(best, t - (f - frame) / self.rate)
        return best

    @property
    def seconds(self):
        return len(self.frames) / faults.FRAME / self.rate


def record_pulse(env, source, seconds):
    """`seconds` of 16-bit stereo at RATE from a PulseAudio source (a sink's
    monitor), from RECORDER_SETTLE_S after the recorder's first frames. The
    server holds up to 4 MiB for a recorder that is late to read, far more
    than a take, so a recorder the machine starves loses nothing."""
    parec = subprocess.Popen(["parec", "-d", source, "--format=s16le", "--rate=%d" % RATE, "--channels=2", "--raw",
                              "--latency-msec=20"], env=dict(os.environ, **env), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    wanted = int(seconds * RATE) * faults.FRAME
    out = bytearray()
    marks = []
    skip = None
    try:
        fd = parec.stdout.fileno()
        give_up = time.monotonic() + seconds + RECORDER_SETTLE_S + 10
        while time.monotonic() < give_up:
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            chunk = os.read(fd, 65536)
            now = time.monotonic()
            if not chunk:
                break
            if skip is None:
                skip = now + RECORDER_SETTLE_S
            if now < skip:
                continue
            out.extend(chunk)
            marks.append((len(out) // faults.FRAME, now))
            if len(out) >= wanted:
                break
    finally:
        parec.kill()
        parec.wait()
        parec.stdout.close()
    return Take(bytes(out[:wanted // faults.FRAME * faults.FRAME]), RATE, marks)


def record_jack(env, ports, seconds, wrapper=()):
    """`seconds` of two JACK ports, at the server's rate (jack_record), run
    through `wrapper` (pw-jack for PipeWire's JACK)."""
    recorder = os.environ.get("FMSCOPE_JACK_RECORD", "jack_record")
    with tempfile.TemporaryDirectory() as d:
        prefix = os.path.join(d, "take")
        done = subprocess.run([*wrapper, recorder, str(seconds), prefix, *ports], env=dict(os.environ, **env),
                              capture_output=True, text=True, timeout=seconds + 20)
        if done.returncode != 0:
            raise RuntimeError("jack_record failed (%d): %s" % (done.returncode, done.stderr))
        with open(prefix + ".raw", "rb") as f:
            frames = f.read()
        with open(prefix + ".times") as f:
            rate = int(f.readline())
            cycles = [(int(a), float(b), int(c)) for a, b, c in (line.split() for line in f)]
    return _with_skipped_cycles(frames, rate, cycles)


def _with_skipped_cycles(frames, rate, cycles):
    """The take as the server's clock ran: a cycle the clock skipped (a
    graph that let the time of a cycle go when the machine stopped, as
    PipeWire's does) stands in it as the silence it was at the sink. A
    clock read a cycle ahead and then again (a recorder late for its
    cycle, which then runs twice in a row) skipped nothing."""
    out = bytearray()
    marks = []
    last = 0
    for i, (frame, when, clock) in enumerate(cycles):
        if i > 0:
            expected = cycles[i - 1][2] + (frame - cycles[i - 1][0])
            read_ahead = i + 1 < len(cycles) and cycles[i + 1][2] == clock
            if clock > expected and not read_ahead:
                out.extend(frames[last * faults.FRAME:frame * faults.FRAME])
                out.extend(bytes((clock - expected) * faults.FRAME))
                last = frame
        marks.append((frame + (len(out) // faults.FRAME - last), when))
    out.extend(frames[last * faults.FRAME:])
    return Take(bytes(out), rate, marks, cycles=True)


def record_pipewire(env, sink, seconds):
    """`seconds` of PipeWire's sink `sink` through two recorders at once, its
    monitor through pipewire-pulse (parec) and its monitor ports through
    PipeWire's JACK (jack_record): when the machine stops, PipeWire's graph
    may skip a recorder a cycle, and the two seldom skip the same one."""
    ports = jack_ports_of(env, sink)
    takes = {}

    def record():
        try:
            takes["jack"] = record_jack(env, ports, seconds + RECORDER_SETTLE_S, ["pw-jack"])
        except Exception as e:  # raised again below, in the test's own thread
            takes["error"] = e
    jack = threading.Thread(target=record)
    jack.start()
    try:
        take = record_pulse(env, sink + ".monitor", seconds)
    finally:
        jack.join()
    if "error" in takes:
        raise takes["error"]
    take.also = takes["jack"]
    return take


def jack_ports_of(env, sink):
    """The monitor ports of PipeWire's sink `sink` as its JACK names them:
    after the sink's description, not its name."""
    listing = subprocess.run(["pactl", "list", "sinks"], env=dict(os.environ, **env), capture_output=True,
                             text=True, check=True).stdout
    for block in listing.split("\n\n"):
        name = re.search(r"^\s*Name: (.*)$", block, re.M)
        description = re.search(r"^\s*Description: (.*)$", block, re.M)
        if name and description and name.group(1) == sink:
            return [description.group(1) + ":monitor_FL", description.group(1) + ":monitor_FR"]
    raise RuntimeError("no sink " + sink)


_reference = b""


def reference_tone(frames):
    """The program's tone from its start, at least `frames` frames."""
    global _reference
    if len(_reference) < frames * faults.FRAME:
        tool = os.environ.get("FMSCOPE_TONE_REFERENCE", "tone_reference")
        _reference = subprocess.run([tool, str(frames + 10 * RATE)], capture_output=True, check=True).stdout
    return _reference


def _placed(analysis, take):
    """The analysis of `take`, each fault with the moment it was heard."""
    for f in analysis.faults:
        f.at = take.time_of(f.start)
    return analysis


def assert_plays_the_tone(test, record, status, what=""):
    """Record the playing program with record() -> Take and fail `test` as
    the gate says: every fault of the take against the program's tone, and
    every underrun the layer counted meanwhile, each at its time."""
    before = status.read()
    take = record()
    time.sleep(STATUS_TRAIL_S)
    after = status.read()
    reference = reference_tone(int(after.get("framesRendered", 0)) + RATE)
    gives_up = int(LONGEST_GAP_S * take.rate)
    analysis = _placed(faults.find_faults_per_channel(take.frames, reference, gives_up), take)
    found = analysis.faults
    if take.also:
        found, alone = faults.seen_by_both(
            analysis, _placed(faults.find_faults_per_channel(take.also.frames, reference, gives_up), take.also))
        for f in alone:
            print("%s: one recorder alone: %s" % (test.id(), f.describe(take.rate)))
    span = (take.time_of(0), take.time_of(len(take.frames) // faults.FRAME))
    buffering_ms = float(after.get("bufferingMs") or 0)
    items = [gate.heard(f.describe(take.rate), f.at, buffering_ms, f.timing) for f in found]
    items += gate.layer_events(before, after, *span)
    heard_s = analysis.matched / take.rate
    if heard_s < LEAST_HEARD_S:
        items.append(gate.Item("only %.2f s of the %.1f s take is the stream" % (heard_s, take.seconds),
                               span[0], span[1], False))
    try:
        gate.assert_passes(test, items, after, "%stake %.2f-%.2f (monotonic s); " % (what, span[0], span[1]) +
                           gate.counters_between(before, after))
    except AssertionError:
        _keep(test, take, before, after)
        raise


def _keep(test, take, before, after):
    """A failed take, for a person to study: in the folder FMSCOPE_KEEP_TAKES
    names, its frames (NAME.raw, and NAME.also.raw from a second recorder)
    and NAME.json: when they were played, and the layer's status before and
    after."""
    folder = os.environ.get("FMSCOPE_KEEP_TAKES")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    fd, raw = tempfile.mkstemp(prefix=test.id() + "-", suffix=".raw", dir=folder)
    stem = raw[:-len(".raw")]
    with os.fdopen(fd, "wb") as f:
        f.write(take.frames)
    about = {"rate": take.rate, "marks": take.marks, "cycles": take.cycles, "before": before, "after": after}
    if take.also:
        with open(stem + ".also.raw", "wb") as f:
            f.write(take.also.frames)
        about["also"] = {"rate": take.also.rate, "marks": take.also.marks, "cycles": take.also.cycles}
    with open(stem + ".json", "w") as f:
        json.dump(about, f)
    print("%s: take kept in %s" % (test.id(), raw))
