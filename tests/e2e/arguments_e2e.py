#!/usr/bin/env python3
"""End-to-end: the ways a desktop starts Pelorin, by what it is given on its command line. The
real program on a private Xvfb with a window manager, natively or under Wine, judged by its exit
status, what it says (standard output and error, and under Wine the message box that goes with
them), and, where its window comes up, that a press on the top button switches main.scm in the
folder it was meant to work in and nowhere else.
"""
import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

from pelorin_e2e import DESKTOP, LAUNCHERS, OLD, client_size, stored_form
from x11 import Display, client_origin, run, run_case, visible_windows, wait_for

# Where a row's program starts ("home": a folder without Data, as a menu's; "target": the
# folder with Data), its arguments, with {target} for the folder with Data, {uri} for its file
# URI, {missing} for a folder that is not there, {file} for a file, {shortcut} for a Windows
# shortcut to {target}; what it must say and do:
#   status, stream ("out", "err" or None), text that stream holds, window: "switch" (the
#   window comes up and a press switches {target}), "notice then missing" (a box says there is
#   no Data, then the window comes up and a press says the variant is missing), None (no window).
TARGET = "Skripte für Ölmühle 日本"
ROWS = [
    ("no argument: the folder it starts in", "target", [], 0, None, "", "switch", None),
    ("a folder, with spaces and non-ASCII letters in its name", "home", ["{target}"], 0, None, "", "switch",
     None),
    ("the same folder as a file:// URI, percent-encoded", "home", ["{uri}"], 0, None, "", "switch", None),
    ("no argument in a folder without Data: a notice, then the window", "home", [], 0, None, "",
     "notice then missing", None),
    ("a missing folder", "home", ["{missing}"], 2, "err", "cannot start: cannot open the folder {missing}: ",
     None, None),
    ("a file instead of a folder", "home", ["{file}"], 2, "err", "cannot open the folder {file}: ", None, None),
    ("two arguments", "home", ["{target}", "{target}"], 2, "err", "usage: {program} [FOLDER]", None, None),
    ("an unknown option", "target", ["--frobnicate"], 2, "err", "unknown option --frobnicate\nusage: ", None,
     None),
    ("--help", "target", ["--help"], 0, "out", "usage: {program} [FOLDER]\n", None, None),
    ("--version", "target", ["--version"], 0, "out", "{name} {version}\n", None, None),
    ("a shortcut to the folder, dropped onto the program", "home", ["{shortcut}"], 0, None, "", "switch", "wine"),
    ("/? asks for the help", "target", ["/?"], 0, "out", "usage: {program} [FOLDER]\n", None, "wine"),
]


def windows_path(path):
    """What Wine calls a Linux path: its Z: drive is the root."""
    return "Z:" + str(path).replace("/", "\\")


def shortcut_bytes(target):
    """A shell link file (.lnk) leading to target, a Windows path: the header and a link info
    that names the local path, as the format's documentation lays them out, and nothing else."""
    clsid = bytes.fromhex("0114020000000000c000000000000046")
    has_link_info, is_unicode, directory = 0x02, 0x80, 0x10
    header = struct.pack("<I16sII24xIiIHHII", 0x4C, clsid, has_link_info | is_unicode, directory, 0, 0, 1, 0, 0, 0,
                         0)
    volume = struct.pack("<IIII", 0x11, 3, 0, 0x10) + b"\0"  # a fixed drive, no label
    base_path = target.encode("ascii") + b"\0"
    info_header = 0x1C
    base_at = info_header + len(volume)
    suffix_at = base_at + len(base_path)
    size = suffix_at + 1
    info = struct.pack("<IIIIIII", size, info_header, 1, info_header, base_at, 0, suffix_at)
    info += volume + base_path + b"\0"
    return header + info + b"\0\0\0\0"


