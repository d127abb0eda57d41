#!/usr/bin/python3
"""The Linux program as a screen reader meets it: a real AT-SPI client (pyatspi, what Orca reads
with) on a private session bus with at-spi2-core's bus launcher, accessibility switched on through
org.a11y.Status as a reader switches it, the program on a private Xvfb with a window manager and
driven with real key presses. Judged by what a reader gets: the tree, its roles, names, states and
places, the focus events, the click action, the message box; and by what a desktop without a
reader pays: the libraries mapped into the process.

Every fact of the window, its captions, places, tab order, texts and messages, comes from the
form1.json the build writes; the test names no variant.

Run with Debian's /usr/bin/python3, which has gi and pyatspi.
"""
import argparse
import importlib.util
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from pelorin_e2e import stored_form
from x11 import Display, client_origin, run, visible_windows, wait_for

# What the program may map only once a reader is there.
ACCESSIBILITY_LIBRARIES = ("libglib-2.0", "libgobject-2.0", "libgio-2.0", "libdbus-1", "libatk-1.0",
                           "libatk-bridge-2.0", "libatspi", "pelorin-atk")


class Reading:
    """What a reader must find of the stored window. Its controls go top to bottom (left to right on
    one line): the labels above the buttons, line under line, are one text, the question; the
    buttons are a panel named by it, in that order; the labels below are the footer."""

    def __init__(self, form):
        labels = [(top, left, caption, False) for caption, left, top, _, _ in form.labels.values()]
        buttons = [(top, left, form.captions[name], True) for name, (left, top, _, _) in form.buttons.items()]
        controls = sorted(labels + buttons)
        kinds = [button for _, _, _, button in controls]
        first, end = kinds.index(True), len(kinds) - kinds[::-1].index(True)
        if False in kinds[first:end] or first == 0 or end == len(kinds):
            raise ValueError("the stored window is no longer a question, its buttons and a footer: "
                             f"{[caption for _, _, caption, _ in controls]}")
        self.question = " ".join(caption for _, _, caption, _ in controls[:first])
        self.buttons = [caption for _, _, caption, _ in controls[first:end]]
        self.footer = " ".join(caption for _, _, caption, _ in controls[end:])
        # role, name, children
        self.tree = ("application", "Pelorin", [
            ("frame", form.caption, [
                ("label", self.question, []),
                ("panel", self.question, [("push button", caption, []) for caption in self.buttons]),
                ("label", self.footer, []),
            ]),
        ])


def focus_steps(form):
    """(key, caption focused afterwards); key None: at start, on the first button in tab order. Then
    a Tab round forwards to it again, and a Shift+Tab round backwards."""
    order = [form.captions[name] for name in form.tab_order]
    return ([(None, order[0])] + [("Tab", caption) for caption in order[1:] + order[:1]]
            + [("shift+Tab", caption) for caption in order[::-1]])


class Bus:
    """A private session bus, optionally with the AT-SPI bus launcher on it. Everything on it has a
    home of its own in scratch and keeps settings in memory: the launcher stores the switches a
    reader sets as the user's settings, and the user's own must stay as they are."""

    def __init__(self, scratch, launcher=True):
        home = pathlib.Path(tempfile.mkdtemp(prefix="home-", dir=scratch))
        (home / "run").mkdir(mode=0o700)
        private = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"), "XDG_CACHE_HOME": str(home / "cache"),
                   "XDG_DATA_HOME": str(home / "data"), "XDG_RUNTIME_DIR": str(home / "run"),
                   "GSETTINGS_BACKEND": "memory"}
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       env={**os.environ, **private}, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.env = {**os.environ, **private, "DBUS_SESSION_BUS_ADDRESS": self.address}
        self.launcher = None
        if launcher:
            self.launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: self.has_owner("org.a11y.Bus"), "the AT-SPI bus launcher")

    def call(self, *arguments):
        return run("gdbus", "call", "--session", *arguments, env=self.env, check=False)

    def has_owner(self, name):
        return "true" in self.call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                   "--method", "org.freedesktop.DBus.NameHasOwner", name).stdout

    def set_status(self, **properties):
        """Switches org.a11y.Status as a screen reader does."""
        for name, value in properties.items():
            done = self.call("--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                             "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", name,
                             "<true>" if value else "<false>")
            assert done.returncode == 0, done.stderr

    def close(self):
        for process in (self.launcher, self.daemon):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=20)


