"""The program on the sound servers people run: PipeWire natively and through
its ALSA and JACK faces, and servers that die and come
back under the program, which must take the tone back to them by itself."""
import time
import unittest

from faults import FRAME
from fmscope_session import Session, start_playing
from layer_status import StatusFile, playing_to_device
from servers import OnPrivatePipeWire, PrivateJack, PrivatePipeWire, PrivatePulse
from tone import assert_plays_the_tone, record_jack, record_pipewire, record_pulse

RESUME_S = 3.0
# From a take's last frame to the recorder's exit; a clock that parts from the
# monotonic one by more shows.
ENDS_WITHIN_S = 0.2


class RecordersClock(unittest.TestCase):
    """A take's moments are on the monotonic clock, the one the witness and
    the layer's event log keep, whatever clock the server keeps itself
    (JACK2's is the raw one, which parts from it the longer a machine is up)."""

    def test_each_take_lies_between_the_moments_around_its_recording(self):
        recorders = [
            ("JACK", lambda: record_jack({}, ["system:capture_1", "system:capture_2"], 1)),
            ("PulseAudio", lambda: record_pulse({}, "fmscope_test.monitor", 1)),
        ]
        for name, record in recorders:
            with self.subTest(name):
                before = time.monotonic()
                take = record()
                after = time.monotonic()
                first, last = take.time_of(0), take.time_of(len(take.frames) // FRAME)
                self.assertLessEqual(before, first)
                self.assertLess(first, last)
                self.assertLessEqual(last, after)
                # The take ends as the recorder stops: what comes after is
                # the recorder writing it out and exiting.
                self.assertLess(after - last, ENDS_WITHIN_S)


class PipeWireFaces(OnPrivatePipeWire):
    """Each of the program's outputs plays the tone into PipeWire's sink."""

    def _plays_the_tone(self, output_key, command=(), backend=None):
        with StatusFile() as status, Session(env=status.env(self.server.env), command=command) as s:
            start_playing(s, output_key)
            time.sleep(2.0)  # past the server's own start of a new stream
            self.assertIsNotNone(status.wait(playing_to_device, 5))
            if backend:
                self.assertEqual(status.read()["backend"], backend)
            assert_plays_the_tone(self, lambda: record_pipewire(self.server.env, self.server.SINK, 4), status)
            s.type("9")
            s.expect(r"Freq2\[2\.000000\]\n$")

    def test_direct_sound_output_natively(self):
        self._plays_the_tone("1", backend="pipewire")

    def test_alsa_default_device(self):
        self._plays_the_tone("2")

    def test_jack_output_through_pw_jack(self):
        self._plays_the_tone("3", command=["pw-jack"])


class ServerRestarts(unittest.TestCase):
    """A server killed under the playing program and started again under the
    same name: the program plays on silently meanwhile, and the tone comes
    back on the new server by itself."""

    def _comes_back(self, server, output_key, record, backend=None):
        try:
            # libpipewire asked to log everything: a lost server must print
            # nothing all the same.
            with StatusFile() as status, Session(env=status.env(dict(server.env, PIPEWIRE_DEBUG="5"))) as s:
                start_playing(s, output_key)
                self.assertIsNotNone(status.wait(playing_to_device, 10))
                printed = len(s.text)
                server.kill()
                self.assertIsNotNone(status.wait(lambda st: st.get("clockFallback") == "1", 5),
                                     "the layer noticed the server was gone")
                time.sleep(1.0)
                server.start()
                # A stream made while the server is still coming up may be
                # dropped by it at once and made again: any new device will do.
                took = status.wait(lambda st: playing_to_device(st) and int(st.get("devicesOpened", 0)) >= 2, 10)
                self.assertIsNotNone(took, "the tone went back to the server: %s" % status.read())
                self.assertLessEqual(took, RESUME_S)
                if backend:
                    self.assertEqual(status.read()["backend"], backend)
                # PulseAudio's null sink may take up to 2 s to start a new
                # stream: the recordings are long enough for that.
                assert_plays_the_tone(self, record, status)
                self.assertEqual(s.text[printed:], "", "nothing printed")
                self.assertIsNone(s.process.poll())
        finally:
            server.close()

    def test_pulseaudio(self):
        server = PrivatePulse()
        self._comes_back(server, "1", lambda: record_pulse(server.env, server.monitor, 6), "pulseaudio")

    def test_alsa_default_device_on_pulseaudio(self):
        server = PrivatePulse()
        self._comes_back(server, "2", lambda: record_pulse(server.env, server.monitor, 6))

    def test_pipewire(self):
        server = PrivatePipeWire()
        self._comes_back(server, "1", lambda: record_pipewire(server.env, server.SINK, 6), "pipewire")

    def test_jack(self):
        server = PrivateJack()
        self._comes_back(server, "3", lambda: record_jack(server.env, ["fmscope:out_left", "fmscope:out_right"], 4))


if __name__ == "__main__":
    unittest.main()
