"""X helpers for the tests that drive a real window: a private display from scripts/with-display,
and the window search and geometry read through xdotool, xwininfo and xprop."""
import os
import pathlib
import re
import subprocess
import time

WITH_DISPLAY = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "with-display"


def run(*command, check=True, **kwargs):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=30, **kwargs)


class Display:
    """A private display from scripts/with-display, set as this process's DISPLAY until close().
    wm is a manager the launcher knows (openbox, twm) or None for none. If this process dies,
    the launcher's input closes and it ends the display by itself."""

    def __init__(self, dpi=96, wm="openbox", size="1024x768"):
        options = ["--dpi", str(dpi), "--size", size] + (["--wm", wm] if wm else ["--no-wm"])
        self.launcher = subprocess.Popen([str(WITH_DISPLAY), *options], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        name = self.launcher.stdout.readline().strip()
        if not name:
            self.launcher.wait(timeout=30)
            raise RuntimeError(f"with-display did not start a display (status {self.launcher.returncode})")
        os.environ["DISPLAY"] = name

    def close(self):
        self.launcher.stdin.close()
        self.launcher.wait(timeout=30)


def wait_for(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def visible_windows():
    """(id, name) of every visible top-level window."""
    ids = run("xdotool", "search", "--onlyvisible", "--name", ".", check=False).stdout.split()
    windows = []
    for wid in ids:
        name = run("xdotool", "getwindowname", wid, check=False).stdout.rstrip("\n")
        windows.append((int(wid), name))
    return windows


def client_origin(wid):
    """The client area's absolute position (xdotool's is wrong under a reparenting manager)."""
    info = run("xwininfo", "-id", str(wid)).stdout
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    return x, y


def frame_extents(wid):
    """left, right, top, bottom of the manager's frame; zeros where it sets none."""
    text = run("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS", check=False).stdout
    numbers = re.findall(r"\d+", text.split("=", 1)[-1]) if "=" in text else []
    return tuple(int(n) for n in numbers) if len(numbers) == 4 else (0, 0, 0, 0)


def run_case(name, start, body):
    """One row of a table: start() makes what body checks, which is cleaned up however the row
    ends. Prints the row's verdict and answers whether it passed."""
    started = None
    try:
        started = start()
        body(started)
        print(f"ok      {name}", flush=True)
        return True
    except AssertionError as error:
        print(f"FAILED  {name}: {error}", flush=True)
        return False
    finally:
        if started:
            started.clean_up()
