#!/usr/bin/env python3
"""Measures Pelorin against its baselines in one run and prints medians, then ratios.

measure.py BUILD_DIR WORK_DIR [--quick]: BUILD_DIR holds pelorin and bench/; WORK_DIR is an
empty folder on the file system to measure. Runs are interleaved in a fresh random order per
round, so drift on a shared machine falls on every contender alike.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

KIB = 1024
MIB = 1024 * KIB
# size, rounds: the large file gets fewer rounds, each takes most of a second.
SIZES = [("4KiB", 4 * KIB, 60), ("1MiB", MIB, 40), ("256MiB", 256 * MIB, 9)]
STARTUP_ROUNDS = 30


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


def activation(build, work, quick):
    """In-process: our activation against the bare C sequence. Whole runs: against cp + sync."""
    bench = os.path.join(build, "bench")
    cp, sync = shutil.which("cp"), shutil.which("sync")
    rows = []
    for name, size, rounds in SIZES:
        if quick:
            rounds = max(3, rounds // 10)
        folder = os.path.join(work, name)
        data = os.path.join(folder, "Data")
        os.makedirs(data)
        source, target = os.path.join(data, "qeb.main.scm"), os.path.join(data, "main.scm")
        write_variant(source, size)
        write_variant(target, size)
        os.sync()
        ours = [bench + "/pelorin-bench", "time", folder, "qeb"]
        bare = [bench + "/durable-copy", source, target]
        contenders = {
            "ours": lambda: float(printed(ours)[0]) / 1e6,
            "durable_c": lambda: float(printed(bare)[0]) / 1e6,
            "ours_process": lambda: spawn_seconds([bench + "/pelorin-bench", "activate", folder, "qeb"]),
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
        spawn_seconds([bench + "/pelorin-bench", "activate", folder, "qeb"])
        if not same_bytes(source, target):
            sys.exit(f"bench: main.scm of {name} does not hold the variant's bytes")
        rows.append((name, {key: median_ms(values) for key, values in times.items()}))
        shutil.rmtree(folder)
    return rows


def start_display():
    """A private Xvfb at 96 dpi, the window's stored resolution; returns (process, DISPLAY)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-dpi", "96", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit("bench: Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def startup(build, work, quick):
    """Time to the first mapped window and idle resident memory, against an empty FLTK window and
    against one that sizes a line of text before it shows, as any window with text must."""
    folder = os.path.join(work, "startup")
    os.makedirs(os.path.join(folder, "Data"))
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display)
    probe = os.path.join(build, "bench", "startup-probe")

    def measure(program):
        result = subprocess.run([probe] + program, capture_output=True, text=True, env=env, cwd=folder)
        if result.returncode != 0:
            sys.exit(f"bench: {result.stderr}")
        ms, kib, size = result.stdout.split()
        return float(ms), int(kib), size

    try:
        ours_program = [os.path.join(build, "pelorin")]
        _, _, size = measure(ours_program)  # also warms the caches
        width, height = size.split("x")
        empty = os.path.join(build, "bench", "empty-window")
        contenders = {"ours": ours_program, "empty_fltk": [empty, width, height],
                      "fltk_text": [empty, width, height, "Which Main.scm do you want"]}
        measure(contenders["empty_fltk"])
        results = {key: ([], []) for key in contenders}
        for _ in range(max(3, STARTUP_ROUNDS // 5) if quick else STARTUP_ROUNDS):
            order = list(contenders)
            random.shuffle(order)
            for key in order:
                ms, kib, got = measure(contenders[key])
                if got != size:
                    sys.exit(f"bench: {key} showed a {got} window, not {size}")
                results[key][0].append(ms)
                results[key][1].append(kib)
    finally:
        xvfb.terminate()
        xvfb.wait()
    return size, {key: (statistics.median(ms), statistics.median(kib)) for key, (ms, kib) in results.items()}


def main():
    build, work = sys.argv[1], sys.argv[2]
    quick = "--quick" in sys.argv[3:]
    rows = activation(build, work, quick)
    size, started = startup(build, work, quick)

    print("activation, median ms: in-process  ours / bare C sequence;  whole run  ours / cp + sync")
    for name, ms in rows:
        print(f"  {name:>7}  {ms['ours']:9.3f} / {ms['durable_c']:9.3f}   "
              f"{ms['ours_process']:9.3f} / {ms['cp_sync']:9.3f}")
    print(f"start-up to the first mapped {size} window, median ms / idle VmRSS KiB")
    for key, (ms, kib) in started.items():
        print(f"  {key:>10}  {ms:8.2f} / {kib:7.0f}")
    for name, ms in rows:
        print(f"ratio activation_vs_durable_c_{name} {ms['ours'] / ms['durable_c']:.3f}")
        print(f"ratio activation_vs_cp_sync_{name} {ms['ours_process'] / ms['cp_sync']:.3f}")
    print(f"ratio startup_vs_empty_fltk {started['ours'][0] / started['empty_fltk'][0]:.3f}")
    print(f"ratio rss_vs_empty_fltk {started['ours'][1] / started['empty_fltk'][1]:.3f}")
    print(f"ratio startup_vs_fltk_text {started['ours'][0] / started['fltk_text'][0]:.3f}")
    print(f"ratio rss_vs_fltk_text {started['ours'][1] / started['fltk_text'][1]:.3f}")


if __name__ == "__main__":
    main()
