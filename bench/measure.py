#!/usr/bin/env python3
"""Measures Pelorin against its baselines in one run and prints medians, then ratios.

measure.py BUILD_DIR WINDOWS_BUILD_DIR WORK_DIR [--quick] [--wine-switch | --linux-startup]: BUILD_DIR holds pelorin and bench/,
WINDOWS_BUILD_DIR Pelorin.exe and bench/win32/; WORK_DIR is an empty folder on the file system to
measure. Needs DISPLAY, on a display that does not reset. Runs are interleaved in a fresh random
order per round, so drift on a shared machine falls on every contender alike.
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

KIB = 1024
MIB = 1024 * KIB
# size, rounds: the large file gets fewer rounds, each takes most of a second; the small one
# more, since a single disk flush of this machine varies by more than the whole difference.
SIZES = [("4KiB", 4 * KIB, 150), ("1MiB", MIB, 40), ("256MiB", 256 * MIB, 9)]
CROWDED_ROUNDS = 100
STARTUP_ROUNDS = 40
WINE_STARTUP_ROUNDS = 20
# Each switch round starts the program once and presses its button PRESSES times. With twelve
# rounds the Wine switch's ratio moved by 0.06 either way from run to run.
SWITCH_ROUNDS, PRESSES = 24, 6


def spawn_seconds(argv):
    """Wall time of one process run from outside; the run must succeed."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(argv)} failed")
    return took


def printed(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"bench: {' '.join(argv)} failed: {result.stdout}{result.stderr}")
    return result.stdout.split()


def write_variant(path, size):
    with open(path, "wb") as out:
        block = os.urandom(min(size, MIB))
        for offset in range(0, size, len(block)):
            out.write(block[: size - offset] if size - offset < len(block) else block)


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def median_ms(values):
    return statistics.median(values) * 1e3


def stored_form(build):
    """The stored window as form-facts writes it at build time: its buttons and the variants."""
    with open(os.path.join(build, "form1.json")) as f:
        return json.load(f)


def first_in_tab_order(build):
    """The caption of the button that has the focus at start, which a key press presses."""
    buttons = [c for c in stored_form(build)["controls"] if c["class"] == "TButton"]
    return min(buttons, key=lambda c: c["tab_order"])["caption"]


