"""The gate's rule and the fault finder, on recordings and witness logs made
up to show each case: what a take of the tone may hold, how each fault is
sorted, and which pass."""
import glob
import json
import os
import subprocess
import tempfile
import unittest

import faults
import gate
from tone import Take, _with_skipped_cycles, assert_plays_the_tone, reference_tone

RATE = 44100
F = faults.FRAME


class FaultFinder(unittest.TestCase):
    """Each kind of fault, cut into a stretch of the real tone."""

    @classmethod
    def setUpClass(cls):
        cls.ref = reference_tone(20 * RATE)

    def tone(self, at, frames):
        return self.ref[at * F:(at + frames) * F]

    def silence(self, frames):
        return b"\0" * frames * F

    def a_stretch_the_tone_plays_twice(self, frames):
        """Where a stretch of `frames` frames begins that the tone plays but
        once, though it plays its first 128 (two of the finder's patterns)
        elsewhere too: its carrier comes back to the same samples."""
        for at in range(RATE, 10 * RATE, 97):
            once = len(_frames_found(self.ref, self.tone(at, frames))) == 1
            if once and len(_frames_found(self.ref, self.tone(at, 128))) > 1:
                return at
        self.fail("the tone plays no stretch twice")

    def a_sample_held(self, frames):
        """Where the tone holds one frame for `frames` frames (a carrier at
        its peak)."""
        at = RATE  # a second of the tone may stand before it
        while at < 10 * RATE:
            first = self.tone(at, 1)
            if self.tone(at, frames) == first * frames and first != self.silence(1):
                return at
            at += 1
        self.fail("the tone holds no sample that long")

    def a_start_found_twice(self):
        """Where the tone plays 64 frames it plays elsewhere too (one of the
        finder's patterns), though the 64 from 32 frames on it plays but
        once."""
        for at in range(RATE, 10 * RATE, 7):
            if len(_frames_found(self.ref, self.tone(at, 64))) > 1 and \
                    len(_frames_found(self.ref, self.tone(at + 32, 64))) == 1:
                return at
        self.fail("the tone plays no 64 frames twice")

    def a_zero_sample(self):
        """Where the tone crosses zero on a sample of its own."""
        for at in range(RATE, 10 * RATE):
            if self.tone(at, 1) == self.silence(1):
                return at
        self.fail("the tone has no sample of zero")

    def test_each_fault_is_found_and_sorted(self):
        a = 3 * RATE  # where the take begins in the stream
        s = RATE      # where the fault is, in the take
        block = 551
        stretch = 172
        twice = self.a_stretch_the_tone_plays_twice(stretch)
        held = self.a_sample_held(200)
        zero = self.a_zero_sample()
        found_twice = self.a_start_found_twice()
        cases = [
            ("clean", self.tone(a, 4 * RATE), []),
            ("a delay: silence, then on where it stopped",
             self.tone(a, s) + self.silence(441) + self.tone(a + s, 3 * RATE), [faults.DELAY]),
            ("a drop: silence, then on where it would have been",
             self.tone(a, s) + self.silence(441) + self.tone(a + s + 441, 3 * RATE), [faults.DROP]),
            ("part dropped: silence, then on in between",
             self.tone(a, s) + self.silence(512) + self.tone(a + s + 256, 3 * RATE), [faults.PART_DROP]),
            ("a block lost", self.tone(a, s) + self.tone(a + s + block, 3 * RATE), [faults.LOST]),
            ("a block played twice", self.tone(a, s) + self.tone(a + s - block, 3 * RATE), [faults.REPEATED]),
            ("a block lost, and silence as long right after the one that took its place",
             self.tone(a, s) + self.tone(a + s + block, block) + self.silence(block) +
             self.tone(a + s + 2 * block, 3 * RATE), [faults.IN_PIECES]),
            ("a block lost, and silence that gives back less",
             self.tone(a, s) + self.tone(a + s + block, block) + self.silence(block - 100) +
             self.tone(a + s + 2 * block, 3 * RATE), [faults.LOST, faults.DELAY]),
            ("a block lost, and silence as long a block too late",
             self.tone(a, s) + self.tone(a + s + block, 2 * block) + self.silence(block) +
             self.tone(a + s + 3 * block, 3 * RATE), [faults.LOST, faults.DELAY]),
            ("silence, then on where it stopped for as long, then where it would have been",
             self.tone(a, s) + self.silence(1024) + self.tone(a + s, 1024) + self.tone(a + s + 2048, 3 * RATE),
             [faults.IN_PIECES]),
            ("silence, then on where it stopped for less than the silence, then a skip that leaves it behind",
             self.tone(a, s) + self.silence(1024) + self.tone(a + s, 512) + self.tone(a + s + 1024, 3 * RATE),
             [faults.IN_PIECES]),
            ("part dropped, then a few frames, then a skip within what the silence stood in for",
             self.tone(a, s) + self.silence(768) + self.tone(a + s + 256, 256) + self.tone(a + s + 768, 3 * RATE),
             [faults.IN_PIECES]),
            ("a skip, a cycle, then silence that gives back the skip with what it leaves out",
             self.tone(a, s) + self.tone(a + s + 1024, 1024) + self.silence(2048) + self.tone(a + s + 3072, 3 * RATE),
             [faults.IN_PIECES]),
            ("a delay, then a frame left out every 200 frames (a stream that runs fast)",
             self.tone(a, s) + self.silence(1024) + self.tone(a + s, 200) + self.tone(a + s + 201, 200) +
             self.tone(a + s + 402, 3 * RATE), [faults.DELAY, faults.LOST, faults.LOST]),
            ("a drop, then a few frames, then a skip beyond what the silence stood in for",
             self.tone(a, s) + self.silence(256) + self.tone(a + s + 256, 256) + self.tone(a + s + 768, 3 * RATE),
             [faults.DROP, faults.LOST]),
            ("silence, then on where it stopped for longer than the silence, then where it would have been",
             self.tone(a, s) + self.silence(512) + self.tone(a + s, 1024) + self.tone(a + s + 1536, 3 * RATE),
             [faults.DELAY, faults.LOST]),
            ("silence, then on where it stopped, then past where it would have been",
             self.tone(a, s) + self.silence(1024) + self.tone(a + s, 1024) + self.tone(a + s + 2048 + block, 3 * RATE),
             [faults.DELAY, faults.LOST]),
            ("two delays a few frames apart",
             self.tone(a, s) + self.silence(300) + self.tone(a + s, 6) + self.silence(1011) +
             self.tone(a + s + 6, 3 * RATE), [faults.DELAY, faults.DELAY]),
            ("a delay, a few frames, then a drop",
             self.tone(a, s) + self.silence(300) + self.tone(a + s, 6) + self.silence(441) +
             self.tone(a + s + 6 + 441, 3 * RATE), [faults.DELAY, faults.DROP]),
            ("silence, a few frames from elsewhere, silence",
             self.tone(a, s) + self.silence(300) + self.tone(a + s + 5000, 6) + self.silence(441) +
             self.tone(a + s, 3 * RATE), [faults.DAMAGED]),
            ("a delay where the tone holds a sample, so that it fits where it would have been for a while",
             self.tone(held - RATE, RATE) + self.silence(58) + self.tone(held, 3 * RATE), [faults.DELAY]),
            ("two delays around a stretch the tone plays in two places",
             self.tone(twice - RATE, RATE) + self.silence(329) + self.tone(twice, stretch) + self.silence(158) +
             self.tone(twice + stretch, 3 * RATE), [faults.DELAY, faults.DELAY]),
            ("silence, then more lost than it stands for",
             self.tone(a, s) + self.silence(329) + self.tone(a + s + 330, 3 * RATE), [faults.LOST]),
            ("silence, then frames again",
             self.tone(a, s) + self.silence(441) + self.tone(a + s - 200, 3 * RATE), [faults.REPEATED]),
            ("10 ms damaged", self.tone(a, s) + bytes([1, 0, 1, 0]) * 441 + self.tone(a + s + 441, 3 * RATE),
             [faults.DAMAGED]),
            ("silence at the end", self.tone(a, 3 * RATE) + self.silence(441), [faults.TRAILING_SILENCE]),
            ("the sound stops", self.tone(a, 2 * RATE) + self.silence(2 * RATE), [faults.STOPPED]),
            ("silence before the first sound is not judged", self.silence(RATE) + self.tone(a, 3 * RATE), []),
            ("a take that begins with a few frames across a zero crossing, then a delay",
             self.tone(zero - 10, 37) + self.silence(294) + self.tone(zero + 27, 3 * RATE), [faults.DELAY]),
            ("a take that begins with a few frames, then a drop",
             self.tone(a, 37) + self.silence(294) + self.tone(a + 37 + 294, 3 * RATE), [faults.DROP]),
            ("a take that begins with frames the tone plays twice, going on into a gap",
             self.tone(found_twice, 100) + self.silence(1024) + self.tone(found_twice + 100 + 512, 3 * RATE),
             [faults.PART_DROP]),
            ("a take that begins with a few frames from elsewhere",
             self.tone(a + 5000, 37) + self.silence(294) + self.tone(a + 37, 3 * RATE), [faults.DAMAGED]),
        ]
        for name, take, kinds in cases:
            with self.subTest(name):
                found = faults.find_faults(take, self.ref, RATE)
                self.assertEqual([f.kind for f in found.faults], kinds)
                self.assertEqual([f.timing for f in found.faults],
                                 [k in faults.TIMING_KINDS for k in kinds])
                both = faults.find_faults_per_channel(take, self.ref, RATE)
                self.assertEqual([f.kind for f in both.faults], [k for k in kinds for _ in faults.CHANNELS])

    def test_channels_broken_off_apart_are_each_a_timing_fault_and_must_end_in_step(self):
        import array

        def channel(frames, c):
            return array.array("h", frames)[c::2]

        def stereo(left, right):
            both = array.array("h", bytes(4 * len(left)))
            both[0::2], both[1::2] = left, right
            return both.tobytes()

        a, n = 3 * RATE, 3 * RATE
        # The left channel waits 512 frames; the right breaks off 256 frames
        # earlier and waits as long (back in step), or goes on where it
        # would have been (out of step for good).
        left = channel(self.tone(a, RATE) + self.silence(512) + self.tone(a + RATE, n), 0)
        waits = channel(self.tone(a, RATE - 256) + self.silence(512) + self.tone(a + RATE - 256, n), 1)
        drops = channel(self.tone(a, RATE - 256) + self.silence(512) + self.tone(a + RATE + 256, n), 1)
        size = min(len(left), len(waits), len(drops))
        cases = [("back in step", stereo(left[:size], waits[:size]), False),
                 ("out of step to the end", stereo(left[:size], drops[:size]), True)]
        for name, take, content in cases:
            with self.subTest(name):
                found = faults.find_faults_per_channel(take, self.ref, RATE)
                self.assertTrue(found.faults)
                self.assertEqual([f.kind for f in found.faults if not f.timing],
                                 [faults.OUT_OF_STEP] if content else [])

    def test_a_gap_is_placed_where_the_sound_breaks_off(self):
        take = self.tone(RATE, RATE) + self.silence(441) + self.tone(2 * RATE, RATE)
        [gap] = faults.find_faults(take, self.ref, RATE).faults
        # The gap may begin a frame or two early where the tone itself is 0.
        self.assertLessEqual(abs(gap.start - RATE), 2)
        self.assertEqual(gap.end, RATE + 441)

    def test_a_wrong_gain_or_rate_is_no_stretch_of_the_stream(self):
        import array
        samples = array.array("h", self.tone(RATE, 2 * RATE))
        quieter = array.array("h", (int(v * 0.99) for v in samples)).tobytes()
        # 0.5 % fast, as a stream that leaves out every 200th frame.
        frames = [self.tone(RATE, 2 * RATE)[i * F:(i + 1) * F] for i in range(2 * RATE)]
        faster = b"".join(f for i, f in enumerate(frames) if i % 200 != 199)
        for name, take in (("gain", quieter), ("rate", faster)):
            with self.subTest(name):
                found = faults.find_faults(take, self.ref, RATE)
                self.assertTrue(found.faults)
                self.assertFalse(any(f.timing for f in found.faults), [f.kind for f in found.faults])


