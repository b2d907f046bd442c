"""What a recording of a stream holds against the stream itself: the
stretches in which it plays the stream sample for sample, and every fault
between them, each sorted as a timing fault or a content fault.

A timing fault is silence after which the stream goes on either exactly
where it stopped (a delay: the device waited), or exactly where it would have
been had it kept playing (a drop: a server that throws away what came late,
as PulseAudio does after its own underflow), or in between (a graph that
waited for some of its late cycles and threw the others away, as PipeWire
does): never ahead of where it would have been, never behind where it
stopped. A drop may also come in pieces, its silence and its skips a few
frames apart, as PipeWire's graph catching up after the machine stopped
makes them: it may overwrite a client's late cycle with its next one and
give silence a cycle later, or play some late cycles and overwrite the
next, on each port its own way. The pieces make one timing fault where,
taken together, they skip no further than their silence stood in for (the
stream goes on where it would have been, or behind it), no more of the
stream plays between two of them than is still owed (silence a skip has
not yet made up, or a skip silence has not), and each later skip catches
up at least what played since the piece before it. Nothing of the stream
is repeated or changed, and nothing is lost but what silence stands in
for. A content fault is anything else: frames lost with no silence in
their place, frames played twice, samples that are not the stream's
(damaged, a wrong gain), a wrong rate (no stretch matches at all),
channels out of step, or sound that stops for good.

Each channel is followed on its own: a graph that carries the channels on
ports of their own (PipeWire) may break them off a cycle apart when the
machine stops, and each must then go on as a timing fault says, and both
end the take in step. Recordings and the reference are raw 16-bit stereo
frames (bytes, four a frame), compared bit for bit: every path the tests
record plays the stream at its own rate, so nothing changes a sample on the
way.
"""
import array
from dataclasses import dataclass

FRAME = 4
SAMPLE = 2
# Frames that place a stretch of the recording in the reference: longer
# where the reference holds the same samples in more than one place (a
# carrier standing still).
PATTERN_FRAMES = 64
LONGEST_PATTERN_FRAMES = 8192
CHUNK_FRAMES = 4096

DELAY, DROP, PART_DROP, IN_PIECES, TRAILING_SILENCE = (
    "delay", "drop", "partly dropped", "drop in pieces", "silence at the end")
LOST, REPEATED, DAMAGED, STOPPED, NOT_THE_STREAM, OUT_OF_STEP = (
    "frames lost", "frames repeated", "frames damaged", "the sound stopped", "not the stream",
    "channels out of step")
TIMING_KINDS = (DELAY, DROP, PART_DROP, IN_PIECES, TRAILING_SILENCE)
# The faults a drop in pieces is made of.
_PIECES = (DELAY, DROP, PART_DROP, LOST)
CHANNELS = ("left", "right")


@dataclass
class Fault:
    kind: str
    start: int  # the fault's first frame, in the recording
    end: int    # the frame after it
    detail: str = ""
    channel: str = ""
    stream: int = None  # the frame of the stream at which it begins (the reference's)
    resumed: int = None  # the frame of the stream at which the recording goes on after it
    at: float = None    # when it was heard (monotonic seconds), once its take places it

    @property
    def timing(self):
        return self.kind in TIMING_KINDS

    def describe(self, rate):
        what = "%s%s, %d frames (%.1f ms) at %.3f s of the take" % (
            self.channel + " channel: " if self.channel else "", self.kind, self.end - self.start,
            1000.0 * (self.end - self.start) / rate, self.start / rate)
        return what + ("; " + self.detail if self.detail else "")


@dataclass
class Analysis:
    faults: list      # Fault, in the order of the recording
    first_sound: int  # the recording's first frame of the stream; None when it holds none
    matched: int      # frames that play the stream sample for sample
    offset: int = None  # where the take's last stretch stands in the reference (reference - recording)
    span: tuple = None  # the first and last frames of the stream the take heard