def activation(build, work, quick):
    """In-process: our activation against the bare C sequence. Whole runs: against cp + sync."""
    bench = os.path.join(build, "bench")
    cp, sync = shutil.which("cp"), shutil.which("sync")
    variant = stored_form(build)["variants"][0]
    rows = []
    for name, size, rounds in SIZES:
        if quick:
            rounds = max(3, rounds // 10)
        folder = os.path.join(work, name)
        data = os.path.join(folder, "Data")
        os.makedirs(data)
        source, target = os.path.join(data, variant["caption"]), os.path.join(data, "main.scm")
        write_variant(source, size)
        write_variant(target, size)
        os.sync()
        ours = [bench + "/pelorin-bench", "time", folder, variant["name"]]
        bare = [bench + "/durable-copy", source, target]
        contenders = {
            "ours": lambda: float(printed(ours)[0]) / 1e6,
            "durable_c": lambda: float(printed(bare)[0]) / 1e6,
            "ours_process": lambda: spawn_seconds([bench + "/pelorin-bench", "activate", folder, variant["name"]]),
            "cp_sync": lambda: spawn_seconds([cp, source, target]) + spawn_seconds([sync, target]),
        }
        times = {key: [] for key in contenders}
        for round_number in range(rounds + 2):
            order = list(contenders)
            random.shuffle(order)
            for key in order:
                took = contenders[key]()
                if round_number >= 2:  # the first two rounds warm caches
                    times[key].append(took)
        spawn_seconds([bench + "/pelorin-bench", "activate", folder, variant["name"]])
        if not same_bytes(source, target):
            sys.exit(f"bench: main.scm of {name} does not hold the variant's bytes")
        rows.append((name, {key: median_ms(values) for key, values in times.items()}))
        shutil.rmtree(folder)
    return rows


def large_folder(build, work, quick):
    """The same 4 KiB switch in a Data of 200,000 unrelated entries and 100,000 names that look like
    temporary files of this running process, and in a Data that holds only the two files."""
    bench = os.path.join(build, "bench", "pelorin-bench")
    variant = stored_form(build)["variants"][0]
    folders = {}
    for key, crowd in (("small", 0), ("large", 200_000)):
        folder = os.path.join(work, key)
        data = os.path.join(folder, "Data")
        os.makedirs(data)
        write_variant(os.path.join(data, variant["caption"]), 4 * KIB)
        write_variant(os.path.join(data, "main.scm"), 4 * KIB)
        for i in range(crowd):
            open(os.path.join(data, f"unrelated-{i:06d}.scm"), "wb").close()
        for i in range(crowd // 2):
            open(os.path.join(data, f".main.scm.{os.getpid()}.{i}.{i:016x}.tmp"), "wb").close()
        folders[key] = folder
    os.sync()
    samples = interleaved(folders, 4 if quick else CROWDED_ROUNDS,
                          lambda folder: float(printed([bench, "time", folder, variant["name"]])[0]) / 1e6)
    for folder in folders.values():
        shutil.rmtree(folder)
    return {key: median_ms(values[1:]) for key, values in samples.items()}  # the first warms caches


def interleaved(contenders, rounds, measure):
    """Runs every contender once per round, in a fresh random order; returns the samples of each."""
    samples = {key: [] for key in contenders}
    for _ in range(rounds):
        order = list(contenders)
        random.shuffle(order)
        for key in order:
            samples[key].append(measure(contenders[key]))
    return samples


def probe_startup(probe, program, env, cwd):
    """(ms to the map, ms to the settled content, idle KiB, size) of one start of program."""
    result = subprocess.run([probe] + program, capture_output=True, text=True, env=env, cwd=cwd)
    if result.returncode != 0:
        sys.exit(f"bench: {' '.join(program)}: {result.stderr.strip()}")
    mapped, visible, kib, size = result.stdout.split()
    return float(mapped), float(visible), int(kib), size


def startup(probe, contenders, env, cwd, rounds):
    """Start-up to the map and to visible text, and idle memory, of each contender: medians. A
    contender is a command, or (command, environment) where it needs an environment of its own."""
    contenders = {key: value if isinstance(value, tuple) else (value, env) for key, value in contenders.items()}
    for program, program_env in contenders.values():
        probe_startup(probe, program, program_env, cwd)  # warms the caches
    samples = interleaved(contenders, rounds, lambda contender: probe_startup(probe, *contender, cwd))
    sizes = {sample[3] for runs in samples.values() for sample in runs}
    if len(sizes) != 1:
        sys.exit(f"bench: the windows differ in size: {sorted(sizes)}")
    return {key: tuple(statistics.median(sample[i] for sample in runs) for i in range(3))
            for key, runs in samples.items()}


def linux_startup(build, work, quick):
    """Pelorin against the same labels and buttons written plainly in FLTK."""
    folder = os.path.join(work, "startup")
    os.makedirs(os.path.join(folder, "Data"))
    contenders = {"pelorin": [os.path.join(build, "pelorin")],
                  "plain_fltk": [os.path.join(build, "bench", "plain-window")]}
    return startup(os.path.join(build, "bench", "startup-probe"), contenders, os.environ, folder,
                   max(3, STARTUP_ROUNDS // 5) if quick else STARTUP_ROUNDS)


class AccessibilityBus:
    """A private session bus with AT-SPI's bus launcher, accessibility switched on or off through
    org.a11y.Status as a screen reader switches it. Settings stay in memory, in a home of its own."""

    def __init__(self, work, name, on):
        home = os.path.join(work, "home-" + name)
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        private = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                   "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
                   "GSETTINGS_BACKEND": "memory"}
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       env={**os.environ, **private}, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.env = {**os.environ, **private, "DBUS_SESSION_BUS_ADDRESS": self.daemon.stdout.readline().strip()}
        self.launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                         env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in ("IsEnabled", "ScreenReaderEnabled"):
            for _ in range(100):  # until the launcher answers
                done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                       "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                                       "org.a11y.Status", name, "<true>" if on and name == "IsEnabled" else "<false>"],
                                      env=self.env, capture_output=True)
                if done.returncode == 0:
                    break
                time.sleep(0.05)
            else:
                sys.exit("bench: the AT-SPI bus launcher did not answer")

    def close(self):
        for process in (self.launcher, self.daemon):
            process.terminate()
            process.wait()


def accessibility(build, work, quick):
    """On a desktop with AT-SPI's bus launcher running: Pelorin where accessibility is off against
    the plain FLTK window; Pelorin where a screen reader switched it on against the same window in
    GTK 3, which reads to screen readers itself."""
    gtk = os.path.join(build, "bench", "gtk-window")
    if not os.path.exists(gtk) or not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        print("bench: no gtk-window or no AT-SPI bus launcher; scripts/setup installs GTK 3 and at-spi2-core")
        return None
    folder = os.path.join(work, "accessibility")
    os.makedirs(os.path.join(folder, "Data"))
    # The launcher started last marks the display with its bus: the one a reader is on.
    off = AccessibilityBus(work, "off", on=False)
    on = AccessibilityBus(work, "on", on=True)
    pelorin, plain = os.path.join(build, "pelorin"), os.path.join(build, "bench", "plain-window")
    contenders = {"pelorin_off": ([pelorin], off.env), "plain_fltk_off": ([plain], off.env),
                  "pelorin_on": ([pelorin], on.env), "gtk3_on": ([gtk], on.env)}
    try:
        return startup(os.path.join(build, "bench", "startup-probe"), contenders, None, folder,
                       max(3, STARTUP_ROUNDS // 5) if quick else STARTUP_ROUNDS)
    finally:
        on.close()
        off.close()


def wine_prefix(work):
    """A throwaway prefix with Wine's own fonts, its server kept running between programs."""
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ, WINE_RUN_PREFIX=prefix, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    subprocess.run([os.path.join(root, "scripts", "wine-run")], env=env, check=True)
    # Persistent, so no start pays for a new server; fails harmlessly when one already runs.
    subprocess.run(["wineserver", "-p"], env=env, stderr=subprocess.DEVNULL)
    return env


def wine(build, windows_build, work, quick, with_startup=True):
    """Under Wine: Pelorin.exe against the same window written plainly in Win32, for start-up and
    memory; and the key press to the new bytes of main.scm against a bare durable replace made in
    that window's click handler."""
    folder = os.path.join(work, "wine")
    data = os.path.join(folder, "Data")
    os.makedirs(data)
    source, target = os.path.join(data, first_in_tab_order(build)), os.path.join(data, "main.scm")
    # Every variant there, as users have them: a switch looks at the others too.
    for control in stored_form(build)["controls"]:
        if control["class"] == "TButton":
            write_variant(os.path.join(data, control["caption"]), 4 * KIB)
    env = wine_prefix(work)
    bench = os.path.join(build, "bench")
    contenders = {"pelorin_exe": ["wine", os.path.join(windows_build, "Pelorin.exe")],
                  "bare_win32": ["wine", os.path.join(windows_build, "bench", "win32", "bare-window.exe")]}
    try:
        started = startup(os.path.join(bench, "startup-probe"), contenders, env, folder,
                          3 if quick else WINE_STARTUP_ROUNDS) if with_startup else {}

        def presses(program):
            result = subprocess.run([os.path.join(bench, "switch-probe"), target, source, str(PRESSES)] + program,
                                    capture_output=True, text=True, env=env, cwd=folder)
            if result.returncode != 0:
                sys.exit(f"bench: {' '.join(program)}: {result.stderr.strip()}")
            return [float(ms) for ms in result.stdout.split()[1:]]  # the first press warms the caches

        samples = interleaved(contenders, 2 if quick else SWITCH_ROUNDS, presses)
        switched = {key: statistics.median(ms for run in runs for ms in run) for key, runs in samples.items()}
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
    return started, switched


def main():
    build, windows_build, work = sys.argv[1], sys.argv[2], sys.argv[3]
    quick = "--quick" in sys.argv[4:]
    if not os.environ.get("DISPLAY"):
        sys.exit("bench: needs DISPLAY, a display that does not reset (Xvfb -noreset)")
    if "--wine-switch" in sys.argv[4:]:
        # The switch under Wine alone, for work on the Windows file layer.
        _, switched = wine(build, windows_build, work, quick, with_startup=False)
        print(f"switch under Wine, median ms: Pelorin.exe {switched['pelorin_exe']:.3f}, "
              f"bare replace {switched['bare_win32']:.3f}")
        print(f"ratio wine_switch_vs_bare_replace {switched['pelorin_exe'] / switched['bare_win32']:.3f}")
        return
    if "--linux-startup" in sys.argv[4:]:
        # Start-up and idle memory on Linux alone, for work on either.
        started = linux_startup(build, work, quick)
        ours, plain = started["pelorin"], started["plain_fltk"]
        print(f"start-up, median ms to settled text: Pelorin {ours[1]:.2f}, plain FLTK {plain[1]:.2f}; "
              f"idle VmRSS KiB: {ours[2]:.0f}, {plain[2]:.0f}")
        print(f"ratio startup_visible_vs_plain_fltk {ours[1] / plain[1]:.3f}")
        print(f"ratio rss_vs_plain_fltk {ours[2] / plain[2]:.3f}")
        return
    rows = activation(build, work, quick)
    crowded = large_folder(build, work, quick)
    linux = linux_startup(build, work, quick)
    readers = accessibility(build, work, quick)
    windows, switched = wine(build, windows_build, work, quick)

    print("activation, median ms: in-process  ours / bare C sequence;  whole run  ours / cp + sync")
    for name, ms in rows:
        print(f"  {name:>7}  {ms['ours']:9.3f} / {ms['durable_c']:9.3f}   "
              f"{ms['ours_process']:9.3f} / {ms['cp_sync']:9.3f}")
    print(f"4 KiB switch, median ms: Data of 300,000 entries {crowded['large']:.3f} / of two {crowded['small']:.3f}")
    print("start-up, median ms to the mapped window / ms to its settled text; idle VmRSS KiB")
    for key, (mapped, visible, kib) in {**linux, **(readers or {}), **windows}.items():
        print(f"  {key:>12}  {mapped:8.2f} / {visible:8.2f}  {kib:7.0f}")
    print("switch under Wine, median ms from the key press to the new bytes of main.scm")
    for key, ms in switched.items():
        print(f"  {key:>12}  {ms:8.3f}")
    for name, ms in rows:
        print(f"ratio activation_vs_durable_c_{name} {ms['ours'] / ms['durable_c']:.3f}")
        print(f"ratio activation_vs_cp_sync_{name} {ms['ours_process'] / ms['cp_sync']:.3f}")
    print(f"ratio activation_large_folder_vs_small {crowded['large'] / crowded['small']:.3f}")
    ours, plain = linux["pelorin"], linux["plain_fltk"]
    print(f"ratio startup_visible_vs_plain_fltk {ours[1] / plain[1]:.3f}")
    print(f"ratio startup_map_vs_plain_fltk {ours[0] / plain[0]:.3f}")
    print(f"ratio rss_vs_plain_fltk {ours[2] / plain[2]:.3f}")
    if readers:
        off, plain, on, gtk = (readers[key] for key in ("pelorin_off", "plain_fltk_off", "pelorin_on", "gtk3_on"))
        print(f"ratio a11y_off_startup_visible_vs_plain_fltk {off[1] / plain[1]:.3f}")
        print(f"ratio a11y_off_rss_vs_plain_fltk {off[2] / plain[2]:.3f}")
        print(f"ratio a11y_on_startup_visible_vs_gtk3 {on[1] / gtk[1]:.3f}")
        print(f"ratio a11y_on_startup_map_vs_gtk3 {on[0] / gtk[0]:.3f}")
        print(f"ratio a11y_on_rss_vs_gtk3 {on[2] / gtk[2]:.3f}")
        print(f"ratio a11y_on_rss_vs_off {on[2] / off[2]:.3f}")
    ours, bare = windows["pelorin_exe"], windows["bare_win32"]
    print(f"ratio wine_startup_map_vs_bare_win32 {ours[0] / bare[0]:.3f}")
    print(f"ratio wine_startup_visible_vs_bare_win32 {ours[1] / bare[1]:.3f}")
    print(f"ratio wine_rss_vs_bare_win32 {ours[2] / bare[2]:.3f}")
    print(f"ratio wine_switch_vs_bare_replace {switched['pelorin_exe'] / switched['bare_win32']:.3f}")


if __name__ == "__main__":
    main()
