"""Recordings of what the program plays, and the check that they hold its
tone: a carrier swept by a 1 Hz modulator repeats every modulator period, so
a recording at the right pace and without gaps matches itself one period
later, window for window; one played at another rate, or with a gap or a
skip, does not. The period is a second to within a fraction of a percent
(the modulator's phase is a float, and its steps round)."""
import array
import math
import os
import select
import subprocess
import tempfile
import time
import wave

WINDOW_S = 0.1
# A recorder joining PipeWire's graph upsets the sink it records for a
# moment: pipewire-pulse logs the recorded stream running dry at most
# recorder starts. A take begins this long after the recorder's first frames.
RECORDER_SETTLE_S = 0.5
# A sanitizer build runs several times slower: it may leave gaps in the
# stream, so there the tone need only hold in most windows.
SANITIZED = bool(os.environ.get("TSAN_OPTIONS") or os.environ.get("ASAN_OPTIONS"))


def record_pulse(env, source, rate, seconds, settled=None):
    """Interleaved 16-bit stereo from a PulseAudio source (a sink's monitor),
    `seconds` of it from RECORDER_SETTLE_S after the recorder's first frames;
    settled() is called then. The server holds up to 4 MiB for a recorder
    that is late to read, far more than a take, so a recorder the machine
    starves loses nothing."""
    parec = subprocess.Popen(["parec", "-d", source, "--format=s16le", "--rate=%d" % rate, "--channels=2", "--raw",
                              "--latency-msec=20"], env=dict(os.environ, **env), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    try:
        out = bytearray()
        fd = parec.stdout.fileno()

        def read_for(s):
            end = time.monotonic() + s
            while time.monotonic() < end:
                if select.select([fd], [], [], max(0.0, end - time.monotonic()))[0]:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        return
                    out.extend(chunk)

        # A source that never delivers gives an empty take, not a hung test.
        first_by = time.monotonic() + seconds
        while not out and parec.poll() is None and time.monotonic() < first_by:
            read_for(0.05)
        read_for(RECORDER_SETTLE_S)
        skip = int(RECORDER_SETTLE_S * rate) * 4
        if settled:
            settled()
        read_for(seconds)
    finally:
        parec.kill()
        parec.wait()
        parec.stdout.close()
    take = out[skip:skip + int(seconds * rate) * 4] if len(out) > skip else b""
    return array.array("h", bytes(take[:len(take) // 4 * 4]))


def pulse_take(env, source, rate, seconds):
    """A take of `seconds` from a PulseAudio source, for recorded_tone()."""
    return lambda settled: (record_pulse(env, source, rate, seconds, settled), rate)


def record_jack(env, ports, seconds, settled=None):
    """Interleaved 16-bit stereo from two JACK ports, and the server's rate.
    jack_rec's process thread puts what it takes into a ring that a thread
    of its own writes out; the ring holds the whole recording, so that
    thread can never fall behind and drop frames. settled() is called as it
    starts."""
    if settled:
        settled()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "take.wav")
        ring_frames = 1 << (int(seconds * 192000) - 1).bit_length()
        command = ["stdbuf", "-oL", "jack_rec", "-f", path, "-d", str(seconds), "-b", "16", "-B", str(ring_frames)]
        rec = subprocess.Popen(command + list(ports), env=dict(os.environ, **env),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            stdout, stderr = rec.communicate(timeout=seconds + 10)
        except subprocess.TimeoutExpired:
            stacks = stacks_of(rec.pid)
            rec.kill()
            stdout, stderr = rec.communicate()
            said = (stdout + stderr).decode(errors="replace")
            # Its disk thread writes the whole take and closes the file (its
            # header then gives the length) before the client's close: such a
            # take is whole, whatever held jack_rec up after it.
            frames, rate = wave_length(path)
            if rate == 0 or frames < seconds * rate:
                raise RuntimeError("jack_rec did not finish (%d frames in its file); it printed: %s\n%s"
                                   % (frames, said, stacks))
            print("jack_rec hung after its take was written; it printed: %s\n%s" % (said, stacks))
        if b"overrun" in stderr:
            raise RuntimeError("the recorder fell behind: " + stderr.decode(errors="replace"))
        try:
            with wave.open(path) as w:
                return array.array("h", w.readframes(w.getnframes())), w.getframerate()
        except (OSError, EOFError, wave.Error) as e:
            raise RuntimeError("jack_rec recorded nothing (%s): %s" % (e, stderr.decode(errors="replace")))


def stacks_of(pid):
    """Every thread's stack of a process that hangs, for its failure message."""
    try:
        return subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        return "(no stacks: %s)" % e


def wave_length(path):
    """The frames and the rate a WAV file's header gives: (0, 0) for none,
    and 0 frames until the file is closed."""
    try:
        with wave.open(path) as w:
            return w.getnframes(), w.getframerate()
    except (OSError, EOFError, wave.Error):
        return 0, 0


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


def tone_problems(samples, rate, least_seconds=1.5):
    """What keeps an interleaved stereo recording from being the tone at
    `rate`, from its first sound on; an empty list when it is. In a
    sanitizer build the tone need only hold in most windows."""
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
    if unlike and (not SANITIZED or len(unlike) > len(starts) // 2):
        problems += unlike
    return problems


# How a test server logs a stream that ran dry: PulseAudio
# (scripts/private-pulseaudio) and pipewire-pulse (scripts/private-pipewire).
RAN_DRY = ("underrun of '", ": UNDERFLOW channel:")


def server_underruns(log_path):
    """How many times a test server has logged a stream that ran dry; 0 with
    no log. ALSA's PulseAudio plugin keeps these from its clients, so the
    layer's counters cannot show them."""
    if not log_path:
        return 0
    try:
        with open(log_path, errors="replace") as f:
            return sum(any(mark in line for mark in RAN_DRY) for line in f)
    except FileNotFoundError:
        return 0


def server_starved_alone(before, after):
    """Between two readings of the layer's status (and of the server's log,
    where there is one): the server reported that it ran dry (its underflow
    or xrun through the backend, or its own log) while the layer's own
    counters show it was never late for the device. That is the server's own
    scheduling, not ours."""
    reported = (int(after["deviceUnderflows"]) - int(before["deviceUnderflows"])
                + after.get("serverUnderruns", 0) - before.get("serverUnderruns", 0))
    return reported > 0 and after["underruns"] == before["underruns"]


def note_retake(test, reason):
    """A recording taken again: one line in the file FMSCOPE_RETAKE_LOG names
    (the stability check counts them), and on standard output."""
    line = "%s: taken again: %s" % (test, reason)
    print(line)
    path = os.environ.get("FMSCOPE_RETAKE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def recorded_tone(test, record, read_status, server_log=None):
    """Record the playing program with record(settled) -> (samples, rate),
    which calls settled() just before the take's first frame, and check the
    take for the tone; the status readings around the take come from
    read_status(), and the server's own reports from its log, where it keeps
    one. A take is tried again once, and only when the server ran dry by
    itself meanwhile: a gap, skip, repeat or wrong rate the layer causes
    fails. Returns (problems, status before, status after)."""
    def reading():
        return dict(read_status(), serverUnderruns=server_underruns(server_log), clock=time.time())

    def take():
        before = []
        samples, rate = record(lambda: before.append(reading()))
        return tone_problems(samples, rate), before[0], reading()

    problems, before, after = take()
    if problems and server_starved_alone(before, after):
        note_retake(test, "the server reported running dry while the layer was on time (%s); %s"
                    % (counters_between(before, after), problems[0]))
        problems, before, after = take()
    return problems, before, after


def counters_between(before, after):
    """The layer's and the server's counts over a take, for messages, and the
    take's span in Unix time, to set beside scripts/host-stops' log."""
    return ("layer underruns %s -> %s (%s -> %s frames), backend underflows %s -> %s, server's log %s -> %s; "
            "taken %.1f-%.1f" % (
                before.get("underruns"), after.get("underruns"), before.get("underrunFrames"),
                after.get("underrunFrames"), before.get("deviceUnderflows"), after.get("deviceUnderflows"),
                before.get("serverUnderruns"), after.get("serverUnderruns"),
                before.get("clock", 0), after.get("clock", 0)))


def assert_clean_take(test, problems, before, after, what=""):
    """A take with no problems; else every problem, with the counters."""
    if problems:
        test.fail("%s%s:\n%s" % (what, counters_between(before, after), "\n".join(problems)))


def assert_layer_kept_up(test, before, after):
    """The layer never ran short of the device between two status readings
    (a sanitizer build, several times slower, may)."""
    if not SANITIZED:
        test.assertEqual(after["underruns"], before["underruns"],
                         "the layer ran short: " + counters_between(before, after))
