#!/usr/bin/env python3
"""The packages as a user gets them: CPack makes one from a finished build, it is unpacked, and
the program inside is started from a folder with Data on a private Xvfb with a window manager,
where a click on a button must switch that variant. The .deb must also name the packages of the
libraries the program links and carry a man page that renders cleanly; the .zip must hold the
program and a read-me with Windows line ends, and nothing else.
"""
import argparse
import gzip
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
import pelorin_e2e as e2e  # noqa: E402  (the variants and the button places)
import x11  # noqa: E402  (the display and the window search)


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120, **kwargs)


def make_package(build, out, suffix):
    run("cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(out))
    made = sorted(out.glob("*" + suffix))
    assert len(made) == 1, f"cpack made {made}, expected one {suffix}"
    return made[0]


def check_switch(command, work):
    """Starts command in a folder with Data, clicks org.main.scm, and closes the window."""
    folder = work / "folder"
    data = folder / "Data"
    data.mkdir(parents=True)
    for name, content in e2e.ALL.items():
        (data / name).write_bytes(content)
    main = data / "main.scm"
    # A session of its own, so that a failed run can be ended with everything it started.
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        def main_window():
            if process.poll() is not None:
                raise AssertionError("the program ended early: " + process.stderr.read().decode())
            return next((wid for wid, name in x11.visible_windows() if name == "Pelorin"), None)

        window = x11.wait_for(main_window, "the main window", seconds=120)
        x11.run("xdotool", "windowactivate", "--sync", str(window), check=False)
        left, top, width, height = e2e.BUTTONS["Button3"]
        x, y = x11.client_origin(window)
        x11.run("xdotool", "mousemove", str(x + left + width // 2), str(y + top + height // 2), "click", "1")
        x11.wait_for(lambda: main.read_bytes() == e2e.VARIANTS["org.main.scm"], "main.scm to hold org")
        boxes = [wid for wid, name in x11.visible_windows() if wid != window and name == "Pelorin"]
        assert not boxes, "a message box is up"
        x11.run("wmctrl", "-i", "-c", hex(window))
        status = process.wait(timeout=60)
        assert status == 0, f"exit status {status}"
    finally:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def regular_files(listing):
    """{path: mode} of the regular files in `dpkg-deb -c` output."""
    files = {}
    for line in listing.splitlines():
        fields = line.split()
        if fields[0].startswith("-"):
            files[fields[-1].removeprefix("./")] = fields[0]
    return files


def owning_packages(library):
    """The installed packages that hold this library file, under either of its /usr-merged paths."""
    path = str(library)
    merged = path.removeprefix("/usr") if path.startswith("/usr/") else "/usr" + path
    for candidate in (path, merged):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True, timeout=60)
        if found.returncode == 0:
            owners = found.stdout.splitlines()[0].rsplit(": ", 1)[0]
            return {owner.split(":")[0].strip() for owner in owners.split(",")}
    raise AssertionError(f"no installed package holds {path}")


def dependency_names(depends):
    return {re.split(r"[\s(:]", alternative.strip())[0]
            for clause in depends.split(",") for alternative in clause.split("|")}


def test_deb(build, work):
    deb = make_package(build, work / "out", ".deb")
    assert deb.name == "pelorin_1.0.0_amd64.deb", deb.name

    files = regular_files(run("dpkg-deb", "-c", str(deb)).stdout)
    expected = {"usr/bin/pelorin": "-rwxr-xr-x", "usr/share/man/man1/pelorin.1.gz": "-rw-r--r--"}
    assert files == expected, f"the package holds {files}"

    root = work / "root"
    run("dpkg-deb", "-x", str(deb), str(root))
    program = root / "usr/bin/pelorin"

    # Every library the program links must come from a package the .deb depends on: FLTK's
    # runtime above all, which a machine without the development package lacks.
    depends = dependency_names(run("dpkg-deb", "-f", str(deb), "Depends").stdout)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", str(program)).stdout)
    assert any(name.startswith("libfltk.so") for name in needed), needed
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", str(program)).stdout, re.MULTILINE))
    for soname in needed:
        packages = owning_packages(resolved[soname])
        assert packages & depends, f"{soname} comes from {packages}, which Depends lacks: {sorted(depends)}"

    page = gzip.decompress((root / "usr/share/man/man1/pelorin.1.gz").read_bytes()).decode()
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww"], input=page, capture_output=True, text=True,
                              timeout=60)
    assert rendered.returncode == 0 and not rendered.stderr, "groff: " + rendered.stderr
    assert "pelorin - switch the active script" in rendered.stdout

    check_switch([str(program)], work)


def test_zip(build, work, wine_run):
    package = make_package(build, work / "out", ".zip")
    assert package.name == "Pelorin-1.0.0-win64.zip", package.name
    with zipfile.ZipFile(package) as archive:
        names = sorted(archive.namelist())
        top = package.stem + "/"
        assert names == [top + "Pelorin.exe", top + "README.txt"], f"the zip holds {names}"
        readme = archive.read(top + "README.txt")
        archive.extractall(work / "unpacked")
    assert readme.count(b"\n") > 5 and readme.count(b"\n") == readme.count(b"\r\n"), "read-me lacks CRLF line ends"
    text = readme.decode("ascii")
    assert "Pelorin 1.0.0 for Windows" in text and "@" not in text, text.splitlines()[0]

    check_switch([str(wine_run), str(work / "unpacked" / top / "Pelorin.exe")], work)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("kind", choices=["deb", "zip"])
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the finished build to package")
    parser.add_argument("--wine-run", type=pathlib.Path, help="the Wine runner, for the zip")
    options = parser.parse_args()

    display = x11.Display()
    try:
        with tempfile.TemporaryDirectory(prefix="pelorin-package-") as work:
            if options.kind == "deb":
                test_deb(options.build, pathlib.Path(work))
            else:
                test_zip(options.build, pathlib.Path(work), options.wine_run)
    except AssertionError as error:
        print(f"FAILED  the {options.kind}: {error}")
        return 1
    finally:
        display.close()
    print(f"ok      the {options.kind}: contents, and a click switches a variant")
    return 0


if __name__ == "__main__":
    sys.exit(main())
