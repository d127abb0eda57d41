#!/usr/bin/env python3
"""End-to-end scenarios: the real program on a private Xvfb with a window manager, driven
with real clicks and key presses through xdotool, judged by what a user would see: the bytes
of Data/main.scm, whether a message box came up, where the window stands, the exit status.

One table of scenarios serves every build; a launcher says how to start the program.
"""
import argparse
import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from x11 import Display, client_origin, frame_extents, run, visible_windows, wait_for

# The stored places of the buttons, in client pixels at 96 dpi (the display runs at 96 dpi).
BUTTONS = {"Button3": (16, 48, 137, 33), "Button1": (16, 88, 137, 33), "Button2": (16, 128, 137, 33)}
FRAME_AT = (192, 107)

VARIANTS = {"org.main.scm": b"(org)\n", "vusk.main.scm": b"(vusk)\r\n\x00\xff", "qeb.main.scm": b"(qeb)\n"}
OLD = b"(old)\n"
ALL = {**VARIANTS, "main.scm": OLD}


def without(name):
    return {k: v for k, v in ALL.items() if k != name}


# name, files in Data, steps, bytes of main.scm afterwards (None: absent).
# Steps: ("click", button), ("key", keys), ("message",) a box must be up, ("no message",),
# ("resize", w, h), ("maximize",), ("frame at", x, y), ("icon",), ("close", how) with how
# "close box" or "alt+F4"; every scenario ends by closing, and the program must exit 0.
SCENARIOS = [
    ("a click on org.main.scm activates org", ALL, [("click", "Button3"), ("no message",)], VARIANTS["org.main.scm"]),
    ("a click on vusk.main.scm activates vusk", ALL, [("click", "Button1"), ("no message",)], VARIANTS["vusk.main.scm"]),
    ("a click on qeb.main.scm activates qeb", ALL, [("click", "Button2"), ("no message",)], VARIANTS["qeb.main.scm"]),
    ("a click creates a missing main.scm", without("main.scm"), [("click", "Button2")], VARIANTS["qeb.main.scm"]),
    ("Space right after start activates the middle button", ALL, [("key", "space"), ("no message",)],
     VARIANTS["vusk.main.scm"]),
    ("Tab moves to the bottom button", ALL, [("key", "Tab space")], VARIANTS["qeb.main.scm"]),
    ("Tab twice moves to the top button", ALL, [("key", "Tab Tab Return")], VARIANTS["org.main.scm"]),
    ("Tab wraps round to the middle button", ALL, [("key", "Tab Tab Tab space")], VARIANTS["vusk.main.scm"]),
    ("Shift+Tab goes backwards to the top button", ALL, [("key", "shift+Tab space")], VARIANTS["org.main.scm"]),
    ("a missing variant is reported and Enter dismisses the box", without("qeb.main.scm"),
     [("click", "Button2"), ("message",), ("key", "Return"), ("no message",)], OLD),
    ("a missing variant chosen by Space, dismissed with Space", without("vusk.main.scm"),
     [("key", "space"), ("message",), ("key", "space"), ("no message",), ("click", "Button3")],
     VARIANTS["org.main.scm"]),
    ("after the box the focus is back on the button that had it", without("qeb.main.scm"),
     [("key", "Tab space"), ("message",), ("key", "Return"), ("no message",), ("key", "space"), ("message",),
      ("key", "Return")], OLD),
    ("a failed copy is reported", {**ALL, "main.scm": ("read-only", OLD)},
     [("click", "Button3"), ("message",), ("key", "Return"), ("no message",)], OLD),
    ("Escape closes nothing", ALL, [("key", "Escape"), ("no message",), ("click", "Button1")],
     VARIANTS["vusk.main.scm"]),
    ("resizing leaves every button where it was", ALL, [("resize", 420, 360), ("click", "Button2")],
     VARIANTS["qeb.main.scm"]),
    ("maximising leaves every button where it was", ALL, [("maximize",), ("click", "Button3")],
     VARIANTS["org.main.scm"]),
    ("the window opens with its frame at 192, 107 and shows its icon", ALL, [("frame at", *FRAME_AT), ("icon",)],
     OLD),
    ("the close box ends the program", ALL, [("close", "close box")], OLD),
    ("Alt+F4 ends the program", ALL, [("close", "alt+F4")], OLD),
]


class NativeLauncher:
    """Starts a Linux build directly."""

    def __init__(self, program):
        self.program = str(pathlib.Path(program).resolve())
        # The title rule: the file name cut at its first dot, the rest after the first in lower case.
        name = pathlib.Path(program).name.split(".")[0]
        self.title = name[:1] + name[1:].lower()

    def start(self, folder):
        return subprocess.Popen([self.program], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self):
        pass

    def frame_origin(self, wid):
        """Where the window's outer frame stands on the screen."""
        x, y = client_origin(wid)
        left, _, top, _ = frame_extents(wid)
        return x - left, y - top


