#!/usr/bin/env python3
"""scripts/with-display as its callers rely on it: the command runs on a display of the asked
resolution and size, a window manager already manages windows when it starts (or none does),
its status comes back, and nothing the launcher started outlives it, on a signal either."""
import ctypes
import ctypes.util
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "with-display"
SUBSTRUCTURE_REDIRECT_MASK = 1 << 20


def manager_probe():
    """Prints whether some client holds the root window's substructure redirect, which is what
    managing windows means in X: only one client can, and a second attempt gets BadAccess."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    errors = []
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda _d, _e: errors.append(1) or 0)
    x11.XSetErrorHandler(handler)
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("probe: no display")
    x11.XSelectInput(display, x11.XDefaultRootWindow(display), SUBSTRUCTURE_REDIRECT_MASK)
    x11.XSync(display, 0)
    print("managed" if errors else "unmanaged")


def alive(pid):
    """Whether pid is a process that has not ended (a zombie has ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def children(pid):
    found = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        found += [int(child) for child in (task / "children").read_text().split()]
    return found


# The command lists what the launcher started beside it (its parent's children) into a file.
LIST_SIBLINGS = 'cat /proc/$PPID/task/*/children >"$LIST"; '


class WithDisplay(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="with-display-test-")
        self.folder = pathlib.Path(self.scratch.name)
        self.tmp = self.folder / "tmp"
        self.tmp.mkdir()
        self.list = self.folder / "started"
        self.env = {**os.environ, "TMPDIR": str(self.tmp), "LIST": str(self.list)}
        self.env.pop("DISPLAY", None)

    def tearDown(self):
        self.scratch.cleanup()

    def launch(self, *arguments, env=None, **kwargs):
        return subprocess.run([str(LAUNCHER), *arguments], env=env or self.env, capture_output=True, text=True,
                              timeout=60, **kwargs)

    def assert_all_ended(self, pids):
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([pid for pid in pids if alive(pid)], [], "still running after the launcher ended")
        self.assertEqual(list(self.tmp.iterdir()), [], "the launcher's own folder is left")

    def started(self):
        return [int(pid) for pid in self.list.read_text().split()]

    def test_the_command_gets_the_display_asked_for_and_its_status_comes_back(self):
        # options, what xdpyinfo must show, the command's exit status
        cases = [
            ([], ["dimensions:    1024x768 pixels", "resolution:    96x96 dots per inch"], 0),
            (["--dpi", "144", "--size", "800x600"], ["dimensions:    800x600 pixels", "resolution:    144x144"], 0),
            (["--no-wm", "--dpi", "120"], ["resolution:    120x120"], 7),
            (["--wm", "twm"], ["resolution:    96x96"], 0),
        ]
        for options, shown, status in cases:
            with self.subTest(options=options):
                result = self.launch(*options, "--", "sh", "-c", LIST_SIBLINGS + f'xdpyinfo; exit {status}')
                self.assertEqual(result.returncode, status, result.stderr)
                for text in shown:
                    self.assertIn(text, result.stdout)
                self.assert_all_ended(self.started())

    def test_a_window_manager_manages_windows_when_the_command_starts(self):
        for options, expected in [([], "managed"), (["--wm", "openbox"], "managed"), (["--wm", "twm"], "managed"),
                                  (["--no-wm"], "unmanaged")]:
            with self.subTest(options=options):
                result = self.launch(*options, "--", sys.executable, __file__, "--probe")
                self.assertEqual((result.returncode, result.stdout.strip()), (0, expected), result.stderr)

    def test_twm_places_a_window_that_gives_no_position_by_itself(self):
        # Left to the user, twm would wait for the pointer with the server grabbed: the window never shows.
        command = "xmessage -name unplaced unplaced & until xdotool search --onlyvisible --name unplaced; do sleep 0.05; done"
        result = self.launch("--wm", "twm", "--", "timeout", "10", "sh", "-c", command)
        self.assertEqual(result.returncode, 0, "the window never showed")

    def test_the_command_has_its_callers_input_and_signals(self):
        # A command started in the background by a script gets /dev/null as input and ignores
        # SIGINT and SIGQUIT unless the launcher restores them.
        result = self.launch("--no-wm", "--", "sh", "-c", "cat; grep SigIgn /proc/self/status", input="typed\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "typed")
        ignored = int(lines[1].split()[1], 16)
        self.assertFalse(ignored & (1 << (signal.SIGINT - 1) | 1 << (signal.SIGQUIT - 1)), lines[1])

    def test_a_signal_ends_the_command_and_everything_started_for_it(self):
        for sent in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sent.name):
                self.list.unlink(missing_ok=True)
                launcher = subprocess.Popen([str(LAUNCHER), "--", "sh", "-c", LIST_SIBLINGS + "exec sleep 60"],
                                            env=self.env)
                deadline = time.monotonic() + 30
                while not (self.list.exists() and self.list.read_text().strip()) and time.monotonic() < deadline:
                    time.sleep(0.05)
                started = self.started()
                self.assertEqual(len(started), 3, "Xvfb, openbox and the command")
                launcher.send_signal(sent)
                self.assertEqual(launcher.wait(timeout=20), -sent)
                self.assert_all_ended(started)

    def test_without_a_command_the_display_lasts_until_input_closes(self):
        launcher = subprocess.Popen([str(LAUNCHER), "--dpi", "120"], env=self.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        name = launcher.stdout.readline().strip()
        started = children(launcher.pid)
        info = subprocess.run(["xdpyinfo"], env={**self.env, "DISPLAY": name}, capture_output=True, text=True,
                              timeout=30)
        self.assertIn("resolution:    120x120", info.stdout)
        self.assertTrue(alive(launcher.pid), "the display must last while input is open")
        launcher.stdin.close()
        self.assertEqual(launcher.wait(timeout=20), 0)
        launcher.stdout.close()
        self.assert_all_ended(started)

    def test_refusals_start_nothing_and_say_why(self):
        fake = self.folder / "bin"
        fake.mkdir()
        for tool in ("Xvfb", "openbox"):
            script = fake / tool
            script.write_text(f"#!/bin/sh\necho {tool} broke >&2\nexit 1\n")
            script.chmod(0o755)
        only_openbox_fails = self.folder / "openbox-only"
        only_openbox_fails.mkdir()
        (only_openbox_fails / "openbox").symlink_to(fake / "openbox")
        # arguments, PATH before the usual one, the launcher's message
        cases = [
            (["--dpi", "many", "--", "true"], None, "usage"),
            (["--size", "800", "--", "true"], None, "usage"),
            (["--wm", "nosuch", "--", "true"], None, "unknown window manager 'nosuch'"),
            (["true"], None, "usage"),
            (["--"], None, "usage"),
            (["--", "true"], fake, "Xvfb did not start"),
            (["--", "true"], only_openbox_fails, "openbox ended before it managed windows"),
        ]
        for arguments, path, message in cases:
            with self.subTest(arguments=arguments, path=path and path.name):
                env = dict(self.env)
                if path:
                    env["PATH"] = f"{path}:{env['PATH']}"
                result = self.launch(*arguments, env=env)
                self.assertEqual(result.returncode, 125, result.stderr)
                self.assertIn(message, result.stderr)
                if path:
                    self.assertIn("broke", result.stderr, "the failing tool's own words are shown")
                self.assertEqual(list(self.tmp.iterdir()), [])


if __name__ == "__main__":
    if sys.argv[1:] == ["--probe"]:
        manager_probe()
    else:
        unittest.main()
