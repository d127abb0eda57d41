#!/usr/bin/env python3
"""A tree that does not compile must make scripts/build, scripts/run and scripts/test fail, and
before anything else starts: no stale program run, no tests of stale programs.

broken_tree_test.py [SOURCE_DIR]: copies the tracked files of SOURCE_DIR into a scratch folder,
puts a syntax error into a source and runs the scripts there. tools/ on PATH stands in for
apt-get and sudo (the copy must find everything installed) and for ctest (which must not run).
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    SOURCE = pathlib.Path(sys.argv.pop(1)).resolve()
BROKEN = "src/activation.cpp"


def copy_tree(source, target):
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        for name in listed.stdout.decode().split("\0"):
            path = source / name
            if name and path.is_file():
                (target / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(path, target / name)
    else:
        shutil.copytree(source, target, dirs_exist_ok=True, symlinks=True,
                        ignore=lambda folder, names: [n for n in names if n in ("build", "dist", ".git")]
                        if pathlib.Path(folder) == source else [])


class BrokenTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="pelorin-broken-tree-")
        cls.folder = pathlib.Path(cls.scratch.name)
        cls.tree = cls.folder / "tree"
        cls.tree.mkdir()
        copy_tree(SOURCE, cls.tree)
        source = cls.tree / BROKEN
        source.write_text(source.read_text() + "\nthis is not C++ {\n")

        cls.marks = cls.folder / "marks"
        cls.marks.mkdir()
        tools = cls.folder / "tools"
        tools.mkdir()
        for tool in ("apt-get", "sudo", "ctest"):
            script = tools / tool
            script.write_text(f'#!/bin/sh\necho "$0 $*" >>"{cls.marks}/{tool}"\nexit 0\n')
            script.chmod(0o755)
        cls.env = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}"}
        cls.env.pop("DISPLAY", None)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def script(self, *command):
        return subprocess.run([str(self.tree / "scripts" / command[0]), *command[1:]], cwd=self.tree, env=self.env,
                              capture_output=True, text=True, timeout=600)

    def test_every_script_fails_on_a_tree_that_does_not_compile(self):
        # A configured build with a stale program where the build puts one: run must never start it.
        configured = subprocess.run(["cmake", "--preset", "linux"], cwd=self.tree, env=self.env, capture_output=True,
                                    text=True, timeout=300)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        started = self.folder / "stale program started"
        stale = self.tree / "build" / "linux" / "pelorin"
        stale.write_text(f'#!/bin/sh\ntouch "{started}"\n')
        stale.chmod(0o755)
        folder = self.folder / "run-here"
        (folder / "Data").mkdir(parents=True)

        for command in (["build", "linux"], ["run", str(folder)], ["test"]):
            with self.subTest(script=command[0]):
                result = self.script(*command)
                self.assertNotEqual(result.returncode, 0, f"scripts/{command[0]} passed a broken tree")
                self.assertIn("activation.cpp", result.stdout + result.stderr, "the compiler's complaint is shown")
                self.assertFalse(started.exists(), "a stale program was started")
                self.assertEqual(sorted(p.name for p in self.marks.iterdir()), [], "started what it should not have")


if __name__ == "__main__":
    unittest.main()
