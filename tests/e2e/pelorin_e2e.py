#!/usr/bin/env python3
"""End-to-end scenarios: the real program on a private Xvfb with a window manager, driven
with real clicks and key presses through xdotool, judged by what a user would see: the bytes
of Data/main.scm, whether a message box came up, where the window stands, the exit status.

One table of scenarios serves every build, each on the desktop its row names (window manager,
dpi, fonts, no display at all); a launcher says how to start the program.
"""
import argparse
import atexit
import dataclasses
import itertools
import os
import pathlib
import re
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


@dataclasses.dataclass(frozen=True)
class Desktop:
    """What a scenario runs on."""
    wm: str | None = "openbox"  # a manager scripts/with-display knows, or None for none
    dpi: int = 96               # of the screen, and of the Wine prefix
    display: bool = True        # False: started with no DISPLAY at all
    wine_fonts: bool = True     # False: a plain Wine prefix, without Wine's own fonts, as ~/.wine is
    only: str | None = None     # the one launcher the row is for; None: every one


DESKTOP = Desktop()
# The stored 179 x 210 frame less the classic borders and caption: the client area wherever
# the text is 13 px high or less (below 96 dpi, or a stand-in font that draws smaller).
STORED_CLIENT = ("client size", 171, 183)


# name, desktop, files in Data, steps, bytes of main.scm afterwards (None: absent).
# Steps: ("click", button), ("key", keys), ("message",) a box must be up, ("no message",),
# ("resize", w, h), ("maximize",), ("minimize",), ("restore",), ("frame at", x, y),
# ("client size", w, h), ("icon",), ("replace the program",) as a package upgrade does while it
# runs, ("close", how) with how "close box" or "alt+F4"; every scenario ends by closing, and
# the program must exit 0. ("start fails",): the program, started without a display, ends
# at once with a failure status and says why.
SCENARIOS = [
    ("a click on org.main.scm activates org", DESKTOP, ALL, [("click", "Button3"), ("no message",)],
     VARIANTS["org.main.scm"]),
    ("a click on vusk.main.scm activates vusk", DESKTOP, ALL, [("click", "Button1"), ("no message",)],
     VARIANTS["vusk.main.scm"]),
    ("a click on qeb.main.scm activates qeb", DESKTOP, ALL, [("click", "Button2"), ("no message",)],
     VARIANTS["qeb.main.scm"]),
    ("a click creates a missing main.scm", DESKTOP, without("main.scm"), [("click", "Button2")],
     VARIANTS["qeb.main.scm"]),
    ("Space right after start activates the middle button", DESKTOP, ALL, [("key", "space"), ("no message",)],
     VARIANTS["vusk.main.scm"]),
    ("Tab moves to the bottom button", DESKTOP, ALL, [("key", "Tab space")], VARIANTS["qeb.main.scm"]),
    ("Tab twice moves to the top button", DESKTOP, ALL, [("key", "Tab Tab Return")], VARIANTS["org.main.scm"]),
    ("Tab wraps round to the middle button", DESKTOP, ALL, [("key", "Tab Tab Tab space")], VARIANTS["vusk.main.scm"]),
    ("Shift+Tab goes backwards to the top button", DESKTOP, ALL, [("key", "shift+Tab space")],
     VARIANTS["org.main.scm"]),
    ("a missing variant is reported and Enter dismisses the box", DESKTOP, without("qeb.main.scm"),
     [("click", "Button2"), ("message",), ("key", "Return"), ("no message",)], OLD),
    ("a missing variant chosen by Space, dismissed with Space", DESKTOP, without("vusk.main.scm"),
     [("key", "space"), ("message",), ("key", "space"), ("no message",), ("click", "Button3")],
     VARIANTS["org.main.scm"]),
    ("after the box the focus is back on the button that had it", DESKTOP, without("qeb.main.scm"),
     [("key", "Tab space"), ("message",), ("key", "Return"), ("no message",), ("key", "space"), ("message",),
      ("key", "Return")], OLD),
    ("a failed copy is reported", DESKTOP, {**ALL, "main.scm": ("read-only", OLD)},
     [("click", "Button3"), ("message",), ("key", "Return"), ("no message",)], OLD),
    ("Escape closes nothing", DESKTOP, ALL, [("key", "Escape"), ("no message",), ("click", "Button1")],
     VARIANTS["vusk.main.scm"]),
    ("resizing leaves every button where it was", DESKTOP, ALL, [("resize", 420, 360), ("click", "Button2")],
     VARIANTS["qeb.main.scm"]),
    ("maximising leaves every button where it was", DESKTOP, ALL, [("maximize",), ("click", "Button3")],
     VARIANTS["org.main.scm"]),
    ("the window opens with its frame at 192, 107 and shows its icon", DESKTOP, ALL,
     [("frame at", *FRAME_AT), STORED_CLIENT, ("icon",)], OLD),
    ("the close box ends the program", DESKTOP, ALL, [("close", "close box")], OLD),
    ("Alt+F4 ends the program", DESKTOP, ALL, [("close", "alt+F4")], OLD),
    # Without a manager, Wine's own boxes take no keys at all until clicked (TESTING-NOTES).
    ("after the box the focus is back on the button that had it, with no window manager",
     Desktop(wm=None, only="native"), without("qeb.main.scm"),
     [("key", "Tab space"), ("message",), ("key", "Return"), ("no message",), ("key", "space"), ("message",),
      ("key", "Return")], OLD),
    ("under twm, which sets no frame extents, the frame stands at 192, 107", Desktop(wm="twm"), ALL,
     [("frame at", *FRAME_AT), ("click", "Button3")], VARIANTS["org.main.scm"]),
    ("minimise and restore keep the focused button", DESKTOP, ALL,
     [("key", "shift+Tab"), ("minimize",), ("restore",), ("key", "space")], VARIANTS["org.main.scm"]),
    # Wine draws its caption to the prefix's dpi, so there the client area tells nothing of the
    # frame; form_test_72dpi checks Wine's frame below 96 dpi.
    ("at 25 dpi the window keeps its stored size", Desktop(dpi=25, only="native"), ALL,
     [STORED_CLIENT, ("click", "Button2")], VARIANTS["qeb.main.scm"]),
    ("in a prefix without Wine's fonts the window keeps its stored size", Desktop(wine_fonts=False, only="wine"),
     ALL, [STORED_CLIENT, ("click", "Button2")], VARIANTS["qeb.main.scm"]),
    ("the message box is titled with the program's name after the program is replaced", DESKTOP,
     without("qeb.main.scm"),
     [("replace the program",), ("click", "Button2"), ("message",), ("key", "Return"), ("no message",)], OLD),
    ("without a display the program says so and fails", Desktop(display=False), ALL, [("start fails",)], OLD),
]


