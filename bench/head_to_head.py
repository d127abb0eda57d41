#!/usr/bin/env python3
"""Two builds of Pelorin against each other in one run, with measure.py's own probes: the size of
each binary stripped as the packages carry it, the in-process switch, the Linux start-up and idle
memory, and under Wine the start-up, idle memory and the key press to the new bytes of main.scm.
Ratios are B / A. For a change of build flags: the same commit built both ways.

head_to_head.py A_LINUX A_WINDOWS B_LINUX B_WINDOWS [ROUNDS]: each a build folder (pelorin and
bench/, or Pelorin.exe). Needs DISPLAY on a display that does not reset (scripts/with-display).
"""
import os
import statistics
import subprocess
import sys
import tempfile

import measure as m


def ratio_line(what, unit, a, b, digits=2):
    print(f"{what:<36} A {a:10.{digits}f}  B {b:10.{digits}f} {unit:<4} ratio {b / a:.3f}")


def sizes(builds, work):
    for name, in_windows, strip in (("pelorin", False, "strip"), ("pelorin-atk.so", False, "strip"),
                                    ("Pelorin.exe", True, "x86_64-w64-mingw32-strip")):
        size = {}
        for key, folders in builds.items():
            out = os.path.join(work, f"{key}-{name}")
            subprocess.run([strip, "-o", out, os.path.join(folders[in_windows], name)], check=True)
            size[key] = os.path.getsize(out)
        ratio_line(f"size of {name}, stripped", "B", size["A"], size["B"], 0)


def switches(builds, work, rounds):
    variant = m.stored_form(builds["B"][0])["variants"][0]
    for label, size, count in (("4 KiB", 4 * m.KIB, 3 * rounds // 2), ("1 MiB", m.MIB, rounds)):
        folder = os.path.join(work, "switch-" + label.replace(" ", ""))
        data = os.path.join(folder, "Data")
        os.makedirs(data)
        m.write_variant(os.path.join(data, variant["caption"]), size)
        m.write_variant(os.path.join(data, "main.scm"), size)
        contenders = {key: [os.path.join(linux, "bench", "pelorin-bench"), "time", folder, variant["name"]]
                      for key, (linux, _) in builds.items()}
        samples = m.interleaved(contenders, count, lambda argv: float(m.printed(argv)[0]) / 1e6)
        ratio_line(f"switch {label}, in-process", "ms", m.median_ms(samples["A"]), m.median_ms(samples["B"]), 3)


def startups(label, started):
    a, b = started["A"], started["B"]
    ratio_line(f"{label} start-up to the mapped window", "ms", a[0], b[0])
    ratio_line(f"{label} start-up to visible text", "ms", a[1], b[1])
    ratio_line(f"{label} idle memory", "KiB", a[2], b[2], 0)


def main():
    if len(sys.argv) < 5 or not os.environ.get("DISPLAY"):
        sys.exit(__doc__)
    folders = [os.path.abspath(folder) for folder in sys.argv[1:5]]
    builds = {"A": (folders[0], folders[1]), "B": (folders[2], folders[3])}
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else m.STARTUP_ROUNDS
    probe = os.path.join(builds["B"][0], "bench", "startup-probe")
    with tempfile.TemporaryDirectory(prefix="pelorin-head-to-head.", dir=os.environ.get("TMPDIR", "/var/tmp")) as work:
        sizes(builds, work)
        switches(builds, work, rounds)

        folder = os.path.join(work, "startup")
        os.makedirs(os.path.join(folder, "Data"))
        programs = {key: [os.path.join(linux, "pelorin")] for key, (linux, _) in builds.items()}
        startups("Linux", m.startup(probe, programs, os.environ, folder, rounds))

        folder = os.path.join(work, "wine")
        data = os.path.join(folder, "Data")
        os.makedirs(data)
        source = os.path.join(data, m.first_in_tab_order(builds["B"][0]))
        target = os.path.join(data, "main.scm")
        m.write_variant(source, 4 * m.KIB)
        env = m.wine_prefix(work)
        try:
            programs = {key: ["wine", os.path.join(windows, "Pelorin.exe")] for key, (_, windows) in builds.items()}
            startups("Wine", m.startup(probe, programs, env, folder, m.WINE_STARTUP_ROUNDS))
            switch_probe = os.path.join(builds["B"][0], "bench", "switch-probe")

            def presses(program):
                result = subprocess.run([switch_probe, target, source, str(m.PRESSES)] + program,
                                        capture_output=True, text=True, env=env, cwd=folder)
                if result.returncode != 0:
                    sys.exit(f"head_to_head: {' '.join(program)}: {result.stderr.strip()}")
                return [float(ms) for ms in result.stdout.split()[1:]]  # the first press warms the caches

            samples = m.interleaved(programs, m.SWITCH_ROUNDS, presses)
            median = {key: statistics.median(ms for run in runs for ms in run) for key, runs in samples.items()}
            ratio_line("Wine switch, key press to new bytes", "ms", median["A"], median["B"], 3)
        finally:
            subprocess.run(["wineserver", "-k"], env=env)


if __name__ == "__main__":
    main()
