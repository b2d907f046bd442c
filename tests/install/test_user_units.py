"""Installing fmscope's packages leaves every user's sound server as it was
(scripts/keep-user-units around apt-get).

Each desktop is a private tree: Debian's own deb-systemd-helper turns units on
there (DPKG_ROOT) as the packages' install scripts do, and systemctl reads the
tree (--root) as a login would. The unit files are the installed packages'
own, and the install is the calls their install scripts make, for every
package scripts/install-deps installs.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
KEEP = os.path.join(ROOT, "scripts", "keep-user-units")

# What a package's install script does for each user unit it ships
# (dh_installsystemduser's snippet): on a first install was-enabled holds,
# so the unit is turned on for every user.
POSTINST = """
for unit; do
    deb-systemd-helper --user unmask "$unit" >/dev/null || true
    if deb-systemd-helper --quiet --user was-enabled "$unit"; then
        deb-systemd-helper --user enable "$unit" >/dev/null || true
    else
        deb-systemd-helper --user update-state "$unit" >/dev/null || true
    fi
done
"""

# The sound servers a login may start, and the packages each desktop had
# before fmscope's were installed.
SERVERS = ["pulseaudio.service", "pipewire-pulse.service"]
DESKTOPS = [
    # Debian 12's GNOME: PipeWire serves sound, PulseAudio is not installed.
    ("PipeWire", ["pipewire", "wireplumber", "pipewire-pulse"], "pipewire-pulse.service"),
    # PulseAudio serves sound; PipeWire is there for screen sharing only.
    ("PulseAudio", ["pulseaudio", "pipewire"], "pulseaudio.service"),
    # No sound server, as on CI.
    ("no sound server", [], None),
]


def user_units_enabled_by(package):
    """The user units the package's installed install script turns on."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    for name in (package, package + ":" + arch):
        path = "/var/lib/dpkg/info/%s.postinst" % name
        if os.path.exists(path):
            with open(path) as f:
                return re.findall(r"deb-systemd-helper --user enable '([^']+)'", f.read())
    return []


def postinst(package, units):
    """The part of PACKAGE's install script that turns its UNITS on."""
    return "DPKG_MAINTSCRIPT_PACKAGE=%s sh -c %s postinst %s" % (
        shlex.quote(package), shlex.quote(POSTINST), " ".join(map(shlex.quote, units)))


def run_in(root, commands, keep=False):
    """Runs shell COMMANDS on the tree ROOT, under the keeper if KEEP."""
    argv = ["sh", "-ec", "\n".join(commands) or ":"]
    if keep:
        argv = [KEEP, "--root", root] + argv
    return subprocess.run(argv, env=dict(os.environ, DPKG_ROOT=root), capture_output=True, text=True)


def links(root):
    """Every directory and link under ROOT/etc/systemd/user, with its target."""
    top = os.path.join(root, "etc", "systemd", "user")
    found = {}
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(here, name)
            if os.path.islink(path):
                found[os.path.relpath(path, top)] = os.readlink(path)
            elif os.path.isdir(path):
                found[os.path.relpath(path, top)] = "(directory)"
    return found


def enabled(root, units):
    """Each unit's state for every user's session, as systemctl reads ROOT."""
    out = subprocess.run(["systemctl", "--root=" + root, "--global", "is-enabled", *units],
                         capture_output=True, text=True).stdout.split()
    return dict(zip(units, out))


def private_tree(test):
    root = tempfile.mkdtemp(prefix="fmscope-units.")
    test.addCleanup(shutil.rmtree, root)
    return root


class InstallKeepsSoundServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        packages = subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "--list", "test"],
                                  capture_output=True, text=True, check=True).stdout.split()
        units = {p: user_units_enabled_by(p) for p in packages}
        cls.units = {p: u for p, u in units.items() if u}
        cls.all_units = sorted(u for us in cls.units.values() for u in us)
        missing = [s for s in SERVERS if s not in cls.all_units]
        if missing:
            raise AssertionError("no installed package of install-deps turns on %s: "
                                 "run scripts/install-deps test first" % missing)
        cls.install = [postinst(p, u) for p, u in cls.units.items()]

    def desktop(self, packages):
        """A private tree with the machine's user unit files and PACKAGES configured."""
        root = private_tree(self)
        for d in sorted({os.path.realpath(d) for d in ("/lib/systemd/user", "/usr/lib/systemd/user")}):
            if os.path.isdir(d):
                shutil.copytree(d, root + d, symlinks=True, dirs_exist_ok=True)
        run_in(root, [postinst(p, self.units[p]) for p in packages]).check_returncode()
        return root

    def test_each_desktop_logs_in_to_the_server_it_had(self):
        for name, packages, server in DESKTOPS:
            with self.subTest(desktop=name):
                root = self.desktop(packages)
                before, tree = enabled(root, self.all_units), links(root)
                self.assertEqual([s for s in SERVERS if before[s] == "enabled"], [server] if server else [],
                                 "the desktop as set up")

                # What the keeper is for: the same install alone turns both
                # servers on.
                bare = private_tree(self)
                shutil.copytree(root, bare, symlinks=True, dirs_exist_ok=True)
                run_in(bare, self.install).check_returncode()
                self.assertEqual(enabled(bare, SERVERS), {s: "enabled" for s in SERVERS}, "the install alone")

                run_in(root, self.install, keep=True).check_returncode()
                self.assertEqual(enabled(root, self.all_units), before)
                self.assertEqual(links(root), tree)

                # An upgrade runs the install scripts again: Debian's helper
                # finds the links it made gone and leaves them off.
                run_in(root, self.install).check_returncode()
                self.assertEqual(enabled(root, self.all_units), before, "after an upgrade")


