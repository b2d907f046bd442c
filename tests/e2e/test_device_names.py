"""A device whose name holds what a pattern would read as syntax plays like
any other. PipeWire names its JACK clients after the sinks' descriptions,
which often hold parentheses and brackets ("... (Models 00h-0fh) HD Audio
Controller Analog Stereo"): such a client is listed, chosen and played
through pw-jack with the JACK output."""
import os
import re
import subprocess
import time
import unittest

from fmscope_session import DASH, HELP, OUTPUT_MENU, PROMPT, Session
from layer_status import StatusFile, playing_to_device
from servers import PrivatePipeWire
from tone import assert_plays_the_tone, record_pipewire

SINK = "fmscope_odd"
DESCRIPTION = "Odd (Models 00h-0fh) [HD] v1.0 a+b*c"


def menu_key(number):
    """The key for the device numbered `number` (the tenth is ':')."""
    return chr(ord("0") + number)


class DeviceNames(unittest.TestCase):
    def test_jack_client_named_after_a_description_with_pattern_characters(self):
        server = PrivatePipeWire()
        try:
            env = dict(os.environ, **server.env)
            subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + SINK,
                            "sink_properties=\"device.description='%s'\"" % DESCRIPTION],
                           env=env, check=True, capture_output=True)
            with StatusFile() as status, Session(env=status.env(server.env), command=["pw-jack"]) as s:
                s.expect(re.escape(OUTPUT_MENU))
                s.type("3")
                menu = s.expect(r"Driver list\n" + re.escape(DASH) + r"(.*?)" + re.escape(DASH + PROMPT), timeout=15)
                listed = re.findall(r"^(\d+) - (.*)$", menu.group(1), re.M)
                numbers = [int(n) for n, name in listed if name == DESCRIPTION]
                self.assertEqual(len(numbers), 1, "listed once, by its description: %r" % listed)
                s.type(menu_key(numbers[0]))
                s.expect(re.escape(HELP))
                self.assertIsNotNone(status.wait(playing_to_device, 5), "playing into the device, not on the clock")
                time.sleep(1.0)
                self.assertEqual(status.read().get("devicesOpened"), "1", "never lost")
                assert_plays_the_tone(self, lambda: record_pipewire(server.env, SINK, 4), status)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
