"""Private PulseAudio, JACK and PipeWire servers for tests that kill them and
start them again under the same names."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest


def _wait(command, env, timeout, step):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if subprocess.run(command, env=env, capture_output=True).returncode == 0:
            return True
        time.sleep(step)
    return False


class _Server:
    """A server process started from `command`; kill() is SIGKILL, as a crash."""

    START_S = 20

    def __init__(self):
        self.process = None
        self.start()

    def start(self):
        self.launch()
        if not self.answers(self.START_S):
            self.kill()
            raise RuntimeError("%s did not start%s" % (type(self).__name__, self.log_tail()))
        if self.process.poll() is not None:
            raise RuntimeError("%s: another server answers under its name" % type(self).__name__)

    def launch(self):
        """Start the server's process and return at once."""
        self.process = subprocess.Popen(self.command(), env=dict(os.environ, **self.env),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)

    def answers(self, timeout, step=0.1):
        """Wait until the server answers its probe; False after `timeout` s."""
        return _wait(self.probe, dict(os.environ, **self.env), timeout, step)

    def kill(self):
        if self.process and self.process.poll() is None:
            # The whole session: a server may have started helpers of its own.
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def log_tail(self):
        return ""

    def restart(self):
        self.kill()
        self.start()

    def close(self):
        self.kill()


SCRIPTS = os.environ.get("FMSCOPE_SCRIPTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


class PrivatePulse(_Server):
    """PulseAudio as a desktop runs it (scripts/private-pulseaudio), with a
    null sink `fmscope_private` as the default."""

    SINK = "fmscope_private"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fmscope-e2e-pulse-")
        self.env = {"PULSE_SERVER": "unix:%s/native" % self.dir, "PULSE_RUNTIME_PATH": self.dir,
                    "PULSE_STATE_PATH": os.path.join(self.dir, "state")}
        self.probe = ["pactl", "info"]
        self.monitor = self.SINK + ".monitor"
        self.log = os.path.join(self.dir, "log")
        super().__init__()

    def command(self):
        return [os.path.join(SCRIPTS, "private-pulseaudio"), self.dir, self.SINK]

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)


class PrivateJack(_Server):
    """JACK as a desktop runs it (scripts/private-jack), on its dummy driver."""

    # The name test-services holds for this run: JACK gives a killed server's
    # registry slot back only to a server of the same name.
    NAME = os.environ.get("FMSCOPE_PRIVATE_JACK", "fmscope-private")

    def __init__(self, rate=44100):
        self.rate = rate
        self.env = {"JACK_DEFAULT_SERVER": self.NAME, "JACK_NO_START_SERVER": "1"}
        self.probe = ["jack_lsp"]
        super().__init__()

    def command(self):
        return [os.path.join(SCRIPTS, "private-jack"), self.NAME, str(self.rate)]


class PrivatePipeWire(_Server):
    """PipeWire as a desktop runs it (scripts/private-pipewire), with a null
    sink `fmscope_pw` as the default. Clients reach it as PulseAudio through
    PULSE_SERVER, and as JACK through pw-jack."""

    SINK = "fmscope_pw"
    # Three daemons and a D-Bus session come up one after another: on a
    # loaded machine that takes longer than one server.
    START_S = 40

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fmscope-e2e-pipewire-")
        runtime = os.path.join(self.dir, "run")
        self.env = {"XDG_RUNTIME_DIR": runtime, "PIPEWIRE_RUNTIME_DIR": runtime,
                    "PULSE_SERVER": "unix:%s/pulse/native" % runtime,
                    "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse")}
        # Ready when a stream can be made and played to its end: until
        # WirePlumber has come up, pipewire-pulse holds new streams back.
        self.probe = ["timeout", "2", "pacat", "--raw", "--device=" + self.SINK, "/dev/null"]
        self.monitor = self.SINK + ".monitor"
        self.log = os.path.join(self.dir, "log")
        super().__init__()

    def command(self):
        return [os.path.join(SCRIPTS, "private-pipewire"), self.dir, self.SINK]

    def daemon_pids(self):
        """pipewire and pipewire-pulse of this server (its session), by name:
        the processes that carry its streams (WirePlumber only links them)."""
        pids = {}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    session = int(f.read().rsplit(")", 1)[1].split()[3])
                with open("/proc/%s/comm" % entry) as f:
                    name = f.read().strip()
            except OSError:  # a process that has just ended
                continue
            if session == self.process.pid and name in ("pipewire", "pipewire-pulse"):
                pids[name] = int(entry)
        return pids

    def log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return ":\n" + "".join(f.readlines()[-30:])
        except OSError:
            return ""

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)


class OnPrivatePipeWire(unittest.TestCase):
    """Tests that share one private PipeWire, started once for their class
    (`cls.server`)."""

    @classmethod
    def setUpClass(cls):
        cls.server = PrivatePipeWire()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