class Start:
    """One start of the program with a row's arguments, in scratch folders of its own."""

    def __init__(self, launcher, kind, start_in, arguments):
        self.launcher = launcher
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-e2e-arguments-"))
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.target = self.scratch / TARGET
        (self.target / "Data").mkdir(parents=True)
        for name, content in FORM.files().items():
            (self.target / "Data" / name).write_bytes(content)
        (self.scratch / "notes.txt").write_text("not a folder\n")
        wine = kind == "wine"
        place = windows_path if wine else str
        self.names = {"target": place(self.target), "missing": place(self.scratch / "gone"),
                      "file": place(self.scratch / "notes.txt"), "program": launcher.program.name,
                      "name": launcher.program.stem.lower() if not wine else launcher.program.stem}
        # Percent-encoded as a file manager writes it, drive letter and all under Wine.
        self.names["uri"] = "file://" + urllib.parse.quote(("/" + place(self.target).replace("\\", "/")) if wine
                                                           else str(self.target))
        if wine and "{shortcut}" in arguments:
            # The shortcut's target in plain ASCII: the path the link info carries is in the ANSI code page.
            ascii_target = self.scratch / "Scripts"
            shutil.copytree(self.target, ascii_target)
            self.target = ascii_target
            (self.scratch / "Scripts.lnk").write_bytes(shortcut_bytes(place(ascii_target)))
            self.names["shortcut"] = place(self.scratch / "Scripts.lnk")
        self.arguments = [argument.format(**self.names) for argument in arguments]
        folder = self.home if start_in == "home" else self.target
        self.process = launcher.start(launcher.program, folder, DESKTOP, self.arguments, stdout=subprocess.PIPE)

    def windows(self):
        """The program's visible windows: (id, is it the main window)."""
        return program_windows(self.launcher)

    def ended(self):
        return self.process.poll() is not None

    def wait_for_window(self, main, what):
        def found():
            if self.ended():
                raise AssertionError(f"the program ended with status {self.process.returncode} before {what}: "
                                     + self.process.stderr.read().decode())
            return next((wid for wid, is_main in self.windows() if is_main == main), None)
        wid = wait_for(found, what)
        run("xdotool", "windowactivate", "--sync", str(wid), check=False)
        time.sleep(0.2)
        return wid

    def press_top(self, main):
        left, top, width, height = FORM.buttons[top_button()]
        x, y = client_origin(main)
        run("xdotool", "mousemove", str(x + left + width // 2), str(y + top + height // 2), "click", "1")
        time.sleep(0.4)

    def close(self, main):
        run("wmctrl", "-i", "-c", hex(main))

    def finish(self, seconds=30):
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")
        return self.process.returncode, self.process.stdout.read().decode(), self.process.stderr.read().decode()

    def clean_up(self):
        if not self.ended():
            self.process.kill()
            self.process.wait()
        self.launcher.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def is_main_title(name):
    """The main window's title: "Pelorin", or a folder's name before it."""
    return name == "Pelorin" or name.endswith(" \u2014 Pelorin")


def program_windows(launcher):
    """The program's visible windows: (id, is it the main window)."""
    if launcher.title == "Pelorin":  # Wine names its boxes as its window: tell them by size
        return [(wid, client_size(wid) == FORM.client_size) for wid, name in visible_windows()
                if is_main_title(name)]
    return [(wid, is_main_title(name)) for wid, name in visible_windows() if is_main_title(name) or name == "pelorin"]


def check(start, row, version):
    _, _, arguments, status, stream, text, window, _ = row
    if window is None:
        # Under Wine every word said at start comes in a box as well, and on Linux every failure
        # does, which must be dismissed.
        if start.launcher.title == "Pelorin" or status != 0:
            start.wait_for_window(False, "the message box")
            run("xdotool", "key", "Return")
        seen = []
        deadline = time.monotonic() + 20
        while not start.ended() and time.monotonic() < deadline:
            seen += [wid for wid, is_main in start.windows() if is_main]
            time.sleep(0.05)
        assert not seen, "a window came up"
    else:
        if window == "notice then missing":
            box = start.wait_for_window(False, "the notice")
            assert not any(is_main for _, is_main in start.windows()), "the window came up before the notice"
            run("xdotool", "key", "Return")
            wait_for(lambda: box not in [wid for wid, _ in start.windows()], "the notice to go")
        main = start.wait_for_window(True, "the main window")
        # Started with a folder, the window names it; without one, it is just "Pelorin".
        title = run("xdotool", "getwindowname", str(main)).stdout.rstrip("\n")
        expected_title = f"{start.target.name} \u2014 Pelorin" if arguments else "Pelorin"
        assert title == expected_title, f"the window is titled {title!r}, not {expected_title!r}"
        start.press_top(main)
        if window == "notice then missing":
            start.wait_for_window(False, "the message for the missing variant")
            run("xdotool", "key", "Return")
            time.sleep(0.3)
        start.close(main)
    got_status, out, err = start.finish()
    assert got_status == status, f"exit status {got_status}; it said {out!r} {err!r}"
    said = {"out": out, "err": err}
    expected = text.format(**start.names, version=version)
    if stream:
        assert expected in said[stream], f"it said {said[stream]!r} on standard {stream}, not {expected!r}"
        other = said["err" if stream == "out" else "out"]
        assert not other, f"it also said {other!r}"
    else:
        assert not out and not err, f"it said {out!r} {err!r}"
    main_scm = start.target / "Data" / "main.scm"
    expected_bytes = FORM.bytes_of(top_button()) if window == "switch" else OLD
    assert main_scm.read_bytes() == expected_bytes, f"main.scm holds {main_scm.read_bytes()!r}"
    assert sorted(p.name for p in start.home.iterdir()) == [], "the program wrote into the folder it started in"


class TwoFolders:
    """Two starts of the program, each given a folder of its own, as a file manager's
    multi-select opens them: the second once the first one's window is up."""

    def __init__(self, launcher, kind):
        self.launcher = launcher
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-e2e-two-"))
        place = windows_path if kind == "wine" else str
        self.processes = []
        self.names = ("Alpha Skripte", "Beta Skripte")
        for name in self.names:
            folder = self.scratch / name
            (folder / "Data").mkdir(parents=True)
            for file, content in FORM.files().items():
                (folder / "Data" / file).write_bytes(content)
            known = {wid for wid, is_main in program_windows(launcher) if is_main}
            self.processes.append(launcher.start(launcher.program, self.scratch, DESKTOP, [place(folder)]))
            wait_for(lambda: [wid for wid, is_main in program_windows(launcher) if is_main and wid not in known],
                     f"the window for {name}")

    def clean_up(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.launcher.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def check_two_windows(two):
    mains = [wid for wid, is_main in program_windows(two.launcher) if is_main]
    titles = sorted(run("xdotool", "getwindowname", str(wid)).stdout.rstrip("\n") for wid in mains)
    assert titles == [f"{name} \u2014 Pelorin" for name in two.names], f"the windows are titled {titles}"
    places = {client_origin(wid) for wid in mains}
    assert len(places) == 2, f"the second window covers the first exactly, at {places}"
    for wid in mains:
        run("wmctrl", "-i", "-c", hex(wid))
    for process in two.processes:
        assert process.wait(timeout=30) == 0, "a window closed, but its program failed"


# The stored window (form1.json), read in main.
FORM = None


def top_button():
    return min(FORM.buttons, key=lambda name: FORM.buttons[name][1])


def main():
    global FORM
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", choices=sorted(LAUNCHERS), default="native")
    parser.add_argument("--version", required=True, help="the version --version must say")
    parser.add_argument("--only", help="run only rows whose name holds this text")
    parser.add_argument("--form", required=True, help="form1.json, the stored window as form-facts writes it")
    options = parser.parse_args()
    FORM = stored_form(options.form)

    # Non-ASCII arguments reach a Windows program as Wine reads them: in the locale's encoding.
    os.environ["LC_ALL"] = "C.UTF-8"
    launcher = LAUNCHERS[options.launcher](options.program)
    rows = [row for row in ROWS if (not options.only or options.only in row[0]) and row[7] in (None, options.launcher)]
    passed = failed = 0
    display = Display()
    try:
        for row in rows:
            if run_case(row[0], lambda: Start(launcher, options.launcher, row[1], row[2]),
                        lambda start: check(start, row, options.version)):
                passed += 1
            else:
                failed += 1
        if not options.only or options.only in "two folders, two windows told apart":
            if run_case("two folders, two windows told apart", lambda: TwoFolders(launcher, options.launcher),
                        check_two_windows):
                passed += 1
            else:
                failed += 1
    finally:
        display.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