def _frames_found(ref, pattern):
    """Each frame of `ref` at which `pattern` stands."""
    at, found = ref.find(pattern), []
    while at >= 0:
        if at % F == 0:
            found.append(at // F)
        at = ref.find(pattern, at + 1)
    return found


class KeptTakes(unittest.TestCase):
    def test_a_take_that_fails_is_kept_where_the_run_asks(self):
        ref = reference_tone(3 * RATE)
        damaged = ref[RATE * F:2 * RATE * F] + bytes([1, 0, 1, 0]) * 441 + ref[2 * RATE * F:3 * RATE * F]

        class Status:
            def read(self):
                return {"framesRendered": str(3 * RATE)}

        with tempfile.TemporaryDirectory() as d:
            os.environ["FMSCOPE_KEEP_TAKES"] = d
            try:
                with self.assertRaises(AssertionError):
                    assert_plays_the_tone(self, lambda: Take(damaged, RATE, [(0, 100.0)]), Status())
            finally:
                del os.environ["FMSCOPE_KEEP_TAKES"]
            [raw] = glob.glob(os.path.join(d, "*.raw"))
            with open(raw, "rb") as f:
                self.assertEqual(f.read(), damaged)
            with open(raw[:-len(".raw")] + ".json") as f:
                self.assertEqual(json.load(f)["marks"], [[0, 100.0]])


class TwoRecorders(unittest.TestCase):
    """Which faults are judged where two recorders took the same moments."""

    def test_a_break_both_heard_is_judged_a_timing_fault_only_if_one_reading_is(self):
        def fault(kind, channel="left", stream=5000, resumed=None):
            return faults.Fault(kind, 90, 90, channel=channel, stream=stream, resumed=resumed)
        heard_it = (1000, 9000)
        cases = [
            ("the same fault in both", faults.LOST, [fault(faults.LOST)], heard_it, [faults.LOST], 0),
            ("the same skip, read from another frame on", faults.LOST, [fault(faults.LOST, stream=4800, resumed=5312)],
             heard_it, [faults.LOST], 0),
            ("a skip ending before the first's begins", faults.LOST, [fault(faults.LOST, stream=4400, resumed=4912)],
             heard_it, [], 1),
            ("content against timing", faults.LOST, [fault(faults.IN_PIECES)], heard_it,
             [faults.IN_PIECES], 0),
            ("timing against content", faults.DROP, [fault(faults.LOST)], heard_it, [faults.DROP], 0),
            ("two kinds of content", faults.LOST, [fault(faults.DAMAGED)], heard_it, [], 1),
            ("the other channel only", faults.LOST, [fault(faults.LOST, "right")], heard_it, [], 1),
            ("nothing where the second heard the stream", faults.LOST, [], heard_it, [], 1),
            ("where the second did not hear the stream", faults.LOST, [], (6000, 9000), [faults.LOST], 0),
        ]
        for name, first, second, span, judged, alone in cases:
            with self.subTest(name):
                both, by_one = faults.seen_by_both(faults.Analysis([fault(first)], 0, 0),
                                                   faults.Analysis(second, 0, 0, span=span))
                self.assertEqual([f.kind for f in both], judged)
                self.assertEqual(len(by_one), alone)


def witness_log(*lines):
    f = tempfile.NamedTemporaryFile("w", suffix=".stops", delete=False)
    f.write("\n".join(lines) + "\n")
    f.close()
    return f.name


class Rule(unittest.TestCase):
    """Which items pass: content faults never; timing faults only beside a
    witnessed stop longer than the slack (a sanitizer build apart)."""

    def setUp(self):
        # Stops of the machine: 30 ms ending at 10.030, 3 ms ending at 20.003,
        # two 4 ms stops 1 ms apart ending at 30.009 (one 9 ms hold).
        self.log = witness_log("witness: 2 cpus, stops over 2 ms",
                               "10.0300 cpu0 30.0", "10.0301 cpu1 30.0",
                               "20.0030 cpu0 3.0",
                               "30.0040 cpu0 4.0", "30.0090 cpu1 4.0")

    def tearDown(self):
        os.unlink(self.log)

    def test_the_table(self):
        watching = gate.Witness(self.log)
        cases = [
            # (item, slack ms, witness, sanitized, passes)
            ("content fault beside a long stop", gate.Item("lost", 10.01, 10.01, False), 5, watching, False, False),
            ("content fault, sanitizer build", gate.Item("lost", 10.01, 10.01, False), 5, watching, True, False),
            ("timing fault inside a stop longer than the slack", gate.Item("gap", 10.02, 10.02, True), 20,
             watching, False, True),
            ("timing fault just after it, within the margin", gate.Item("gap", 10.055, 10.055, True), 20,
             watching, False, True),
            ("timing fault long after it", gate.Item("gap", 10.2, 10.2, True), 20, watching, False, False),
            ("timing fault before it", gate.Item("gap", 9.9, 9.9, True), 20, watching, False, False),
            ("timing fault beside a stop shorter than the slack", gate.Item("gap", 20.0, 20.0, True), 10,
             watching, False, False),
            ("a stop's own length within the witness's step", gate.Item("gap", 20.0, 20.0, True), 3.5,
             watching, False, True),
            ("stops a millisecond apart hold as one", gate.Item("gap", 30.008, 30.008, True), 8, watching,
             False, True),
            ("timing fault with no witness", gate.Item("gap", 10.02, 10.02, True), 20, gate.Witness(None),
             False, False),
            ("timing fault with the witness turned off", gate.Item("gap", 10.02, 10.02, True), 20,
             gate.Witness("off"), False, False),
            ("timing fault, sanitizer build, no stop", gate.Item("gap", 50.0, 50.0, True), 20, watching, True,
             True),
            ("a span with a stop inside", gate.Item("too many", 9.5, 10.5, True), 20, watching, False, True),
            ("heard 40 ms after the stop, through 50 ms of buffering", gate.heard("gap", 10.07, 50, True), 20,
             watching, False, True),
            ("heard 120 ms after it, through 50 ms of buffering", gate.heard("gap", 10.15, 50, True), 20,
             watching, False, False),
        ]
        for name, item, slack, witness, sanitized, passes in cases:
            with self.subTest(name):
                self.assertEqual(gate.excuse(item, witness, slack, sanitized) is not None, passes)

    def test_a_witness_refused_the_real_time_class_excuses_nothing(self):
        refused = witness_log("no witness: the real-time class is refused", "10.0300 cpu0 30.0")
        try:
            witness = gate.Witness(refused)
            self.assertFalse(witness.watching)
            self.assertIsNone(gate.excuse(gate.Item("gap", 10.02, 10.02, True), witness, 5, False))
        finally:
            os.unlink(refused)

    def test_the_verdict_fails_each_item_that_does_not_pass(self):
        items = [gate.Item("gap", 10.02, 10.02, True), gate.Item("lost", 10.02, 10.02, False),
                 gate.Item("gap", 40.0, 40.0, True)]
        failed, excused = gate.verdict(items, gate.Witness(self.log), 20, False)
        self.assertEqual([i.what for i in failed], ["lost", "gap"])
        self.assertEqual(len(excused), 1)
        self.assertIn("stopped for 30.1 ms", excused[0])


class TakeClock(unittest.TestCase):
    def test_a_frame_is_played_by_the_earliest_read_that_brings_it(self):
        # Reads of 441 frames at 10.0, 10.011 (late), 10.02, 10.03.
        take = Take(b"", RATE, [(441, 10.0), (882, 10.021), (1323, 10.02), (1764, 10.03)])
        self.assertAlmostEqual(take.time_of(441), 10.0)
        self.assertAlmostEqual(take.time_of(882), 10.02 - 441 / RATE)

    def test_a_cycle_the_servers_clock_skipped_stands_as_silence(self):
        frames = bytes(range(1, 13)) * 2  # six frames of four bytes
        cases = [
            # (frame, seconds, the server's clock) for each cycle of two frames
            ("in step", [(0, 1.0, 100), (2, 1.1, 102), (4, 1.2, 104)], frames),
            ("a cycle skipped", [(0, 1.0, 100), (2, 1.1, 104), (4, 1.2, 106)],
             frames[:8] + bytes(8) + frames[8:]),
            ("the clock read a cycle ahead, then again", [(0, 1.0, 100), (2, 1.1, 104), (4, 1.2, 104)], frames),
        ]
        for name, cycles, expected in cases:
            with self.subTest(name):
                take = _with_skipped_cycles(frames, RATE, cycles)
                self.assertEqual(take.frames, expected)
                self.assertEqual(take.marks[-1][0], 4 + (len(expected) - len(frames)) // F)

    def test_a_frame_of_a_graph_is_played_in_its_cycle(self):
        take = Take(b"", RATE, [(0, 5.0), (256, 5.1)], cycles=True)
        self.assertAlmostEqual(take.time_of(128), 5.0 + 128 / RATE)
        self.assertAlmostEqual(take.time_of(300), 5.1 + 44 / RATE)


if __name__ == "__main__":
    unittest.main()
