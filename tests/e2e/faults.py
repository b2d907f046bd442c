"""What a recording of a stream holds against the stream itself: the
stretches in which it plays the stream frame for frame, and every fault
between them, each sorted as a timing fault or a content fault.

A timing fault is silence after which the stream goes on either exactly
where it stopped (a delay: the device waited), or exactly where it would have
been had it kept playing (a drop: a server that throws away what came late,
as PulseAudio does after its own underflow), or in between (a graph that
waited for some of its late cycles and threw the others away, as PipeWire
does): never ahead of where it would have been, never behind where it
stopped. Nothing of the stream is repeated or changed, and nothing is lost
but what silence stands in for. A content fault is anything else: frames
lost with no silence in their place, frames played twice, frames that are
not the stream's (damaged, a wrong gain), a wrong rate (no stretch matches at
all), or sound that stops for good.

Recordings and the reference are raw 16-bit stereo frames (bytes, four a
frame), compared bit for bit: every path the tests record plays the stream
at its own rate, so nothing changes a sample on the way.
"""
from dataclasses import dataclass

FRAME = 4
# Frames that place a stretch of the recording in the reference: longer
# where the reference holds the same frames in more than one place (a
# carrier standing still).
PATTERN_FRAMES = 64
LONGEST_PATTERN_FRAMES = 8192
CHUNK_FRAMES = 4096

DELAY, DROP, PART_DROP, TRAILING_SILENCE = "delay", "drop", "partly dropped", "silence at the end"
LOST, REPEATED, DAMAGED, STOPPED, NOT_THE_STREAM = (
    "frames lost", "frames repeated", "frames damaged", "the sound stopped", "not the stream")
TIMING_KINDS = (DELAY, DROP, PART_DROP, TRAILING_SILENCE)


@dataclass
class Fault:
    kind: str
    start: int  # the fault's first frame, in the recording
    end: int    # the frame after it
    detail: str = ""

    @property
    def timing(self):
        return self.kind in TIMING_KINDS

    def describe(self, rate):
        what = "%s, %d frames (%.1f ms) at %.3f s of the take" % (
            self.kind, self.end - self.start, 1000.0 * (self.end - self.start) / rate, self.start / rate)
        return what + ("; " + self.detail if self.detail else "")


@dataclass
class Analysis:
    faults: list      # Fault, in the order of the recording
    first_sound: int  # the recording's first frame of the stream; None when it holds none
    matched: int      # frames that play the stream frame for frame


def _same(rec, i, ref, j, n):
    """Whether n frames of the recording from i are the reference's from j."""
    if j < 0 or (j + n) * FRAME > len(ref) or (i + n) * FRAME > len(rec):
        return False
    return rec[i * FRAME:(i + n) * FRAME] == ref[j * FRAME:(j + n) * FRAME]


def _first_difference(rec, i, ref, j, n):
    """The first of n frames from i (against j) that differs, given one does."""
    lo, hi = 0, n  # the first lo frames are the same, the first hi are not
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if _same(rec, i, ref, j, mid):
            lo = mid
        else:
            hi = mid
    return i + lo


def _silent(rec, i):
    return rec[i * FRAME:(i + 1) * FRAME] == b"\0" * FRAME


