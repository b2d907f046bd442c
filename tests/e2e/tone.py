"""Recordings of what the program plays, and the check that they hold its
tone: a carrier swept by a 1 Hz modulator repeats every modulator period, so
a recording at the right pace and without gaps matches itself one period
later, window for window; one played at another rate, or with a gap or a
skip, does not. The period is a second to within a fraction of a percent
(the modulator's phase is a float, and its steps round)."""
import array
import math
import os
import subprocess
import tempfile
import wave

WINDOW_S = 0.1
# A sanitizer build runs several times slower: it may leave gaps in the
# stream, so there the tone need only hold in most windows.
SANITIZED = bool(os.environ.get("TSAN_OPTIONS") or os.environ.get("ASAN_OPTIONS"))


def record_pulse(env, source, rate, seconds):
    """Interleaved 16-bit stereo from a PulseAudio source (a sink's monitor)."""
    out = subprocess.run(
        ["timeout", str(seconds), "parec", "-d", source, "--format=s16le", "--rate=%d" % rate,
         "--channels=2", "--raw", "--latency-msec=20"],
        env=dict(os.environ, **env), capture_output=True).stdout
    return array.array("h", out[:len(out) // 4 * 4])


def record_jack(env, ports, seconds):
    """Interleaved 16-bit stereo from two JACK ports, and the server's rate."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "take.wav")
        subprocess.run(["jack_rec", "-f", path, "-d", str(seconds), "-b", "16", *ports],
                       env=dict(os.environ, **env), capture_output=True, timeout=seconds + 10)
        with wave.open(path) as w:
            return array.array("h", w.readframes(w.getnframes())), w.getframerate()


def _correlation(a, b):
    ab = sum(x * y for x, y in zip(a, b))
    aa = sum(x * x for x in a)
    bb = sum(y * y for y in b)
    return ab / math.sqrt(aa * bb) if aa and bb else 0.0


def _period(left, rate):
    """The lag within 1 % of a second at which the sound best matches itself:
    the median of the lags found at the start, the middle and the end of the
    recording, so that a glitch in one place does not set the period."""
    size = rate // 4
    last = len(left) - rate * 101 // 100 - size
    lags = []
    for at in (0, last // 2, last):
        piece = left[at:at + size]

        def match(lag):
            return _correlation(piece, left[at + lag:at + lag + size])

        coarse = max(range(rate * 99 // 100, rate * 101 // 100, 8), key=match)
        lags.append(max(range(coarse - 8, coarse + 9), key=match))
    return sorted(lags)[1]


def tone_problems(samples, rate, least_seconds=1.5, server_glitched=False):
    """What keeps an interleaved stereo recording from being the tone at
    `rate`, from its first sound on; an empty list when it is. When the
    server itself glitched meanwhile (the dummy JACK server's xruns), or in a
    sanitizer build, the tone need only hold in most windows."""
    left = samples[0::2]
    start = next((i for i, v in enumerate(left) if v != 0), None)
    if start is None:
        return ["nothing but silence"]
    left = left[start:]
    if len(left) < (1 + least_seconds) * rate:
        return ["only %.2f s of sound" % (len(left) / rate)]
    problems = []
    if max(left) < 5000 or min(left) > -5000:
        problems.append("too quiet: %d..%d" % (min(left), max(left)))
    period = _period(left, rate)
    width = int(rate * WINDOW_S)
    starts = range(0, len(left) - period - width, width)
    unlike = []
    for at in starts:
        c = _correlation(left[at:at + width], left[at + period:at + period + width])
        if c < 0.9:
            unlike.append("at %.1f s the sound is not what it was a second before (%.2f)" % (at / rate, c))
    lenient = SANITIZED or server_glitched
    if unlike and (not lenient or len(unlike) > len(starts) // 2):
        problems += unlike
    return problems
