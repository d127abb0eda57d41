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
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

from x11 import Display, client_origin, frame_extents, run, run_case, visible_windows, wait_for

class Unknown(AssertionError):
    """A button, label or caption the stored window has no entry for, as a table or a form1.json
    left behind by a rename names: the case that meets it fails saying so."""


class Known(dict):
    """A table of the stored window whose missing key fails as Unknown, naming the key and the
    keys it has, not as a bare KeyError."""

    def __init__(self, kind, entries):
        super().__init__(entries)
        self.kind = kind

    def __missing__(self, key):
        raise Unknown(f"{key!r} is no {self.kind}; known: {', '.join(map(repr, self))}")


class Form:
    """The main window as stored, read from the form1.json that form-facts writes at build time
    (the build folder's top): the buttons' places in client pixels at 96 dpi (the displays here
    run at 96 dpi), their captions, tab order and missing messages, the labels, the frame's
    caption, place and size."""

    def __init__(self, path):
        facts = json.loads(pathlib.Path(path).read_text())
        form, frame = facts["form"], facts["frame"]
        buttons = [c for c in facts["controls"] if c["class"] == "TButton"]
        self.buttons = Known("button", {c["name"]: (c["left"], c["top"], c["width"], c["height"]) for c in buttons})
        self.captions = Known("button", {c["name"]: c["caption"] for c in buttons})
        self.tab_order = [c["name"] for c in sorted(buttons, key=lambda c: c["tab_order"])]
        # Its texts, the labels: name -> (caption, left, top, width, height).
        self.labels = Known("label", {c["name"]: (c["caption"], c["left"], c["top"], c["width"], c["height"])
                                      for c in facts["controls"] if c["class"] == "TLabel"})
        self.caption = form["caption"]
        # What the box says when a button's variant is missing, by button.
        message_of = Known("variant's caption", {v["caption"]: v["missing_message"] for v in facts["variants"]})
        self.missing_messages = Known("button", {name: message_of[caption] for name, caption in self.captions.items()})
        self.frame_at = (form["left"], form["top"])
        self.border, self.caption_height = frame["border"], frame["caption"]
        # The stored frame less the classic borders and caption: the client area wherever the
        # text is 13 px high or less (below 96 dpi, or a stand-in font that draws smaller).
        self.client_size = (form["width"] - 2 * frame["border"], form["height"] - 2 * frame["border"] - frame["caption"])
        # Each variant's bytes: its own, with a line end and bytes that a text copy would mangle.
        self.variants = Known("variant's caption", {caption: f"({caption})\r\n".encode() + b"\x00\xff"
                                                    for caption in self.captions.values()})

    def files(self, without=None):
        """Data with every variant and an old main.scm, less the variant of the button named without."""
        files = {**self.variants, "main.scm": OLD}
        if without:
            del files[self.captions[without]]
        return files

    def bytes_of(self, button):
        return self.variants[self.captions[button]]


def stored_form(path):
    """The Form in path, for a run's start: one that does not add up ends the run saying why."""
    try:
        return Form(path)
    except Unknown as error:
        sys.exit(f"FAILED  {path}: {error}")


OLD = b"(old)\n"
# Where FLTK keeps its system-wide options, which it writes back as root.
SYSTEM_FLTK = pathlib.Path("/etc/fltk")


@dataclasses.dataclass(frozen=True)
class Desktop:
    """What a scenario runs on."""
    wm: str | None = "openbox"  # a manager scripts/with-display knows, or None for none
    dpi: int = 96               # of the screen, and of the Wine prefix
    display: bool = True        # False: started with no DISPLAY at all
    wine_fonts: bool = True     # False: a plain Wine prefix, without Wine's own fonts, as ~/.wine is
    only: str | None = None     # the one launcher the row is for; None: every one
    slow_sync: bool = False     # every flush of the program takes seconds, as on a busy disk (slow_sync.c)


DESKTOP = Desktop()