class KeeperPutsLinksBack(unittest.TestCase):
    WANTS = "etc/systemd/user/default.target.wants"
    UNIT = "/usr/lib/systemd/user/pulseaudio.service"

    def tree(self):
        """A private tree where PulseAudio's service, which it holds, is on."""
        root = private_tree(self)
        os.makedirs(os.path.join(root, self.WANTS))
        os.makedirs(os.path.dirname(root + self.UNIT))
        open(root + self.UNIT, "w").close()
        os.symlink(self.UNIT, os.path.join(root, self.WANTS, "pulseaudio.service"))
        return root

    def test_command_changes_to_sound_servers_are_undone(self):
        u = "$DPKG_ROOT/etc/systemd/user"
        cases = [
            ("a link removed", ["rm %s/default.target.wants/pulseaudio.service" % u], 0),
            ("a link pointed elsewhere", ["ln -sfn /nowhere %s/default.target.wants/pulseaudio.service" % u], 0),
            ("a new link in a new directory", ["mkdir -p %s/sockets.target.wants" % u,
                                               "ln -s /usr/lib/systemd/user/pipewire-pulse.socket "
                                               "%s/sockets.target.wants/pipewire-pulse.socket" % u], 0),
            ("an alias", ["ln -s /usr/lib/systemd/user/wireplumber.service "
                          "%s/pipewire-session-manager.service" % u], 0),
            ("the whole tree removed", ["rm -r $DPKG_ROOT/etc/systemd/user"], 0),
            ("a failed command", ["ln -s /x.service %s/default.target.wants/pipewire.service" % u, "exit 3"], 3),
        ]
        for name, commands, status in cases:
            with self.subTest(name):
                root = self.tree()
                before = links(root)
                result = run_in(root, commands, keep=True)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(links(root), before)

    def test_other_packages_units_stay_as_their_install_left_them(self):
        # A dependency that turns on a user unit of its own, as gnupg does
        # its keyboxd.socket on Debian 13, and one that turns its own off.
        u = "$DPKG_ROOT/etc/systemd/user"
        root = self.tree()
        os.symlink("/usr/lib/systemd/user/dirmngr.socket", os.path.join(root, self.WANTS, "dirmngr.socket"))
        result = run_in(root, ["mkdir -p %s/sockets.target.wants" % u,
                               "ln -s /usr/lib/systemd/user/keyboxd.socket %s/sockets.target.wants/keyboxd.socket" % u,
                               "rm %s/default.target.wants/dirmngr.socket" % u], keep=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(links(root), {"default.target.wants": "(directory)",
                                       "default.target.wants/pulseaudio.service": self.UNIT,
                                       "sockets.target.wants": "(directory)",
                                       "sockets.target.wants/keyboxd.socket": "/usr/lib/systemd/user/keyboxd.socket"})

    def test_a_link_to_a_unit_gone_with_its_package_is_not_made_again(self):
        # The sound server removed meanwhile: its unit file went with it.
        root = self.tree()
        result = run_in(root, ["rm $DPKG_ROOT/etc/systemd/user/default.target.wants/pulseaudio.service",
                               "rm $DPKG_ROOT" + self.UNIT], keep=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(links(root), {"default.target.wants": "(directory)"})

    def test_files_of_packages_stay(self):
        root = self.tree()
        result = run_in(root, ["echo '[Unit]' >$DPKG_ROOT/etc/systemd/user/b.service"], keep=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.isfile(os.path.join(root, "etc/systemd/user/b.service")))

    def test_no_tree_before_no_tree_after(self):
        root = private_tree(self)
        result = run_in(root, ["mkdir -p $DPKG_ROOT/etc/systemd/user/default.target.wants",
                               "ln -s /a $DPKG_ROOT/etc/systemd/user/default.target.wants/pipewire.service"],
                        keep=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(root, "etc/systemd/user")))

    def test_interrupted_install_is_put_back(self):
        # Ctrl-C reaches the whole process group: the command ends, the
        # keeper goes on to put the links back.
        root = self.tree()
        before = links(root)
        new = os.path.join(root, self.WANTS, "pipewire.service")
        keeper = subprocess.Popen([KEEP, "--root", root, "sh", "-c", 'ln -s /x "$0"; exec sleep 30', new],
                                  start_new_session=True, stderr=subprocess.PIPE,
                                  preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        deadline = time.monotonic() + 10
        while not os.path.islink(new) and time.monotonic() < deadline:
            time.sleep(0.01)
        os.killpg(keeper.pid, signal.SIGINT)
        keeper.communicate(timeout=10)
        self.assertNotEqual(keeper.returncode, 0)
        self.assertEqual(links(root), before)


if __name__ == "__main__":
    unittest.main()