class _Track:
    """One sequence of units (a frame, or one channel's sample) against its
    reference."""

    def __init__(self, rec, ref, width):
        self.rec, self.ref, self.width = rec, ref, width
        self.frames = len(rec) // width
        self.zero = b"\0" * width

    def same(self, i, j, n):
        """Whether n units of the recording from i are the reference's from j."""
        w = self.width
        if j < 0 or (j + n) * w > len(self.ref) or (i + n) * w > len(self.rec):
            return False
        return self.rec[i * w:(i + n) * w] == self.ref[j * w:(j + n) * w]

    def first_difference(self, i, j, n):
        """The first of n units from i (against j) that differs, given one does."""
        lo, hi = 0, n  # the first lo units are the same, the first hi are not
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.same(i, j, mid):
                lo = mid
            else:
                hi = mid
        return i + lo

    def silent(self, i):
        return self.rec[i * self.width:(i + 1) * self.width] == self.zero

    def skip_silence(self, i):
        while i < self.frames and self.silent(i):
            i += 1
        return i

    def place(self, i):
        """Where the stretch from unit i stands in the reference, as an
        offset (reference unit - recording unit): the one place its first
        units stand, longer ones where shorter ones stand in several; None
        when they stand nowhere, or the recording ends first."""
        w = self.width
        n = PATTERN_FRAMES
        while n <= LONGEST_PATTERN_FRAMES and i + n <= self.frames:
            pattern = self.rec[i * w:(i + n) * w]
            found = []
            at = self.ref.find(pattern)
            while at >= 0 and len(found) < 2:
                if at % w == 0:
                    found.append(at // w)
                at = self.ref.find(pattern, at + 1)
            if not found:
                return None
            if len(found) == 1:
                return found[0] - i
            n *= 2
        return None


def find_faults(rec, ref, gives_up_after_frames, width=FRAME):
    """The faults of recording `rec` against reference `ref` (both raw units
    of `width` bytes), from the recording's first sound on: silence before
    it is the stream not yet heard. Silence that lasts to the end of the take
    is a timing fault when shorter than gives_up_after_frames, else the sound
    stopped."""
    t = _Track(rec, ref, width)
    faults = []
    i = t.skip_silence(0)
    offset = None
    # The first stretch that stands in the reference; what comes before it
    # past the first sound is not the stream.
    start = i
    while i < t.frames and offset is None:
        offset = t.place(i)
        if offset is None:
            i = t.skip_silence(i + PATTERN_FRAMES // 2)
    if offset is None:
        if start < t.frames:
            faults.append(Fault(NOT_THE_STREAM, start, t.frames, "no stretch of it is the stream's"))
        return Analysis(faults, None, 0)
    if i > start:
        head = _head_place(t, start, i, offset)
        if head is None:
            faults.append(Fault(DAMAGED, start, i, "before the first stretch that is the stream's"))
        else:
            i, offset = start, head
    first_sound = start
    first_heard = i + offset
    matched = 0
    while i < t.frames:
        n = min(CHUNK_FRAMES, t.frames - i)
        if t.same(i, i + offset, n):
            matched += n
            i += n
            continue
        m = t.first_difference(i, i + offset, n)
        matched += m - i
        at_stream = m + offset
        if not t.silent(m):
            i, offset = _after_a_jump(t, m, offset, faults)
            faults[-1].stream, faults[-1].resumed = at_stream, i + offset
            continue
        # Silence: the run of silent units around m (the ones before m
        # matched the stream's own silent samples, or began the gap).
        z0 = m
        while z0 > 0 and t.silent(z0 - 1):
            z0 -= 1
        z1 = t.skip_silence(m)
        if z1 >= t.frames:
            kind = TRAILING_SILENCE if t.frames - m < gives_up_after_frames else STOPPED
            faults.append(Fault(kind, m, t.frames, stream=at_stream))
            break
        resumed = _resumes(t, offset, z0, m, z1)
        if resumed is not None:
            kind, offset = resumed
            faults.append(Fault(kind, m, z1, _GAP_DETAIL[kind], stream=at_stream, resumed=z1 + offset))
            i = z1
            continue
        i, offset = _after_a_jump(t, m, offset, faults, silent_to=z1)
        faults[-1].stream, faults[-1].resumed = at_stream, i + offset
    return Analysis(_drops_in_pieces(faults), first_sound, matched, offset, (first_heard, t.frames + offset))


def find_faults_per_channel(rec, ref, gives_up_after_frames):
    """find_faults for each channel of 16-bit stereo frames on its own, the
    faults of both in the recording's order, and a content fault where the
    channels end the take out of step."""
    found = []
    for c, name in enumerate(CHANNELS):
        one = find_faults(_channel(rec, c), _channel(ref, c), gives_up_after_frames, SAMPLE)
        for f in one.faults:
            f.channel = name
        found.append(one)
    left, right = found
    faults = sorted(left.faults + right.faults, key=lambda f: f.start)
    if left.offset is not None and right.offset is not None and left.offset != right.offset:
        faults.append(Fault(OUT_OF_STEP, len(rec) // FRAME, len(rec) // FRAME,
                            "the right channel ends the take %+d frames from the left" % (right.offset - left.offset)))
    firsts = [a.first_sound for a in found if a.first_sound is not None]
    spans = [a.span for a in found if a.span]
    span = (max(s[0] for s in spans), min(s[1] for s in spans)) if spans else None
    return Analysis(faults, min(firsts) if firsts else None, min(a.matched for a in found), left.offset, span)


def seen_by_both(first, second):
    """The faults of the first of two recordings of the same moments that the
    second heard too, and the others, which one recorder alone made (a
    recorder in a graph that skipped it a cycle). Where the second shows
    another kind of fault at the same place in the stream (the channel, and
    frames of the stream the two stand across in common) and one of the two
    readings is a timing fault, that one is judged: the two recorders saw
    the sink break there, and a timing fault must still stand beside a stop.
    One where the second heard nothing is judged as the first saw it."""
    both, alone = [], []
    for f in first.faults:
        heard = second.span and f.stream is not None and second.span[0] <= f.stream < second.span[1]
        there = [g for g in second.faults if g.channel == f.channel and _stand_together(f, g)]
        timing = [g for g in [f] + there if g.timing]
        if not heard or any(g.kind == f.kind for g in there):
            both.append(f)
        elif there and timing:
            both.append(timing[0])
        else:
            alone.append(f)
    return both, alone


def _stand_together(f, g):
    """Whether two faults stand across frames of the stream in common: from
    where each begins to where its recording goes on."""
    if f.stream is None or g.stream is None:
        return False
    f_to = f.stream if f.resumed is None else max(f.stream, f.resumed)
    g_to = g.stream if g.resumed is None else max(g.stream, g.resumed)
    return g.stream <= f_to and f.stream <= g_to


_split = []  # the last frames split, held so that its id stays its own: (frames, channels)


def _channel(frames, c):
    """The samples of channel c of 16-bit stereo frames, as bytes; the
    reference's are split once for all takes."""
    for held, channels in _split:
        if held is frames:
            return channels[c]
    samples = array.array("h", frames[:len(frames) // FRAME * FRAME])
    channels = (samples[0::2].tobytes(), samples[1::2].tobytes())
    _split[:] = _split[-1:] + [(frames, channels)]
    return channels[c]


def _resumes(t, offset, z0, m, z1):
    """After silence [m, z1) (silent since z0), whether the stream goes on
    no further on than where it would have been and no further back than
    where it stopped (the gap began somewhere in [z0, m]): (kind, new
    offset), or None. Where the tone holds a sample for many frames, the
    stream fits at more than one of those places; the one that fits longest
    is where it went on."""
    n = min(PATTERN_FRAMES, t.frames - z1)
    fits = [(kind, o) for kind, o in _allowed_places(offset, z0, m, z1) if t.same(z1, z1 + o, n)]
    if fits:
        return max(fits, key=lambda fit: _fits_for(t, z1, fit[1]))
    placed = t.place(z1)
    if placed is None or not t.same(z1, z1 + placed, n):
        return _fragment_resumes(t, offset, z0, m, z1)
    back = offset - placed  # how much further back than a drop
    if 0 < back < z1 - m:
        return PART_DROP, placed
    return None


def _allowed_places(offset, z0, m, z1):
    """The offsets a timing fault allows after silence [m, z1) (silent
    since z0): where the stream would have been (a drop), and where it
    stopped, for each frame the gap may have begun on (a delay)."""
    return [(DROP, offset)] + [(DELAY, offset - (z1 - stopped)) for stopped in range(m, z0 - 1, -1)]


def _head_place(t, start, i, offset):
    """Where a take's first sound [start, i), too short to place by itself
    (or found in more than one place), before the first stretch placed (at
    `offset`) and any silence up to it, stands in the reference: at one of
    the places a timing fault allows before that stretch (from where the
    stream would have been to where it stopped), as an offset; None when it
    is not the stream there. The sound may hold the stream's own silent
    samples (a zero crossing)."""
    z = i  # where the silence before the stretch begins, if any
    while z > start and t.silent(z - 1):
        z -= 1
    for o in range(offset, offset + (i - z) + 1):
        if t.same(start, start + o, z - start):
            return o
    return None


def _fits_for(t, i, offset):
    """How many units from i are the stream's at `offset`, up to the longest
    pattern."""
    n = min(LONGEST_PATTERN_FRAMES, t.frames - i)
    return n if t.same(i, i + offset, n) else t.first_difference(i, i + offset, n) - i


def _fragment_resumes(t, offset, z0, m, z1):
    """After silence [m, z1), a stretch too short to place before the next
    silence (a device that got a few frames between two gaps): whether it is
    the stream going on where it would have been or where it stopped, tried
    at those places alone: (kind, new offset), or None."""
    z2 = z1
    ends = min(t.frames, z1 + PATTERN_FRAMES)
    while z2 < ends and not t.silent(z2):
        z2 += 1
    n = z2 - z1
    if z2 == ends:
        return None
    for kind, o in _allowed_places(offset, z0, m, z1):
        if t.same(z1, z1 + o, n):
            return kind, o
    return None


def _drops_in_pieces(faults):
    """`faults` with each run of gaps and skips a drop in pieces is made of
    taken together as one: skips that leave out no more than the run's
    silence stood in for (the stream ends it where it would have been, or
    behind), no more of the stream played between two pieces than the run
    still owes (silence a skip has not yet made up, or a skip silence has
    not), and each skip after the first piece catching up at least what
    played since the piece before it (not a stream that runs fast)."""
    out = []
    i = 0
    while i < len(faults):
        run, silence, lost = _run_of_pieces(faults, i)
        if len(run) > 1 and any(f.kind == LOST for f in run) and lost <= silence:
            first, last = run[0], run[-1]
            out.append(Fault(IN_PIECES, first.start, last.end, _IN_PIECES_DETAIL % (silence, lost, len(run)),
                             stream=first.stream, resumed=last.resumed))
            i += len(run)
        else:
            out.append(faults[i])
            i += 1
    return out


def _run_of_pieces(faults, i):
    """The faults from i that may make one drop in pieces, and their silence
    and the frames of the stream they left out, in all."""
    silence = lost = 0
    run = []
    for f in faults[i:]:
        if f.kind not in _PIECES:
            break
        before, after = f.stream - f.start, f.resumed - f.end
        # A delay's silence may have begun on the stream's own silent
        # samples before the fault was found.
        quiet = max(f.end - f.start, before - after)
        if run:
            played = f.end - quiet - run[-1].end
            if played > abs(silence - lost) or (f.kind == LOST and after - before < played):
                break
        silence += quiet
        lost += quiet + after - before
        run.append(f)
    return run, silence, lost


_GAP_DETAIL = {DROP: "the stream went on where it would have been", DELAY: "the stream went on where it stopped",
               PART_DROP: "the stream went on between where it stopped and where it would have been"}
_IN_PIECES_DETAIL = ("%d frames of silence and %d of the stream left out, in %d pieces: the stream went on no "
                     "further than where it would have been")


def _after_a_jump(t, m, offset, faults, silent_to=None):
    """At unit m the recording leaves the stream other than by a timing
    fault (silent until silent_to, if given): find where it is the stream's
    again, note the fault, and return (the unit to go on from, its offset)."""
    resume = silent_to if silent_to is not None else m
    i = resume
    while i < t.frames:
        placed = t.place(i)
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
        i = t.skip_silence(i + PATTERN_FRAMES // 2)
    faults.append(Fault(DAMAGED, m, t.frames, "to the end of the take"))
    return t.frames, offset