def scenarios(form):
    """name, desktop, files in Data, steps, what main.scm holds afterwards: the variant of the
    button named, OLD, or None for absent. The rows follow the form: one click row per button,
    the keyboard rows along its tab order.

    Steps: ("click", button), ("key", keys), ("message",) a box must be up, ("no message",),
    ("resize", w, h), ("maximize",), ("minimize",), ("restore",), ("frame at stored place",),
    ("stored client size",), ("icon",), ("replace the program",) as a package upgrade does while
    it runs, ("close", how) with how "close box" or "alt+F4"; every scenario ends by closing, and
    the program must exit 0. ("start fails",): the program, started without a display, ends at
    once with a failure status and says why."""
    first, second, last = form.tab_order[0], form.tab_order[1], form.tab_order[-1]
    top = min(form.buttons, key=lambda name: form.buttons[name][1])
    everything = form.files()
    tabs_round = " ".join(["Tab"] * len(form.tab_order))
    rows = [(f"a click on {form.captions[button]} activates it", DESKTOP, everything,
             [("click", button), ("no message",)], button) for button in form.buttons]
    rows += [
        ("a click creates a missing main.scm", DESKTOP, {**everything, "main.scm": None}, [("click", second)], second),
        ("Space right after start activates the first button in tab order", DESKTOP, everything,
         [("key", "space"), ("no message",)], first),
        ("Tab moves to the second button in tab order", DESKTOP, everything, [("key", "Tab space")], second),
        ("Tab goes on to the last button in tab order", DESKTOP, everything,
         [("key", " ".join(["Tab"] * (len(form.tab_order) - 1)) + " Return")], last),
        ("Tab wraps round to the first button", DESKTOP, everything, [("key", tabs_round + " space")], first),
        ("Shift+Tab goes backwards to the last button", DESKTOP, everything, [("key", "shift+Tab space")], last),
        ("a missing variant is reported and Enter dismisses the box", DESKTOP, form.files(without=second),
         [("click", second), ("message",), ("key", "Return"), ("no message",)], OLD),
        ("a missing variant chosen by Space, dismissed with Space", DESKTOP, form.files(without=first),
         [("key", "space"), ("message",), ("key", "space"), ("no message",), ("click", last)], last),
        ("after the box the focus is back on the button that had it", DESKTOP, form.files(without=second),
         [("key", "Tab space"), ("message",), ("key", "Return"), ("no message",), ("key", "space"), ("message",),
          ("key", "Return")], OLD),
        ("a failed copy is reported", DESKTOP, {**everything, "main.scm": ("read-only", OLD)},
         [("click", top), ("message",), ("key", "Return"), ("no message",)], OLD),
        ("Escape closes nothing", DESKTOP, everything, [("key", "Escape"), ("no message",), ("click", first)], first),
        ("resizing leaves every button where it was", DESKTOP, everything, [("resize", 420, 360), ("click", second)],
         second),
        ("maximising leaves every button where it was", DESKTOP, everything, [("maximize",), ("click", top)], top),
        ("the window opens with its frame at its stored place and size, and shows its icon", DESKTOP, everything,
         [("frame at stored place",), ("stored client size",), ("icon",)], OLD),
        ("the close box ends the program", DESKTOP, everything, [("close", "close box")], OLD),
        ("Alt+F4 ends the program", DESKTOP, everything, [("close", "alt+F4")], OLD),
        # Without a manager, Wine's own boxes take no keys at all until clicked (TESTING-NOTES).
        ("after the box the focus is back on the button that had it, with no window manager",
         Desktop(wm=None, only="native"), form.files(without=second),
         [("key", "Tab space"), ("message",), ("key", "Return"), ("no message",), ("key", "space"), ("message",),
          ("key", "Return")], OLD),
        ("under twm, which sets no frame extents, the frame stands at its stored place", Desktop(wm="twm"),
         everything, [("frame at stored place",), ("click", top)], top),
        ("minimise and restore keep the focused button", DESKTOP, everything,
         [("key", "shift+Tab"), ("minimize",), ("restore",), ("key", "space")], last),
        # Wine draws its caption to the prefix's dpi, so there the client area tells nothing of the
        # frame; form_test_72dpi checks Wine's frame below 96 dpi.
        ("at 25 dpi the window keeps its stored size", Desktop(dpi=25, only="native"), everything,
         [("stored client size",), ("click", second)], second),
        ("in a prefix without Wine's fonts the window keeps its stored size", Desktop(wine_fonts=False, only="wine"),
         everything, [("stored client size",), ("click", second)], second),
        ("the message box is titled with the program's name after the program is replaced", DESKTOP,
         form.files(without=second),
         [("replace the program",), ("click", second), ("message",), ("key", "Return"), ("no message",)], OLD),
        ("without a display the program says so and fails", Desktop(display=False), everything, [("start fails",)],
         OLD),
        # A switch whose flushes take seconds: the window stays alive meanwhile.
        ("a press during a long switch is clicked after it", Desktop(slow_sync=True), everything,
         [("click", first), ("click", second)], second),
        ("the window closes at once during a long switch, which still ends whole", Desktop(slow_sync=True),
         everything, [("click", first), ("close during a switch",)], first),
    ]
    return rows


