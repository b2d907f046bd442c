"""A device whose name holds what a pattern would read as syntax plays like
any other. PipeWire names its JACK clients after the sinks' descriptions,
which often hold parentheses and brackets ("... (Models 00h-0fh) HD Audio
Controller Analog Stereo"): such a client is listed, chosen and played
through pw-jack with the JACK output."""
import os
import re
import subprocess
import tempfile
import time
import unittest

from fmscope_session import DASH, HELP, OUTPUT_MENU, PROMPT, Session
from servers import PrivatePipeWire
from tone import record_pulse, tone_problems

SINK = "fmscope_odd"
DESCRIPTION = "Odd (Models 00h-0fh) [HD] v1.0 a+b*c"


def layer_says(path, line, timeout=0.0):
    """True once the layer's status file holds `line` (key=value), looked at
    until `timeout` has passed."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                if line in f.read().splitlines():
                    return True
        except FileNotFoundError:
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def menu_key(number):
    """The key for the device numbered `number` (the tenth is ':')."""
    return chr(ord("0") + number)


class DeviceNames(unittest.TestCase):
    def test_jack_client_named_after_a_description_with_pattern_characters(self):
        server = PrivatePipeWire()
        status_path = tempfile.mktemp(prefix="fmscope-status-")
        try:
            env = dict(os.environ, **server.env)
            subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + SINK,
                            "sink_properties=\"device.description='%s'\"" % DESCRIPTION],
                           env=env, check=True, capture_output=True)
            with Session(env=dict(server.env, FMSCOPE_SOUNDLIB_STATUS=status_path), command=["pw-jack"]) as s:
                s.expect(re.escape(OUTPUT_MENU))
                s.type("3")
                menu = s.expect(r"Driver list\n" + re.escape(DASH) + r"(.*?)" + re.escape(DASH + PROMPT), timeout=15)
                listed = re.findall(r"^(\d+) - (.*)$", menu.group(1), re.M)
                numbers = [int(n) for n, name in listed if name == DESCRIPTION]
                self.assertEqual(len(numbers), 1, "listed once, by its description: %r" % listed)
                s.type(menu_key(numbers[0]))
                s.expect(re.escape(HELP))
                self.assertTrue(layer_says(status_path, "clockFallback=0", 5), "playing into the device, not on the clock")
                time.sleep(1.0)
                self.assertTrue(layer_says(status_path, "devicesOpened=1"), "never lost")
                samples = record_pulse(server.env, SINK + ".monitor", 48000, 4)
                self.assertEqual(tone_problems(samples, 48000), [])
        finally:
            server.close()
            if os.path.exists(status_path):
                os.unlink(status_path)


if __name__ == "__main__":
    unittest.main()