class WineLauncher(NativeLauncher):
    """Starts a Windows build under Wine, in one throwaway prefix for the whole run."""

    WINE_RUN = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "wine-run"

    def __init__(self, program):
        super().__init__(program)
        self.env = {**os.environ, "WINE_RUN_PREFIX": tempfile.mkdtemp(prefix="pelorin-e2e-wine-")}
        subprocess.run([self.WINE_RUN], env=self.env, check=True, timeout=120)
        atexit.register(lambda: (self.stop(), shutil.rmtree(self.env["WINE_RUN_PREFIX"], ignore_errors=True)))

    def start(self, folder):
        return subprocess.Popen([self.WINE_RUN, self.program], cwd=folder, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def frame_origin(self, wid):
        # Wine keeps the client area where Windows has it, inside Windows' own frame (4 px
        # borders, a 19 px caption), and lets the window manager draw its frame round that.
        x, y = client_origin(wid)
        return x - 4, y - 4 - 19

    def stop(self):
        # Ends whatever a scenario left running in the prefix.
        subprocess.run(["wineserver", "-k"], env={**self.env, "WINEPREFIX": self.env["WINE_RUN_PREFIX"]},
                       check=False, capture_output=True)


LAUNCHERS = {"native": NativeLauncher, "wine": WineLauncher}


class Session:
    """One start of the program in a fresh folder."""

    def __init__(self, launcher, files):
        self.launcher = launcher
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-e2e-"))
        data = self.folder / "Data"
        data.mkdir()
        for name, content in files.items():
            read_only = isinstance(content, tuple)
            path = data / name
            path.write_bytes(content[1] if read_only else content)
            if read_only:
                path.chmod(0o444)
        self.process = launcher.start(self.folder)
        self.main = wait_for(self.main_window, "the main window")
        run("xdotool", "windowactivate", "--sync", str(self.main), check=False)
        time.sleep(0.2)

    def main_window(self):
        if self.process.poll() is not None:
            raise AssertionError("the program ended early: " + self.process.stderr.read().decode())
        for wid, name in visible_windows():
            if name == "Pelorin":
                return wid
        return None

    def message_boxes(self):
        return [wid for wid, name in visible_windows() if name == self.launcher.title and wid != self.main]

    def step(self, action, *args):
        if action == "click":
            left, top, width, height = BUTTONS[args[0]]
            x, y = client_origin(self.main)
            run("xdotool", "mousemove", str(x + left + width // 2), str(y + top + height // 2), "click", "1")
            time.sleep(0.4)
        elif action == "key":
            run("xdotool", "key", "--delay", "60", *args[0].split())
            time.sleep(0.4)
        elif action == "message":
            box = wait_for(self.message_boxes, "a message box")[0]
            run("xdotool", "windowactivate", "--sync", str(box), check=False)
            time.sleep(0.2)
        elif action == "no message":
            time.sleep(0.3)
            assert not self.message_boxes(), "a message box is up"
        elif action == "resize":
            run("xdotool", "windowsize", str(self.main), str(args[0]), str(args[1]))
            time.sleep(0.5)
        elif action == "maximize":
            run("wmctrl", "-i", "-r", hex(self.main), "-b", "add,maximized_vert,maximized_horz")
            time.sleep(0.5)
        elif action == "frame at":
            at = self.launcher.frame_origin(self.main)
            assert at == args, f"the frame stands at {at}"
        elif action == "icon":
            icon = run("xprop", "-id", str(self.main), "_NET_WM_ICON", check=False).stdout
            assert "Icon (32 x 32)" in icon, "the window has no 32 x 32 icon"
        elif action == "close":
            self.close(args[0])
        else:
            raise ValueError(action)

    def close(self, how="close box"):
        if self.process.poll() is None:
            if how == "alt+F4":
                run("xdotool", "windowactivate", "--sync", str(self.main), check=False)
                run("xdotool", "key", "alt+F4")
            else:
                run("wmctrl", "-i", "-c", hex(self.main))  # the window manager's close: WM_DELETE_WINDOW
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the program did not end when its window was closed")
        assert status == 0, f"exit status {status}"

    def main_bytes(self):
        path = self.folder / "Data" / "main.scm"
        return path.read_bytes() if path.is_file() else None

    def clean_up(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.launcher.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", choices=sorted(LAUNCHERS), default="native")
    parser.add_argument("--only", help="run only scenarios whose name holds this text")
    options = parser.parse_args()

    display = Display()
    launcher = LAUNCHERS[options.launcher](options.program)
    passed = failed = 0
    try:
        for name, files, steps, main_after in SCENARIOS:
            if options.only and options.only not in name:
                continue
            session = None
            try:
                session = Session(launcher, files)
                for step in steps:
                    session.step(*step)
                session.close()
                got = session.main_bytes()
                assert got == main_after, f"main.scm holds {got!r}, expected {main_after!r}"
                print(f"ok      {name}")
                passed += 1
            except AssertionError as error:
                print(f"FAILED  {name}: {error}")
                failed += 1
            finally:
                if session:
                    session.clean_up()
    finally:
        display.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
