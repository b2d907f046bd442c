"""The program on the sound servers people run: PipeWire through its
PulseAudio and JACK faces, JACK at other rates, and servers that die and come
back under the program, which must take the tone back to them by itself."""
import os
import re
import tempfile
import time
import unittest

from fmscope_session import DASH, HELP, OUTPUT_MENU, PROMPT, Session
from servers import PrivateJack, PrivatePipeWire, PrivatePulse
from tone import SANITIZED, record_jack, record_pulse, tone_problems

RESUME_S = 3.0


def play(session, output_key, driver_pattern=r"[^\n]*"):
    """Through the menus to the tone, on the first driver, which must match."""
    session.expect(re.escape(OUTPUT_MENU))
    session.type(output_key)
    session.expect(r"Driver list\n" + re.escape(DASH) + "1 - " + driver_pattern + r"\n.*"
                   + re.escape(DASH + PROMPT) + "$")
    session.type("1")
    session.expect(re.escape(HELP))


def status(path):
    try:
        with open(path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return {}


def wait_for_status(path, condition, timeout):
    """Seconds until the layer's status meets `condition`, or None."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if condition(status(path)):
            return time.monotonic() - start
        time.sleep(0.05)
    return None


class PipeWireFaces(unittest.TestCase):
    """Each of the program's outputs plays the tone into PipeWire's sink,
    which mixes at 48 kHz."""

    @classmethod
    def setUpClass(cls):
        cls.server = PrivatePipeWire()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def _plays_the_tone(self, output_key, command=()):
        status_path = tempfile.mktemp(prefix="fmscope-status-")
        env = dict(self.server.env, FMSCOPE_SOUNDLIB_STATUS=status_path)
        try:
            with Session(env=env, command=command) as s:
                play(s, output_key)
                time.sleep(2.0)  # past the server's own start of a new stream
                self.assertIsNotNone(wait_for_status(status_path, lambda st: st.get("clockFallback") == "0", 5))
                # The layer must never run short. PipeWire's own graph may skip
                # a cycle on a loaded machine without telling its clients, so
                # a gap in one recording is looked at again: a fault of ours
                # (a wrong rate, a lost block) is in every recording.
                before = status(status_path)
                for attempt in range(3):
                    samples = record_pulse(self.server.env, self.server.monitor, 48000, 4)
                    problems = tone_problems(samples, 48000)
                    if not problems:
                        break
                self.assertEqual(problems, [])
                if not SANITIZED:
                    self.assertEqual(status(status_path)["underruns"], before["underruns"], "the layer ran short")
                s.type("9")
                s.expect(r"Freq2\[2\.000000\]\n$")
        finally:
            if os.path.exists(status_path):
                os.unlink(status_path)

    def test_pulseaudio_output(self):
        self._plays_the_tone("1")

    def test_alsa_default_device(self):
        self._plays_the_tone("2")

    def test_jack_output_through_pw_jack(self):
        self._plays_the_tone("3", command=["pw-jack"])


class ServerRestarts(unittest.TestCase):
    """A server killed under the playing program and started again under the
    same name: the program plays on silently meanwhile, and the tone comes
    back on the new server by itself."""

    def _comes_back(self, server, output_key, record):
        status_path = tempfile.mktemp(prefix="fmscope-status-")
        env = dict(server.env, FMSCOPE_SOUNDLIB_STATUS=status_path)
        try:
            with Session(env=env) as s:
                play(s, output_key)
                self.assertIsNotNone(wait_for_status(status_path, lambda st: st.get("clockFallback") == "0", 10))
                printed = len(s.text)
                server.kill()
                self.assertIsNotNone(wait_for_status(status_path, lambda st: st.get("clockFallback") == "1", 5),
                                     "the layer noticed the server was gone")
                time.sleep(1.0)
                server.start()
                took = wait_for_status(status_path, lambda st: st.get("clockFallback") == "0"
                                       and st.get("devicesOpened") == "2", 10)
                self.assertIsNotNone(took, "the tone went back to the server")
                self.assertLessEqual(took, RESUME_S)
                # PulseAudio's null sink may take up to 2 s to start a new
                # stream: the recordings are long enough for that. The layer
                # must not run short meanwhile (where the build keeps real
                # time); a glitch of the server's own
                # (an xrun the backend reports) may break the recording.
                before = status(status_path)
                samples, rate = record()
                after = status(status_path)
                if not SANITIZED:
                    self.assertEqual(after["underruns"], before["underruns"], "the layer ran short")
                glitched = after["deviceUnderflows"] != before["deviceUnderflows"]
                self.assertEqual(tone_problems(samples, rate, server_glitched=glitched), [])
                self.assertEqual(s.text[printed:], "", "nothing printed")
                self.assertIsNone(s.process.poll())
        finally:
            server.close()
            if os.path.exists(status_path):
                os.unlink(status_path)

    def test_pulseaudio(self):
        server = PrivatePulse()
        self._comes_back(server, "1", lambda: (record_pulse(server.env, server.monitor, 44100, 6), 44100))

    def test_alsa_default_device_on_pulseaudio(self):
        server = PrivatePulse()
        self._comes_back(server, "2", lambda: (record_pulse(server.env, server.monitor, 44100, 6), 44100))

    def test_pipewire(self):
        server = PrivatePipeWire()
        self._comes_back(server, "1", lambda: (record_pulse(server.env, server.monitor, 48000, 6), 48000))

    def test_jack(self):
        server = PrivateJack()
        self._comes_back(server, "3", lambda: record_jack(server.env, ["fmscope:out_left", "fmscope:out_right"], 3))


if __name__ == "__main__":
    unittest.main()