class NativeLauncher:
    """Starts a Linux build directly."""

    def __init__(self, program):
        self.program = pathlib.Path(program).resolve()
        # The title rule: the file name cut at its first dot, the rest after the first in lower case.
        name = self.program.name.split(".")[0]
        self.title = name[:1] + name[1:].lower()

    def start(self, program, folder, desktop, arguments=(), stdout=subprocess.DEVNULL):
        return subprocess.Popen([str(program), *arguments], cwd=folder, env=self.environment(desktop),
                                stdout=stdout, stderr=subprocess.PIPE)

    @staticmethod
    def environment(desktop):
        return {k: v for k, v in os.environ.items() if desktop.display or k != "DISPLAY"}

    def stop(self):
        pass

    def frame_origin(self, wid):
        """Where the window's outer frame stands on the screen."""
        return frame_corner(wid)


class WineLauncher(NativeLauncher):
    """Starts a Windows build under Wine, in one throwaway prefix per kind of desktop for the run."""

    WINE_RUN = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "wine-run"

    def __init__(self, program):
        super().__init__(program)
        self.prefixes = {}  # (dpi, Wine's fonts) -> prefix
        self.prefix = None  # the one in use
        atexit.register(self.remove_prefixes)

    def start(self, program, folder, desktop, arguments=(), stdout=subprocess.DEVNULL):
        key = (desktop.dpi, desktop.wine_fonts)
        if key not in self.prefixes:
            self.prefixes[key] = tempfile.mkdtemp(prefix="pelorin-e2e-wine-")
            settings = {"WINE_RUN_PREFIX": self.prefixes[key], "WINE_RUN_DPI": str(desktop.dpi)}
            if not desktop.wine_fonts:
                settings["WINE_RUN_FONTS"] = "none"
            subprocess.run([self.WINE_RUN], env={**os.environ, **settings}, check=True, timeout=120)
        self.prefix = self.prefixes[key]
        if desktop.display:
            command, settings = [self.WINE_RUN, str(program)], {"WINE_RUN_PREFIX": self.prefix}
        else:
            # wine-run would lend it a display; Wine itself starts with none.
            command, settings = ["wine", str(program)], {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all"}
        return subprocess.Popen([*command, *arguments], cwd=folder, env={**self.environment(desktop), **settings},
                                stdout=stdout, stderr=subprocess.PIPE)

    def frame_origin(self, wid):
        # Wine keeps the client area where Windows has it, inside Windows' own frame (4 px
        # borders, a 19 px caption), and lets the window manager draw its frame round that.
        x, y = client_origin(wid)
        return x - 4, y - 4 - 19

    def stop(self):
        # Ends whatever a scenario left running in the prefix.
        if self.prefix:
            subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": self.prefix}, check=False,
                           capture_output=True)

    def remove_prefixes(self):
        for prefix in self.prefixes.values():
            self.prefix = prefix
            self.stop()
            shutil.rmtree(prefix, ignore_errors=True)


LAUNCHERS = {"native": NativeLauncher, "wine": WineLauncher}


def top_level(wid):
    """The window that holds wid on the root: the manager's frame, or wid itself if unframed."""
    while True:
        tree = run("xwininfo", "-tree", "-id", str(wid)).stdout
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)( \(the root window\))?", tree)
        if not parent or parent.group(2):
            return wid
        wid = int(parent.group(1), 16)