def _place(rec, i, ref, frames):
    """Where the stretch of the recording from frame i stands in the
    reference, as an offset (reference frame - recording frame): the one
    place its first frames stand, longer ones where shorter ones stand in
    several; None when they stand nowhere, or the recording ends first."""
    n = PATTERN_FRAMES
    while n <= LONGEST_PATTERN_FRAMES and i + n <= frames:
        pattern = rec[i * FRAME:(i + n) * FRAME]
        found = []
        at = ref.find(pattern)
        while at >= 0 and len(found) < 2:
            if at % FRAME == 0:
                found.append(at // FRAME)
            at = ref.find(pattern, at + 1)
        if not found:
            return None
        if len(found) == 1:
            return found[0] - i
        n *= 2
    return None


def _skip_silence(rec, i, frames):
    while i < frames and _silent(rec, i):
        i += 1
    return i


def find_faults(rec, ref, gives_up_after_frames):
    """The faults of recording `rec` against reference `ref` (both raw
    frames), from the recording's first sound on: silence before it is the
    stream not yet heard. Silence that lasts to the end of the take is a
    timing fault when shorter than gives_up_after_frames, else the sound
    stopped."""
    frames = len(rec) // FRAME
    faults = []
    i = _skip_silence(rec, 0, frames)
    offset = None
    # The first stretch that stands in the reference; what comes before it
    # past the first sound is not the stream.
    start = i
    while i < frames and offset is None:
        offset = _place(rec, i, ref, frames)
        if offset is None:
            i = _skip_silence(rec, i + PATTERN_FRAMES // 2, frames)
    if offset is None:
        if start < frames:
            faults.append(Fault(NOT_THE_STREAM, start, frames, "no stretch of it is the stream's"))
        return Analysis(faults, None, 0)
    if i > start:
        faults.append(Fault(DAMAGED, start, i, "before the first stretch that is the stream's"))
    first_sound = start
    matched = 0
    while i < frames:
        n = min(CHUNK_FRAMES, frames - i)
        if _same(rec, i, ref, i + offset, n):
            matched += n
            i += n
            continue
        m = _first_difference(rec, i, ref, i + offset, n)
        matched += m - i
        if not _silent(rec, m):
            i, offset = _after_a_jump(rec, ref, frames, m, offset, faults)
            continue
        # Silence: the run of silent frames around m (the ones before m
        # matched the stream's own silent frames, or began the gap).
        z0 = m
        while z0 > 0 and _silent(rec, z0 - 1):
            z0 -= 1
        z1 = _skip_silence(rec, m, frames)
        if z1 >= frames:
            kind = TRAILING_SILENCE if frames - m < gives_up_after_frames else STOPPED
            faults.append(Fault(kind, m, frames))
            break
        resumed = _resumes(rec, ref, frames, offset, z0, m, z1)
        if resumed is not None:
            kind, offset = resumed
            faults.append(Fault(kind, m, z1, _gap_detail(kind, z1 - m, offset)))
            i = z1
            continue
        i, offset = _after_a_jump(rec, ref, frames, m, offset, faults, silent_to=z1)
    return Analysis(faults, first_sound, matched)


def _resumes(rec, ref, frames, offset, z0, m, z1):
    """After silence [m, z1) (silent since z0), whether the stream goes on
    no further on than where it would have been and no further back than
    where it stopped (the gap began somewhere in [z0, m]): (kind, new
    offset), or None."""
    n = min(PATTERN_FRAMES, frames - z1)
    if _same(rec, z1, ref, z1 + offset, n):
        return DROP, offset
    placed = _place(rec, z1, ref, frames)
    if placed is None or not _same(rec, z1, ref, z1 + placed, n):
        return None
    back = offset - placed  # how much further back than a drop
    if z1 - m <= back <= z1 - z0:
        return DELAY, placed
    if 0 < back < z1 - m:
        return PART_DROP, placed
    return None


def _gap_detail(kind, frames, offset):
    return {DROP: "the stream went on where it would have been", DELAY: "the stream went on where it stopped",
            PART_DROP: "the stream went on between where it stopped and where it would have been"}[kind]


def _after_a_jump(rec, ref, frames, m, offset, faults, silent_to=None):
    """At frame m the recording leaves the stream other than by a timing
    fault (silent until silent_to, if given): find where it is the stream's
    again, note the fault, and return (the frame to go on from, its offset)."""
    resume = silent_to if silent_to is not None else m
    i = resume
    while i < frames:
        placed = _place(rec, i, ref, frames)
        if placed is not None:
            jump = placed - offset
            if i == resume and silent_to is None:
                kind = LOST if jump > 0 else REPEATED
                detail = "the stream %s %d frames" % ("skips" if jump > 0 else "goes back", abs(jump))
            elif i == resume:
                # Past where it would have been, or behind where it stopped.
                kind = LOST if jump > 0 else REPEATED
                detail = "silence, then the stream goes on %d frames past where it stopped" % (silent_to - m + jump)
            else:
                kind = DAMAGED
                detail = "then the stream goes on %s" % ("in place" if jump == 0 else "%+d frames off" % jump)
            faults.append(Fault(kind, m, i, detail))
            return i, placed
        i = _skip_silence(rec, i + PATTERN_FRAMES // 2, frames)
    faults.append(Fault(DAMAGED, m, frames, "to the end of the take"))
    return frames, offset