class Program:
    """One start of the program in a fresh folder whose Data holds files."""

    def __init__(self, program, env, files):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-a11y-"))
        data = self.folder / "Data"
        data.mkdir()
        for name, content in files.items():
            (data / name).write_bytes(content)
        self.others = {wid for wid, name in visible_windows() if name == "Pelorin"}  # of other starts
        self.process = subprocess.Popen([program], cwd=self.folder, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        try:
            self.window = wait_for(self.main_window, "the main window")
        except BaseException:
            self.process.kill()
            self.process.wait()
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        run("xdotool", "windowactivate", "--sync", str(self.window), check=False)

    def main_window(self):
        if self.process.poll() is not None:
            raise AssertionError("the program ended early: " + self.process.stderr.read().decode())
        return next((wid for wid, name in visible_windows() if name == "Pelorin" and wid not in self.others), None)

    def mapped(self):
        """The accessibility libraries in the process's memory map."""
        maps = pathlib.Path(f"/proc/{self.process.pid}/maps").read_text()
        return sorted({name for name in ACCESSIBILITY_LIBRARIES if name in maps})

    def main_bytes(self):
        path = self.folder / "Data" / "main.scm"
        return path.read_bytes() if path.exists() else None

    def close(self):
        """Closes the window as its close box does; the program must end with status 0. Returns
        what it said on standard error. While a case is failing already, a program that does not
        end is only killed."""
        failing = sys.exc_info()[0] is not None
        try:
            if self.process.poll() is None:
                run("wmctrl", "-i", "-c", hex(self.window), check=False)
                try:
                    self.process.wait(timeout=5 if failing else 20)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
                    if not failing:
                        raise AssertionError("the program did not end when its window was closed")
                status = self.process.returncode
                assert failing or status == 0, f"exit status {status}: {self.process.stderr.read().decode()}"
            return self.process.stderr.read().decode()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


def keys(*names):
    run("xdotool", "key", "--delay", "80", *names)


# --- Whether accessibility is on: decided by the desktop, and free where it is off.

# launcher on the bus (None: no session bus), IsEnabled, ScreenReaderEnabled, environment, where
# the module lies -> whether the bridge loads. A bus without a launcher must stay without: the
# question never starts one. The module lies beside the program as built, under ../lib/pelorin/modules
# as installed, or nowhere: then the program says so once and works on.
STATUS_ROWS = [
    ("no reader", True, False, False, {}, "built", False),
    ("IsEnabled, as Orca started by hand sets it", True, True, False, {}, "built", True),
    ("ScreenReaderEnabled alone", True, False, True, {}, "built", True),
    ("NO_AT_BRIDGE=1 overrides the desktop", True, True, True, {"NO_AT_BRIDGE": "1"}, "built", False),
    ("GNOME_ACCESSIBILITY=1 without the desktop asking", True, False, False, {"GNOME_ACCESSIBILITY": "1"}, "built",
     True),
    ("a bus without the launcher", False, False, False, {}, "built", False),
    ("no session bus at all", None, False, False, {}, "built", False),
    ("the module where the package installs it", True, True, False, {}, "installed", True),
    # {bus}: the session bus's own address, after one nobody listens at, as libdbus tries them.
    ("a session bus after an address that cannot be reached", True, True, False,
     {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/pelorin-test-bus;{bus}"}, "built", True),
    ("no module at all", True, True, False, {}, "missing", False),
]


def laid_out(program, layout, scratch):
    """The program to start, with its module where layout says."""
    if layout == "built":
        return program
    bin_folder = scratch / layout / "bin"
    bin_folder.mkdir(parents=True)
    shutil.copy2(program, bin_folder)
    if layout == "installed":
        modules = scratch / layout / "lib" / "pelorin" / "modules"
        modules.mkdir(parents=True)
        shutil.copy2(pathlib.Path(program).with_name("pelorin-atk.so"), modules)
    return str(bin_folder / pathlib.Path(program).name)


def check_status_row(program, form, row, scratch):
    name, launcher, is_enabled, reader, settings, layout, loads = row
    bus = Bus(scratch, launcher=bool(launcher)) if launcher is not None else None
    try:
        if bus and launcher:
            bus.set_status(IsEnabled=is_enabled, ScreenReaderEnabled=reader)
        if bus:
            env = {**bus.env, **{name: value.replace("{bus}", bus.address) for name, value in settings.items()}}
        else:
            env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
            env["XDG_RUNTIME_DIR"] = str(scratch)  # holds no bus
        session = Program(laid_out(program, layout, scratch), env, form.variants)
        try:
            # The question goes out once the window is up; its answer takes milliseconds.
            if loads:
                wait_for(lambda: "libatk-bridge-2.0" in session.mapped(), "the bridge to load", seconds=10)
                assert "pelorin-atk" in session.mapped()
            else:
                time.sleep(1.0)
                assert session.mapped() == [], f"maps {session.mapped()} with accessibility off"
            if bus and not launcher:
                assert not bus.has_owner("org.a11y.Bus"), "the question started the bus launcher"
            keys("Tab", "space")
            second = form.tab_order[1]
            wait_for(lambda: session.main_bytes() == form.bytes_of(second),
                     f"Tab Space to switch {form.captions[second]}")
        finally:
            said = session.close()
        if layout == "missing":
            assert "accessibility is on, but screen readers cannot be served" in said, f"it said {said!r}"
        else:
            assert said == "", f"it said {said!r}"
    finally:
        if bus:
            bus.close()


def check_forged_status(program, form, scratch):
    """Another client that sends Pelorin a status signal saying on, straight to its name, as the
    launcher's own would look, is not believed: the launcher says off, and nothing loads."""
    bus = Bus(scratch)
    try:
        bus.set_status(IsEnabled=False, ScreenReaderEnabled=False)
        session = Program(program, bus.env, form.variants)
        try:
            time.sleep(1.0)
            names = bus.call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.ListNames").stdout
            for name in sorted(set(re.findall(r"':1\.[0-9]+'", names))):
                run("gdbus", "emit", "--session", "--dest", name.strip("'"), "--object-path", "/org/a11y/bus",
                    "--signal", "org.freedesktop.DBus.Properties.PropertiesChanged", "'org.a11y.Status'",
                    "{'IsEnabled': <true>, 'ScreenReaderEnabled': <true>}", "@as []", env=bus.env, check=False)
            time.sleep(1.5)
            assert session.mapped() == [], f"a forged signal loaded {session.mapped()}"
        finally:
            said = session.close()
        assert said == "", f"it said {said!r}"
    finally:
        bus.close()


# --- A bus that stalls: the window never waits on it.

# A launcher that says accessibility is on and never tells the accessibility bus's address.
SILENT_LAUNCHER = r"""
from gi.repository import Gio, GLib
node = Gio.DBusNodeInfo.new_for_xml('''<node>
  <interface name="org.a11y.Bus"><method name="GetAddress"><arg type="s" direction="out"/></method></interface>
  <interface name="org.a11y.Status"><property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="read"/></interface></node>''')
held = []  # every GetAddress, never answered
def acquired(connection, name):
    for interface in node.interfaces:
        connection.register_object("/org/a11y/bus", interface, lambda *call: held.append(call[-1]),
                                   lambda *asked: GLib.Variant("b", True), None)
    print("ready", flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE, acquired, None, None)
GLib.MainLoop().run()
"""


class FakeBus:
    """A Unix socket that a test plays a bus on: talk(connection) runs for each connection, in a
    thread of its own, until the test closes it."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen()
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.held.append(connection)
            threading.Thread(target=self.talk_until_closed, args=(connection,), daemon=True).start()

    def talk_until_closed(self, connection):
        try:
            self.talk(connection)
        except OSError:
            return  # the program ended the connection, or the test is over

    def talk(self, connection):
        raise NotImplementedError

    def close(self):
        self.server.close()
        for connection in self.held:
            connection.close()


class SilentSocket(FakeBus):
    """Takes every connection and every byte, and never answers."""

    def talk(self, connection):
        while connection.recv(4096):
            pass


def check_stalled_bus(program, form, case, scratch):
    """Accessibility says on, but the bus that would serve a reader never answers: the window
    comes up, switches and closes at once all the same, the bridge is not started, and that is
    said once on standard error."""
    bus = Bus(scratch, launcher=case == "the display's bus")
    helper = stalled = None
    try:
        if case == "the display's bus":
            bus.set_status(IsEnabled=True)
            stalled = SilentSocket(scratch / "stalled-bus")
            run("xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", f"unix:path={scratch}/stalled-bus")
        else:
            run("xprop", "-root", "-remove", "AT_SPI_BUS", check=False)
            helper = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_LAUNCHER], env=bus.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            assert helper.stdout.readline().strip() == "ready", "the silent launcher did not start"
        session = Program(program, bus.env, form.variants)
        try:
            keys("Tab", "space")
            second = form.tab_order[1]
            wait_for(lambda: session.main_bytes() == form.bytes_of(second), "Tab Space to switch while the bus stalls",
                     seconds=5)
            time.sleep(11)  # the answer the program waits for, and then some
            assert "libatk-bridge-2.0" not in session.mapped(), "the bridge was started on a bus that never answered"
        finally:
            said = session.close()
        assert said.count("the accessibility bus does not answer") == 1, f"it said {said!r}"
    finally:
        run("xprop", "-root", "-remove", "AT_SPI_BUS", check=False)
        if stalled:
            stalled.close()
        if helper:
            helper.kill()
            helper.wait()
        bus.close()


class HostileSessionBus(FakeBus):
    """A session bus that answers the authentication with bytes and no line end for as long as
    it is read ("endless line"), or authenticates and then floods small well-formed replies
    ("flood"), as fast as the program takes them."""

    def __init__(self, path, kind):
        self.sent = 0
        # A method return to a call never made: 16 bytes of fixed header, one field (REPLY_SERIAL).
        reply = b"l\x02\x00\x01" + struct.pack("<III", 0, 7, 8) + b"\x05\x01u\x00" + struct.pack("<I", 99)
        self.chunk = b"x" * 65536 if kind == "endless line" else reply * 4096
        self.kind = kind
        super().__init__(path)

    def talk(self, connection):
        connection.recv(4096)  # the authentication
        if self.kind != "endless line":
            connection.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
        while True:
            connection.sendall(self.chunk)
            self.sent += len(self.chunk)


def method_return(reply_serial, sender, signature, body):
    """A little-endian D-Bus method return; body is already encoded for signature, from offset 0."""
    def pad(data, n):
        return data + b"\0" * (-len(data) % n)
    fields = b""
    for code, kind, value in ((5, b"u", struct.pack("<I", reply_serial)),
                              (7, b"s", struct.pack("<I", len(sender)) + sender.encode() + b"\0"),
                              (8, b"g", bytes([len(signature)]) + signature.encode() + b"\0")):
        fields = pad(fields, 8) + bytes([code, 1]) + kind + b"\0" + value
    header = b"l\x02\x00\x01" + struct.pack("<III", len(body), 1, len(fields)) + fields
    return pad(header, 8) + body


def status_on_body():
    """An a{sv} that says IsEnabled, as GetAll returns it."""
    entry = struct.pack("<I", 9) + b"IsEnabled\0" + b"\x01b\0" + b"\0" * 3 + struct.pack("<I", 1)
    return struct.pack("<I", len(entry)) + b"\0" * 4 + entry


class LastWordsSessionBus(FakeBus):
    """A session bus that authenticates, says who owns the launcher's name and that
    accessibility is on, and ends the stream in the same write."""

    def talk(self, connection):
        connection.recv(4096)
        connection.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
        time.sleep(0.3)  # the requests after BEGIN
        owner = method_return(6, "org.freedesktop.DBus", "s", struct.pack("<I", 4) + b":1.1\0")
        status = method_return(3, ":1.1", "a{sv}", status_on_body())
        connection.sendall(owner + status)
        connection.close()


def check_last_words(program, form, scratch):
    """What a bus sends together with the end of its stream is read: here, that accessibility is
    on, after which the program looks for the accessibility bus, finds none that answers, and
    says so."""
    run("xprop", "-root", "-remove", "AT_SPI_BUS", check=False)
    bus = LastWordsSessionBus(scratch / "last-words")
    env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={scratch}/last-words"}
    try:
        session = Program(program, env, form.variants)
        try:
            time.sleep(1.5)
        finally:
            said = session.close()
        assert "the accessibility bus does not answer" in said, f"it said {said!r}"
    finally:
        bus.close()


def resident_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def check_hostile_session_bus(program, form, kind, scratch):
    """Whatever the session bus sends, the window answers at once and the program stays its size."""
    bus = HostileSessionBus(scratch / f"hostile-{kind.replace(' ', '-')}", kind)
    env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={scratch}/hostile-{kind.replace(' ', '-')}"}
    try:
        session = Program(program, env, form.variants)
        try:
            before = resident_kib(session.process.pid)
            time.sleep(1.0)
            keys("Tab", "space")
            second = form.tab_order[1]
            wait_for(lambda: session.main_bytes() == form.bytes_of(second), f"Tab Space to switch beside a {kind}",
                     seconds=5)
            grown = resident_kib(session.process.pid) - before
            assert grown < 16 * 1024, f"the program grew by {grown} KiB while the bus sent {bus.sent} bytes"
        finally:
            said = session.close()
        assert said == "", f"it said {said!r}"
    finally:
        bus.close()


# --- The window as the reader sees it (pyatspi, imported once the bus exists).

def application(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    return next((app for app in desktop if app and app.name == "Pelorin"), None)


def shape(node):
    return (node.getRoleName(), node.name, [shape(child) for child in node])


def find(node, role, name):
    if node.getRoleName() == role and node.name == name:
        return node
    for child in node:
        found = find(child, role, name)
        if found:
            return found
    return None


def states(pyatspi, node):
    return {pyatspi.stateToString(state) for state in node.getState().getStates()}


class Events:
    """Focus and window events, as a reader receives them."""

    def __init__(self, pyatspi):
        from gi.repository import GLib
        self.pyatspi, self.context = pyatspi, GLib.MainContext.default()
        self.received = []
        self.windows = []  # (kind, process) of window events, which name no process apart
        self.kinds = ["object:state-changed:focused", "window:activate", "window:deactivate", "window:create"]
        for kind in self.kinds:
            pyatspi.Registry.registerEventListener(self.record, kind)

    def record(self, event):
        if event.type.startswith("object:state-changed:focused") and not event.detail1:
            return
        try:
            name = event.source.name
            if event.type.startswith("window:"):
                self.windows.append((event.type.rstrip(":"), event.source.get_process_id()))
        except Exception:  # sent by an object that has gone since, such as a closed box's
            return
        self.received.append((event.type.rstrip(":"), name))

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while self.context.iteration(False):
                pass
            time.sleep(0.01)

    def take(self, until, seconds=5):
        """Pumps until until(events) holds; returns the events so far and forgets them."""
        deadline = time.monotonic() + seconds
        while not until(self.received) and time.monotonic() < deadline:
            self.pump(0.05)
        self.pump(0.2)  # anything that follows straight after
        taken, self.received = self.received, []
        return taken

    def close(self):
        for kind in self.kinds:
            self.pyatspi.Registry.deregisterEventListener(self.record, kind)


def focused(events):
    return [name for kind, name in events if kind.startswith("object:state-changed:focused")]


def check_reader_started_later(program, form, bus, pyatspi):
    """Off at start, nothing mapped; a reader switching accessibility on finds the whole window."""
    reading = Reading(form)
    bus.set_status(IsEnabled=False, ScreenReaderEnabled=False)
    session = Program(program, bus.env, form.variants)
    try:
        time.sleep(0.5)
        assert session.mapped() == [], f"maps {session.mapped()} before a reader is there"
        bus.set_status(IsEnabled=True)
        app = wait_for(lambda: application(pyatspi), "Pelorin on the accessibility bus", seconds=10)
        assert shape(app) == reading.tree, f"the tree is {shape(app)}"
        frame = app[0]
        assert {"active", "showing", "visible", "resizable"} <= states(pyatspi, frame), states(pyatspi, frame)
        origin = client_origin(session.window)
        extents = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        assert (extents.x, extents.y) == origin, f"the frame is at {extents.x}, {extents.y}, the window at {origin}"
        for button, (left, top, width, height) in form.buttons.items():
            node = find(app, "push button", form.captions[button])
            expected = {"focusable", "enabled", "sensitive", "showing", "visible"}
            if button == form.tab_order[0]:
                expected.add("focused")
            assert states(pyatspi, node) == expected, f"{node.name} has {states(pyatspi, node)}"
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            at = (box.x - origin[0], box.y - origin[1], box.width, box.height)
            assert at == (left, top, width, height), f"{node.name} stands at {at}"
            action = node.queryAction()
            assert [action.getName(i) for i in range(action.nActions)] == ["click"], node.name
        for label in (reading.footer, reading.question):
            assert states(pyatspi, find(app, "label", label)) == {"enabled", "sensitive", "showing", "visible"}, label
            check_label_text(pyatspi, find(app, "label", label), label)
    finally:
        session.close()


def check_label_text(pyatspi, node, label):
    """A label's text can be reviewed as GTK's can: whole, by character, word and line."""
    text = node.queryText()
    assert text.characterCount == len(label), f"{label!r} counts {text.characterCount} characters"
    assert text.getText(0, -1) == label, f"{label!r} reads {text.getText(0, -1)!r}"
    assert chr(text.getCharacterAtOffset(len(label) - 1)) == label[-1]
    word, start, end = text.getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_WORD_START)
    assert (start, word.rstrip()) == (0, label.split()[0]), f"{label!r}: its first word reads {word!r}"
    last = label.rindex(" ") + 1
    word, start, end = text.getTextAtOffset(len(label) - 1, pyatspi.TEXT_BOUNDARY_WORD_START)
    assert (word, start, end) == (label[last:], last, len(label)), f"{label!r}: its last word reads {word!r}"
    first_line = label.split("\n")[0]
    line, start, end = text.getTextAtOffset(1, pyatspi.TEXT_BOUNDARY_LINE_START)
    assert line.rstrip("\n") == first_line and start == 0, f"{label!r}: its first line reads {line!r}"


def check_notice_before_the_window(program, form, bus, pyatspi):
    """The notice for a folder without Data, shown before the window, is read as the missing
    variant's box is: an alert with its text and OK, the focus on OK."""
    bus.set_status(IsEnabled=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-a11y-"))
    events = Events(pyatspi)
    process = subprocess.Popen([program], cwd=folder, env=bus.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        app = wait_for(lambda: application(pyatspi), "Pelorin on the accessibility bus", seconds=10)
        alert = wait_for(lambda: next((w for w in app if w.getRoleName() == "alert"), None), "the notice's alert")
        label, ok = alert[0], alert[1]
        assert label.getRoleName() == "label" and "There is no Data folder in" in label.name, shape(alert)
        assert (ok.getRoleName(), ok.name) == ("push button", "OK"), shape(alert)
        got = events.take(lambda e: "OK" in focused(e))
        assert "OK" in focused(got), f"focus events {got}"
    finally:
        events.close()
        process.kill()
        process.wait()
        shutil.rmtree(folder, ignore_errors=True)


def check_focus_events(program, form, bus, pyatspi):
    """Each Tab and Shift+Tab sends the newly focused button's focus, in the stored tab order."""
    bus.set_status(IsEnabled=True)
    events = Events(pyatspi)
    session = Program(program, bus.env, form.variants)
    try:
        steps = focus_steps(form)
        got = events.take(lambda e: steps[0][1] in focused(e) and any(k == "window:activate" for k, _ in e))
        assert ("window:activate", form.caption) in got, f"no activation of the frame: {got}"
        assert focused(got)[-1:] == [steps[0][1]], f"at start: {got}"
        for key, caption in steps[1:]:
            keys(key)
            got = focused(events.take(lambda e: caption in focused(e)))
            assert got == [caption], f"after {key}: focus events for {got}, expected {caption}"
        # A reader moves the focus itself, as its review cursor's routing does; the keys follow. The
        # rounds end on the first button; the reader takes the last.
        app = application(pyatspi)
        last = form.tab_order[-1]
        caption = form.captions[last]
        assert find(app, "push button", caption).queryComponent().grabFocus()
        got = focused(events.take(lambda e: caption in focused(e)))
        assert got == [caption], f"after grabFocus: focus events for {got}"
        keys("space")
        wait_for(lambda: session.main_bytes() == form.bytes_of(last), "Space on the button the reader focused")
    finally:
        events.close()
        session.close()


def check_activation(program, form, bus, pyatspi):
    """Another window taking the keyboard deactivates the frame, and coming back activates it."""
    bus.set_status(IsEnabled=True)
    events = Events(pyatspi)
    first = Program(program, bus.env, form.variants)
    try:
        events.take(lambda e: form.captions[form.tab_order[0]] in focused(e))
        pid = first.process.pid
        events.windows.clear()
        second = Program(program, bus.env, form.variants)  # takes the keyboard
        try:
            events.take(lambda e: ("window:deactivate", pid) in events.windows)
            assert ("window:deactivate", pid) in events.windows, f"window events {events.windows}"
            events.windows.clear()
            run("xdotool", "windowactivate", "--sync", str(first.window), check=False)
            events.take(lambda e: ("window:activate", pid) in events.windows)
            assert ("window:activate", pid) in events.windows, f"window events {events.windows}"
        finally:
            second.close()
    finally:
        events.close()
        first.close()


def keys_heard(events, *names):
    """Presses keys while the reader's side keeps answering: a synchronous listener is asked
    about each key before the window gets it."""
    pressing = subprocess.Popen(["xdotool", "key", "--delay", "80", *names])
    while pressing.poll() is None:
        events.pump(0.02)
    events.pump(0.3)


def check_keys_reach_the_reader_first(program, form, bus, pyatspi):
    """A keystroke listener registered as Orca registers one (synchronous, preemptive, every
    modifier) hears each key, pressed and released, before the window acts on it; a key it
    consumes does nothing in the window, and one it lets pass works as before."""
    bus.set_status(IsEnabled=True)
    heard = []
    consumed = "KP_Enter"  # Orca's "where am I"

    def listener(event):
        heard.append((event.type == pyatspi.KEY_PRESSED_EVENT, event.event_string))
        return event.event_string == consumed

    masks = list(pyatspi.allModifiers())
    kinds = (pyatspi.KEY_PRESSED_EVENT, pyatspi.KEY_RELEASED_EVENT)
    pyatspi.Registry.registerKeystrokeListener(listener, mask=masks, kind=kinds, synchronous=True, preemptive=True)
    events = Events(pyatspi)
    session = Program(program, bus.env, form.variants)
    try:
        first, second = (form.captions[name] for name in form.tab_order[:2])
        events.take(lambda e: first in focused(e))
        for key, name, caption in (("Tab", "Tab", second), ("shift+Tab", "ISO_Left_Tab", first)):
            heard.clear()
            keys_heard(events, key)
            # Released after Shift, the key is plain Tab again.
            released = any(not pressed and said in (name, "Tab") for pressed, said in heard)
            assert (True, name) in heard and released, f"{key}: the reader heard {heard}"
            got = focused(events.take(lambda e: caption in focused(e)))
            assert got == [caption], f"{key} was not passed on to the window: focus events {got}"
        heard.clear()
        keys_heard(events, consumed)
        assert (True, consumed) in heard, f"the reader heard {heard}"
        time.sleep(0.3)
        assert session.main_bytes() is None, f"the consumed {consumed} pressed {first}"
        keys_heard(events, "space")
        wait_for(lambda: session.main_bytes() == form.bytes_of(form.tab_order[0]), "Space, passed on, to switch")
    finally:
        pyatspi.Registry.deregisterKeystrokeListener(listener, mask=masks, kind=kinds)
        events.close()
        session.close()


def check_click_action(program, form, bus, pyatspi):
    """The click action on each button switches its variant, as a press does, without moving the focus."""
    bus.set_status(IsEnabled=True)
    session = Program(program, bus.env, form.variants)
    try:
        app = wait_for(lambda: application(pyatspi), "Pelorin on the accessibility bus", seconds=10)
        # In tab order: the focus stays on the first while the others are clicked after it.
        for button in form.tab_order:
            caption = form.captions[button]
            find(app, "push button", caption).queryAction().doAction(0)
            wait_for(lambda: session.main_bytes() == form.bytes_of(button), f"the click on {caption} to switch it")
        assert "focused" in states(pyatspi, find(app, "push button", form.captions[form.tab_order[0]]))
    finally:
        session.close()


def check_message_box(program, form, bus, pyatspi):
    """A missing variant's box, opened from the keyboard: an alert with its text and OK, the focus on
    OK; after Enter the focus is back on the pressed button. Then the click action opens it: the
    action returns at once, and the reader is answered while the box is up."""
    bus.set_status(IsEnabled=True)
    # The second button in tab order, one Tab away, has no variant.
    first, missing = (form.captions[name] for name in form.tab_order[:2])
    message = form.missing_messages[form.tab_order[1]]
    files = {name: content for name, content in form.variants.items() if name != missing}
    events = Events(pyatspi)
    session = Program(program, bus.env, files)
    title = pathlib.Path(program).name
    try:
        app = wait_for(lambda: application(pyatspi), "Pelorin on the accessibility bus", seconds=10)
        events.take(lambda e: first in focused(e))
        keys("Tab")
        events.take(lambda e: missing in focused(e))
        keys("space")
        got = events.take(lambda e: "OK" in focused(e))
        assert ("window:create", title) in got and ("window:activate", title) in got, f"events {got}"
        assert focused(got) == ["OK"], f"focus events {got}"
        alert = wait_for(lambda: next((w for w in app if w.getRoleName() == "alert"), None), "the alert")
        assert shape(alert) == ("alert", title, [("label", message, []), ("push button", "OK", [])]), shape(alert)
        assert "modal" in states(pyatspi, alert)
        keys("Return")
        got = events.take(lambda e: missing in focused(e))
        assert focused(got) == [missing], f"after the box: focus events {got}"
        wait_for(lambda: [w.getRoleName() for w in app] == ["frame"], "the alert to leave the tree")

        # The action must not wait for the box it opens, or the reader would hang with it.
        find(app, "push button", missing).queryAction().doAction(0)
        alert = wait_for(lambda: next((w for w in app if w.getRoleName() == "alert"), None), "the alert")
        ok = find(alert, "push button", "OK")
        assert "focused" in states(pyatspi, ok)
        # The bridge answers an action before it runs it: what tells is that nothing happened.
        find(app, "push button", first).queryAction().doAction(0)
        time.sleep(0.3)
        assert session.main_bytes() is None, "a button behind the box was pressed"
        ok.queryAction().doAction(0)
        wait_for(lambda: [w.getRoleName() for w in app] == ["frame"], "the click on OK to close the alert")
        assert session.main_bytes() is None, "main.scm was written"
    finally:
        events.close()
        session.close()


def check_orca(program, form, bus, pyatspi, scratch):
    """Orca itself, logging what it would say: the window as it opens, the focus at each key, the
    box and its text, and the button the focus goes back to."""
    bus.set_status(IsEnabled=True, ScreenReaderEnabled=True)
    log = scratch / "orca.log"
    orca = subprocess.Popen(["orca", "-d", "speech", "--debug-file", str(log)], env=bus.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = None
    try:
        wait_for(lambda: any(app and app.name == "orca" for app in pyatspi.Registry.getDesktop(0)), "Orca to start",
                 seconds=60)
        # Round the tab order's ends, then into the second button, whose variant is missing.
        first, second, last = (form.captions[form.tab_order[i]] for i in (0, 1, -1))
        files = {name: content for name, content in form.variants.items() if name != second}
        events = Events(pyatspi)
        try:
            session = Program(program, bus.env, files)
            events.take(lambda e: first in focused(e))
            for key, caption in (("shift+Tab", last), ("Tab", first), ("Tab", second), ("space", "OK"),
                                 ("Return", second)):
                keys(key)
                events.take(lambda e: caption in focused(e))
                # A slower build (the sanitizers') answers Orca's questions late; a box closed
                # before Orca has asked about it goes unsaid.
                if os.environ.get("PELORIN_TEST_SETTLE_SECONDS"):
                    time.sleep(0.5)
            time.sleep(1.0)  # Orca speaks after the event
            # Orca's own commands, which only Orca may act on: "where am I", then flat review
            # down to the last line.
            for key in ("KP_Enter", "KP_Page_Up", "KP_Page_Up", "KP_Page_Up", "KP_Up"):
                keys(key)
                time.sleep(0.6)
            # A slower build answers Orca late: its last command is waited for in the log. Orca
            # writes the log through a buffer, which only more lines push out: Shift, a key Orca
            # only logs, gives it those while the command is not there yet.
            def last_command_logged():
                if "Handler is Speak the current flat review line" in log.read_text(errors="replace"):
                    return True
                keys("shift")
                return False

            wait_for(last_command_logged, "Orca to run its last command", seconds=60)
            assert session.main_bytes() is None, "Orca's where-am-I pressed the focused button"
        finally:
            events.close()
    finally:
        orca.terminate()
        try:
            orca.wait(timeout=30)
        except subprocess.TimeoutExpired:
            orca.kill()
            orca.wait()
        if session:
            session.close()
    lines = log.read_text(errors="replace").splitlines()
    # What Orca says, and, for its own commands, which it ran and where its review stands (with
    # speech off, a command's own words go unlogged): in their order.
    said = []
    for line in lines:
        if "SPEECH OUTPUT: " in line:
            said.append(line.split("SPEECH OUTPUT: ", 1)[1].split("'{", 1)[0].strip("'\""))
        elif "INFO: Handler is " in line:
            said.append("command: " + line.split("INFO: Handler is ", 1)[1])
        elif "in ReviewComponent: ZONE: " in line:
            said.append("review: " + line.split("ZONE: ", 1)[1].split("' [", 1)[0].strip("'"))
    frame = f"{form.caption} frame."
    expected = [frame, f"{Reading(form).question} panel.", f"{first} push button.", f"{last} push button.",
                f"{first} push button.", f"{second} push button.", f"alert {pathlib.Path(program).name}.",
                f"{form.missing_messages[form.tab_order[1]]}.", "OK push button.", frame, f"{second} push button.",
                "command: Perform the basic Where Am I operation", f"{second} push button.",
                "command: Speak the current flat review line", f"review: {Reading(form).footer}"]
    remaining = iter(said)
    # Orca ends a text with a full stop where another utterance follows it at once, and not where
    # a slower build let the two come apart: the words are what counts.
    missing = [line for line in expected if not any(heard.rstrip(".") == line.rstrip(".") for heard in remaining)]
    assert not missing, f"Orca did not say {missing[0]!r} in its turn; it said {said}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--form", required=True, help="form1.json, the stored window as form-facts writes it")
    parser.add_argument("--only", help="run only cases whose name holds this text")
    parser.add_argument("--orca", action="store_true", help="only what Orca says, from its debug log")
    options = parser.parse_args()
    program = str(pathlib.Path(options.program).resolve())
    form = stored_form(options.form)
    if not shutil.which("dbus-daemon") or not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        print("SKIPPED needs dbus-daemon and at-spi2-core's bus launcher (scripts/setup installs them)")
        return 77
    if importlib.util.find_spec("pyatspi") is None:  # imported only once the reader's bus is up
        print("SKIPPED needs python3-pyatspi, run with /usr/bin/python3 (scripts/setup installs it)")
        return 77
    if options.orca and not shutil.which("orca"):
        print("SKIPPED needs orca (scripts/setup installs it)")
        return 77
    # Orca refuses to start beside another Orca of the same user, and its --replace would end that
    # one, which may be the user's own screen reader: the test leaves it alone.
    if options.orca and subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"],
                                       stdout=subprocess.DEVNULL).returncode == 0:
        print("SKIPPED another Orca runs for this user, and this test will not end it")
        return 77

    results = []

    def case(name, check, *arguments):
        if options.only and options.only not in name:
            return
        try:
            check(*arguments)
            print(f"ok      {name}", flush=True)
            results.append(True)
        except Exception as error:  # a reader's call that failed counts as a failure of this case only
            print(f"FAILED  {name}: {type(error).__name__}: {error}", flush=True)
            results.append(False)

    display = Display()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-a11y-run-"))
    try:
        # Each on a bus of its own, before the reader's bus below: a launcher marks the display with
        # its bus, and the last one started must be the reader's.
        for row in [] if options.orca else STATUS_ROWS:
            case(f"status: {row[0]}", check_status_row, program, form, row, scratch)
        if not options.orca:
            case("a status signal from anyone but the launcher is not believed", check_forged_status, program, form,
                 scratch)
        if not options.orca:
            case("what a bus sends with the end of its stream is read", check_last_words, program, form, scratch)
        for kind in [] if options.orca else ("endless line", "flood"):
            case(f"a hostile session bus never holds or grows the window: {kind}", check_hostile_session_bus,
                 program, form, kind, scratch)
        for stalled in [] if options.orca else ("the display's bus", "a launcher that never gives the address"):
            case(f"a stalled bus never holds the window: {stalled}", check_stalled_bus, program, form, stalled,
                 scratch)
        bus = Bus(scratch)
        os.environ.update(bus.env)
        try:
            import pyatspi
            if options.orca:
                case("Orca reads the window, each Tab and the box", check_orca, program, form, bus, pyatspi,
                     scratch)
                return 0 if all(results) else 1
            case("a reader started after the window finds the whole tree", check_reader_started_later,
                 program, form, bus, pyatspi)
            case("the notice before the window is read as an alert", check_notice_before_the_window, program, form,
                 bus, pyatspi)
            case("Tab and Shift+Tab send focus events in tab order; a reader can move the focus", check_focus_events,
                 program, form, bus, pyatspi)
            case("another window's turn deactivates the frame, and back activates it", check_activation, program,
                 form, bus, pyatspi)
            case("a reader hears every key first, and a key it consumes does nothing",
                 check_keys_reach_the_reader_first, program, form, bus, pyatspi)
            case("the click action switches each variant", check_click_action, program, form, bus, pyatspi)
            case("the message box is read and gives the focus back", check_message_box, program, form, bus, pyatspi)
        finally:
            bus.close()
    finally:
        display.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{results.count(True)} passed, {results.count(False)} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
