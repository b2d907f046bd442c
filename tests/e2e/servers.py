"""Private PulseAudio, JACK and PipeWire servers for tests that kill them and
start them again under the same names."""
import os
import shutil
import signal
import subprocess
import tempfile
import time


def _wait(command, env, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if subprocess.run(command, env=env, capture_output=True).returncode == 0:
            return True
        time.sleep(0.1)
    return False


class _Server:
    """A server process started from `command`; kill() is SIGKILL, as a crash."""

    START_S = 20

    def __init__(self):
        self.process = None
        self.start()

    def start(self):
        env = dict(os.environ, **self.env)
        self.process = subprocess.Popen(self.command(), env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        if not _wait(self.probe, env, self.START_S):
            self.kill()
            raise RuntimeError("%s did not start%s" % (type(self).__name__, self.log_tail()))
        self.started_at = time.monotonic()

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


class PrivatePulse(_Server):
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fmscope-e2e-pulse-")
        with open(os.path.join(self.dir, "pulse.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s/native auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=fmscope_private rate=44100\n"
                    "set-default-sink fmscope_private\n" % self.dir)
        self.env = {"PULSE_SERVER": "unix:%s/native" % self.dir, "PULSE_RUNTIME_PATH": self.dir,
                    "PULSE_STATE_PATH": self.dir}
        self.probe = ["pactl", "info"]
        self.monitor = "fmscope_private.monitor"
        super().__init__()

    def command(self):
        return ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--disallow-exit", "-F", os.path.join(self.dir, "pulse.pa")]

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)


class PrivateJack(_Server):
    # A fixed name: JACK gives a killed server's registry slot back only to a
    # server of the same name.
    NAME = "fmscope-e2e-private"

    def __init__(self, rate=44100):
        self.rate = rate
        self.env = {"JACK_DEFAULT_SERVER": self.NAME, "JACK_NO_START_SERVER": "1"}
        self.probe = ["jack_lsp"]
        super().__init__()

    def command(self):
        return ["jackd", "--no-realtime", "-n", self.NAME, "-d", "dummy", "-r", str(self.rate), "-p", "256"]


class PrivatePipeWire(_Server):
    """PipeWire as a desktop runs it (scripts/private-pipewire), with a null
    sink `fmscope_pw` as the default. Clients reach it as PulseAudio through
    PULSE_SERVER, and as JACK through pw-jack."""

    SINK = "fmscope_pw"
    # Three daemons and a D-Bus session come up one after another: on a
    # loaded machine that takes longer than one server.
    START_S = 40
    SCRIPT = os.environ.get("FMSCOPE_PRIVATE_PIPEWIRE") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "private-pipewire")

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
        super().__init__()

    def command(self):
        return [self.SCRIPT, self.dir, self.SINK]

    def log_tail(self):
        try:
            with open(os.path.join(self.dir, "log"), errors="replace") as f:
                return ":\n" + "".join(f.readlines()[-30:])
        except OSError:
            return ""

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)
