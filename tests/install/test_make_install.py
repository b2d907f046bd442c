"""make install copies what the build made, as the package's install rules
place it, and writes nothing in the build tree; make uninstall takes it all
away again without one.

FMSCOPE_BUILD names the build tree ctest runs from; make install runs on a
private tree holding a copy of its program, so that nothing else writes
there meanwhile.
"""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("FMSCOPE_BUILD", os.path.join(ROOT, "build"))


def make(*args):
    return subprocess.run(["make", "-C", ROOT, *args], capture_output=True, text=True)


def files(top):
    """Each file under TOP: its mode and a digest of its bytes."""
    found = {}
    for here, _, names in os.walk(top):
        for name in names:
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            found[os.path.relpath(path, top)] = (oct(os.stat(path).st_mode & 0o7777), digest)
    return found


def tree(top):
    """Every path under TOP with its modification time."""
    return {os.path.join(here, n): os.lstat(os.path.join(here, n)).st_mtime_ns
            for here, dirs, names in os.walk(top) for n in dirs + names}


def changed(before, after):
    return sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))


class MakeInstall(unittest.TestCase):
    def scratch(self):
        path = tempfile.mkdtemp(prefix="fmscope-install.")
        self.addCleanup(shutil.rmtree, path)
        return path

    def built(self):
        """A build tree that holds only the program, as `make build` left it."""
        build = self.scratch()
        shutil.copy2(os.path.join(BUILD, "fmscope"), build)
        return build

    def test_installs_the_package_files_and_uninstalls_them(self):
        for prefix in ("/usr/local", "/opt/fmscope"):
            with self.subTest(prefix=prefix):
                build, stage, rules = self.built(), self.scratch(), self.scratch()
                before = tree(build)
                result = make("install", "BUILD=" + build, "DESTDIR=" + stage, "PREFIX=" + prefix)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(changed(before, tree(build))[:5], [], "make install changed the build tree")

                subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                               env=dict(os.environ, DESTDIR=rules), capture_output=True, check=True)
                self.assertEqual(files(stage), files(rules), "make install and CMake's install rules")

                result = make("uninstall", "BUILD=" + os.path.join(build, "gone"),
                              "DESTDIR=" + stage, "PREFIX=" + prefix)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(files(stage), {}, "left by make uninstall")

    def test_nothing_built_nothing_installed(self):
        build, stage = self.scratch(), self.scratch()
        result = make("install", "BUILD=" + build, "DESTDIR=" + stage)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("run make build first", result.stderr)
        self.assertEqual(files(stage), {})
        self.assertEqual(os.listdir(build), [])


if __name__ == "__main__":
    unittest.main()