def frame_corner(wid):
    """The outer frame's top-left: the client area's less the frame extents, where the manager
    sets them (some managers' frame windows carry invisible borders), else the corner of the
    frame window itself (twm), which without a manager is the client area's own."""
    x, y = client_origin(wid)
    extents = frame_extents(wid)
    if any(extents):
        return x - extents[0], y - extents[2]
    return client_origin(top_level(wid))


def client_size(wid):
    info = run("xwininfo", "-id", str(wid)).stdout
    return (int(re.search(r"Width:\s+(\d+)", info).group(1)), int(re.search(r"Height:\s+(\d+)", info).group(1)))


class Session:
    """One start of the program, a private copy of it, in a fresh folder."""

    def __init__(self, launcher, desktop, files):
        self.launcher = launcher
        self.desktop = desktop
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-e2e-"))
        data = self.folder / "Data"
        data.mkdir()
        for name, content in files.items():
            read_only = isinstance(content, tuple)
            path = data / name
            path.write_bytes(content[1] if read_only else content)
            if read_only:
                path.chmod(0o444)
        (self.folder / "bin").mkdir()
        self.program = self.folder / "bin" / launcher.program.name
        shutil.copy2(launcher.program, self.program)
        self.process = launcher.start(self.program, self.folder, desktop)
        self.ended = False
        if desktop.display:
            self.main = wait_for(self.main_window, "the main window")
            self.focus(self.main)

    def focus(self, wid):
        """Gives wid the keyboard: through the manager where it offers that, else directly."""
        how = "windowactivate" if self.desktop.wm == "openbox" else "windowfocus"
        run("xdotool", how, "--sync", str(wid), check=False)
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
            self.focus(box)
        elif action == "no message":
            time.sleep(0.3)
            assert not self.message_boxes(), "a message box is up"
        elif action == "resize":
            run("xdotool", "windowsize", str(self.main), str(args[0]), str(args[1]))
            time.sleep(0.5)
        elif action == "maximize":
            run("wmctrl", "-i", "-r", hex(self.main), "-b", "add,maximized_vert,maximized_horz")
            time.sleep(0.5)
        elif action == "minimize":
            run("xdotool", "windowminimize", "--sync", str(self.main))
            time.sleep(0.5)
        elif action == "restore":
            self.focus(self.main)
            time.sleep(0.3)
        elif action == "frame at":
            at = self.launcher.frame_origin(self.main)
            assert at == args, f"the frame stands at {at}"
        elif action == "client size":
            size = client_size(self.main)
            assert size == args, f"the client area is {size[0]} x {size[1]}"
        elif action == "icon":
            icon = run("xprop", "-id", str(self.main), "_NET_WM_ICON", check=False).stdout
            assert "Icon (32 x 32)" in icon, "the window has no 32 x 32 icon"
        elif action == "replace the program":
            new = self.program.with_name(self.program.name + ".new")
            shutil.copy2(self.launcher.program, new)
            os.replace(new, self.program)
        elif action == "start fails":
            try:
                status = self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise AssertionError("the program did not end")
            said = self.process.stderr.read().decode()
            assert status == 1, f"exit status {status}"
            assert f"{self.launcher.title}: cannot start: " in said, f"it said {said!r}"
            self.ended = True
        elif action == "close":
            self.close(args[0])
        else:
            raise ValueError(action)

    def close(self, how=None):
        if self.ended:
            return
        # Only a manager that offers it closes a window on request; Alt+F4 works everywhere.
        how = how or ("close box" if self.desktop.wm == "openbox" else "alt+F4")
        if self.process.poll() is None:
            if how == "alt+F4":
                self.focus(self.main)
                run("xdotool", "key", "alt+F4")
            else:
                run("wmctrl", "-i", "-c", hex(self.main))  # the window manager's close: WM_DELETE_WINDOW
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the program did not end when its window was closed")
        assert status == 0, f"exit status {status}"
        self.ended = True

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

    launcher = LAUNCHERS[options.launcher](options.program)
    rows = [row for row in SCENARIOS if (not options.only or options.only in row[0])
            and row[1].only in (None, options.launcher)]
    # One display for each manager and dpi, in the table's order within each.
    def display_of(row):
        return row[1].wm or "", row[1].dpi
    passed = failed = 0
    for (wm, dpi), group in itertools.groupby(sorted(rows, key=display_of), key=display_of):
        display = Display(dpi=dpi, wm=wm or None)
        try:
            for name, desktop, files, steps, main_after in group:
                session = None
                try:
                    session = Session(launcher, desktop, files)
                    for step in steps:
                        session.step(*step)
                    session.close()
                    got = session.main_bytes()
                    assert got == main_after, f"main.scm holds {got!r}, expected {main_after!r}"
                    print(f"ok      {name}", flush=True)
                    passed += 1
                except AssertionError as error:
                    print(f"FAILED  {name}: {error}", flush=True)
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