def slow_sync_library():
    """slow_sync.c, built once per run into a scratch folder of its own."""
    if not hasattr(slow_sync_library, "path"):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-e2e-slow-sync-"))
        atexit.register(shutil.rmtree, folder, True)
        library = folder / "slow_sync.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library),
                        str(pathlib.Path(__file__).with_name("slow_sync.c")), "-ldl"], check=True)
        slow_sync_library.path = library
    return slow_sync_library.path


class NativeLauncher:
    """Starts a Linux build directly."""

    def __init__(self, program):
        self.program = pathlib.Path(program).resolve()
        # The title rule: the file name cut at its first dot, the rest after the first in lower case.
        name = self.program.name.split(".")[0]
        self.title = name[:1] + name[1:].lower()

    def start(self, program, folder, desktop, arguments=(), stdout=subprocess.DEVNULL, home=None, system_fltk=None):
        """home: the HOME it is given. system_fltk: a folder that stands in for /etc/fltk, where
        FLTK writes its system-wide options as root: in a mount namespace of the program's own,
        so that nothing it writes there reaches the machine's /etc, and the case sees it."""
        environment = self.environment(desktop)
        if home:
            environment["HOME"] = str(home)
        command = [str(program), *arguments]
        if system_fltk:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/fltk && exec "$@"', str(system_fltk), *command]
        return subprocess.Popen(command, cwd=folder, env=environment, stdout=stdout, stderr=subprocess.PIPE)

    @staticmethod
    def can_stand_in_for_system_fltk():
        """Only root may make the mount namespace, and only an /etc/fltk that is there can be covered."""
        return os.geteuid() == 0 and SYSTEM_FLTK.is_dir() and shutil.which("unshare") is not None

    def writes_nowhere_else(self):
        """Whether a start may change nothing but Data: for the Linux program, not its HOME nor
        /etc/fltk, where FLTK would write its preferences."""
        return True

    @staticmethod
    def environment(desktop):
        environment = {k: v for k, v in os.environ.items() if desktop.display or k != "DISPLAY"}
        if desktop.slow_sync:
            environment.update(LD_PRELOAD=str(slow_sync_library()), SLOW_SYNC_SECONDS="2")
        return environment

    def stop(self):
        pass

    def frame_origin(self, wid, form):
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

    def writes_nowhere_else(self):
        return False  # Wine writes its prefix, which is the launcher's

    @staticmethod
    def can_stand_in_for_system_fltk():
        return False

    def start(self, program, folder, desktop, arguments=(), stdout=subprocess.DEVNULL, home=None, system_fltk=None):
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

    def frame_origin(self, wid, form):
        # Wine keeps the client area where Windows has it, inside Windows' own classic frame, and
        # lets the window manager draw its frame round that.
        x, y = client_origin(wid)
        return x - form.border, y - form.border - form.caption_height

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

    def __init__(self, launcher, desktop, files, form):
        self.launcher = launcher
        self.desktop = desktop
        self.form = form
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-e2e-"))
        data = self.folder / "Data"
        data.mkdir()
        for name, content in files.items():
            if content is None:
                continue
            read_only = isinstance(content, tuple)
            path = data / name
            path.write_bytes(content[1] if read_only else content)
            if read_only:
                path.chmod(0o444)
        (self.folder / "bin").mkdir()
        self.program = self.folder / "bin" / launcher.program.name
        shutil.copy2(launcher.program, self.program)
        # A fresh HOME, which a start must leave empty (the window manager keeps its own), and
        # where it can be, a fresh stand-in for /etc/fltk.
        self.home = self.folder / "home"
        self.home.mkdir()
        self.system_fltk = None
        if launcher.can_stand_in_for_system_fltk():
            self.system_fltk = self.folder / "etc-fltk"
            self.system_fltk.mkdir()
        self.process = launcher.start(self.program, self.folder, desktop, home=self.home,
                                      system_fltk=self.system_fltk)
        self.ended = False
        if desktop.display:
            self.main = wait_for(self.main_window, "the main window")
            self.settle()
            self.focus(self.main)

    def settle(self):
        """A slower build (the sanitizers') may move its window into place a moment after it shows,
        and a click aimed meanwhile misses: with PELORIN_TEST_SETTLE_SECONDS, waits until the frame
        stands at its stored place, or has stood still for 1.2 s, or that long has passed."""
        deadline = time.monotonic() + float(os.environ.get("PELORIN_TEST_SETTLE_SECONDS", "0"))
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            at = self.launcher.frame_origin(self.main, self.form)
            if at != last:
                last, since = at, time.monotonic()
            elif at == self.form.frame_at or time.monotonic() - since >= 1.2:
                return
            time.sleep(0.05)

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
            left, top, width, height = self.form.buttons[args[0]]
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
        elif action == "frame at stored place":
            # A slower build (the sanitizers') may move its frame into place a moment after the
            # window shows: PELORIN_TEST_SETTLE_SECONDS waits that long. Otherwise one look.
            deadline = time.monotonic() + float(os.environ.get("PELORIN_TEST_SETTLE_SECONDS", "0"))
            while (at := self.launcher.frame_origin(self.main, self.form)) != self.form.frame_at:
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.05)
            assert at == self.form.frame_at, f"the frame stands at {at}, not at {self.form.frame_at}"
        elif action == "stored client size":
            size = client_size(self.main)
            assert size == self.form.client_size, f"the client area is {size[0]} x {size[1]}, not {self.form.client_size}"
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
        elif action == "close during a switch":
            run("wmctrl", "-i", "-c", hex(self.main))
            wait_for(lambda: self.main not in {wid for wid, _ in visible_windows()},
                     "the window to close while the switch runs", seconds=1.5)
            assert self.process.poll() is None, "the program ended before its switch could have"
            self.close()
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
        if self.launcher.writes_nowhere_else():
            for place, shown in ((self.home, "its HOME"), (self.system_fltk, str(SYSTEM_FLTK))):
                written = sorted(str(path.relative_to(place)) for path in place.rglob("*")) if place else []
                assert not written, f"the program wrote into {shown}: {written}"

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
    parser.add_argument("--form", required=True, help="form1.json, the stored window as form-facts writes it")
    parser.add_argument("--only", help="run only scenarios whose name holds this text")
    options = parser.parse_args()

    launcher = LAUNCHERS[options.launcher](options.program)
    form = stored_form(options.form)
    rows = [row for row in scenarios(form) if (not options.only or options.only in row[0])
            and row[1].only in (None, options.launcher)]
    # One display for each manager and dpi, in the table's order within each.
    def display_of(row):
        return row[1].wm or "", row[1].dpi
    passed = failed = 0
    for (wm, dpi), group in itertools.groupby(sorted(rows, key=display_of), key=display_of):
        display = Display(dpi=dpi, wm=wm or None)
        try:
            for name, desktop, files, steps, main_after in group:
                expected = form.bytes_of(main_after) if isinstance(main_after, str) else main_after

                def play(session, steps=steps, expected=expected):
                    for step in steps:
                        session.step(*step)
                    session.close()
                    got = session.main_bytes()
                    assert got == expected, f"main.scm holds {got!r}, expected {expected!r}"

                if run_case(name, lambda: Session(launcher, desktop, files, form), play):
                    passed += 1
                else:
                    failed += 1
        finally:
            display.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
