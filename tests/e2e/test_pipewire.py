"""Menu line 1 on PipeWire, played natively: which server gets which library,
the desktop's sinks in the menu, the default followed when it changes, and a
chosen sink that goes away and comes back given the stream back."""
import os
import re
import subprocess
import time
import unittest

from fmscope_session import DASH, HELP, OUTPUT_MENU, PROMPT, Session
from layer_status import StatusFile, playing_to_device, until
from servers import OnPrivatePipeWire
from tone import assert_plays_the_tone, record_pipewire, record_pulse

MOVE_SETTLE_S = 0.5


class PipeWireNative(OnPrivatePipeWire):
    def setUp(self):
        self.status = StatusFile()
        self.modules = []

    def tearDown(self):
        for module in self.modules:
            self.pactl("unload-module", module)
        self.status.close()

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(os.environ, **self.server.env), capture_output=True,
                              text=True, check=True).stdout.strip()

    def add_sink(self, name, description):
        """A null sink on the running server, through pipewire-pulse; its
        module, which unloading takes away."""
        module = self.pactl("load-module", "module-null-sink", "sink_name=" + name,
                            "sink_properties=node.description=" + description)
        self.modules.append(module)
        self.assertIsNotNone(until(lambda: name in self.pactl("list", "short", "sinks"), 10), name)
        return module

    def remove_sink(self, module):
        self.pactl("unload-module", module)
        self.modules.remove(module)

    def start(self, env=None, driver="1"):
        """The program through menu line 1 to the tone on `driver`; its driver
        list."""
        self.status.close()  # an earlier program's, in a table of cases
        # libpipewire asked to log everything: the program must print nothing all the same.
        s = Session(env=self.status.env(dict(self.server.env, PIPEWIRE_DEBUG="5", **(env or {}))))
        s.expect(re.escape(OUTPUT_MENU))
        s.type("1")
        drivers = s.expect(r"Driver list\n" + re.escape(DASH) + r"(.*?)" + re.escape(DASH + PROMPT) + "$").group(1)
        s.type(driver)
        s.expect(re.escape(HELP))
        self.assertIsNotNone(self.status.wait(playing_to_device, 10))
        return s, drivers

    def wait_until_linked(self, sink):
        """Until the session manager has linked the program's stream to `sink`,
        and the move is over: the sink's first cycles with the stream are the
        move's own seam."""
        def linked():
            links = subprocess.run(["pw-link", "--links"], env=dict(os.environ, **self.server.env),
                                   capture_output=True, text=True).stdout
            return "fmscope:output_FL\n  |-> %s:playback_FL" % sink in links
        self.assertIsNotNone(until(linked, 10), "the stream went to " + sink)
        time.sleep(MOVE_SETTLE_S)

    def assert_tone_on(self, sink):
        """The tone on `sink`'s monitor, without gaps, and the layer never
        late meanwhile."""
        assert_plays_the_tone(self, lambda: record_pipewire(self.server.env, sink, 4), self.status,
                              "the tone on %s; " % sink)

    def assert_silent(self, sink):
        take = record_pulse(self.server.env, sink + ".monitor", 1)
        self.assertEqual(take.frames.count(0), len(take.frames), sink + " plays")

    def test_each_server_gets_its_library(self):
        """A real PulseAudio (the test services' own) keeps libpulse beside a
        PipeWire; pipewire-pulse with PipeWire's socket in reach, or PipeWire
        alone, is played natively; pipewire-pulse without it, through libpulse."""
        pulse = os.environ["PULSE_SERVER"]
        cases = [
            ("a real PulseAudio beside PipeWire", {"PULSE_SERVER": pulse}, "pulseaudio"),
            ("pipewire-pulse and PipeWire", {}, "pipewire"),
            ("PipeWire and no PulseAudio", {"PULSE_SERVER": "unix:/nonexistent/fmscope/native"}, "pipewire"),
            ("pipewire-pulse, PipeWire's socket out of reach", {"PIPEWIRE_REMOTE": "/nonexistent/fmscope"},
             "pulseaudio"),
        ]
        for name, env, backend in cases:
            with self.subTest(name):
                s, _ = self.start(env)
                with s:
                    self.assertEqual(self.status.read()["backend"], backend)
                    printed = len(s.text)
                    if backend == "pipewire":
                        self.assert_tone_on(self.server.SINK)
                    s.settle(0.2)
                    self.assertEqual(s.text[printed:], "", "nothing printed")

    def test_the_tone_plays_without_gaps_and_the_layer_never_runs_short(self):
        s, drivers = self.start()
        with s:
            self.assertEqual(drivers, "1 - %s\n" % self.server.SINK)
            self.assertEqual(self.status.read()["backend"], "pipewire")
            self.assert_tone_on(self.server.SINK)
            s.type("9")
            s.expect(r"Freq2\[2\.000000\]\n$")

    def test_the_first_entry_follows_the_default_sink(self):
        self.add_sink("fmscope_pw_other", "Other")
        s, drivers = self.start()
        with s:
            self.assertEqual(drivers, "1 - %s\n2 - Other\n" % self.server.SINK)
            self.assert_tone_on(self.server.SINK)
            self.pactl("set-default-sink", "fmscope_pw_other")
            try:
                self.wait_until_linked("fmscope_pw_other")
                self.assert_tone_on("fmscope_pw_other")
                self.assert_silent(self.server.SINK)
            finally:
                self.pactl("set-default-sink", self.server.SINK)
            self.assertEqual(self.status.read()["devicesOpened"], "1", "moved, not opened again")
            self.assertEqual(s.text.split(HELP, 1)[1], "", "nothing printed")

    def test_a_chosen_sink_that_comes_back_gets_the_stream_back(self):
        module = self.add_sink("fmscope_pw_chosen", "Chosen")
        s, drivers = self.start(driver="2")
        with s:
            self.assertEqual(drivers, "1 - %s\n2 - Chosen\n" % self.server.SINK)
            self.assert_tone_on("fmscope_pw_chosen")
            self.assert_silent(self.server.SINK)
            self.remove_sink(module)
            self.wait_until_linked(self.server.SINK)
            self.add_sink("fmscope_pw_chosen", "Chosen")
            self.wait_until_linked("fmscope_pw_chosen")
            self.assert_tone_on("fmscope_pw_chosen")
            self.assertEqual(self.status.read()["devicesOpened"], "1", "moved, not opened again")
            self.assertEqual(s.text.split(HELP, 1)[1], "", "nothing printed")
            self.assertIsNone(s.process.poll())


if __name__ == "__main__":
    unittest.main()
