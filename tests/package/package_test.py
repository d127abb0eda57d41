#!/usr/bin/env python3
"""The packages as a user gets them: CPack makes one from a finished build, it is unpacked, and
the program inside is started from a folder with Data on a private Xvfb with a window manager,
where a click on a button must switch that variant. The .deb must also name the packages of the
libraries the program links, carry a man page that renders cleanly, the licence and a changelog
of this version, a valid desktop entry that file managers offer for folders, its icons and a
valid AppStream entry for software centres, be
built with Debian's hardening flags, and pass lintian without an error, a warning or a hardening
tag; the .zip must hold the program,
a read-me and the licence with Windows line ends, in sorted order, and nothing else.
"""
import argparse
import gzip
import os
import pathlib
import platform
import re
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from xml.etree import ElementTree

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
import pelorin_e2e as e2e  # noqa: E402  (the stored window and its variants)
import x11  # noqa: E402  (the display and the window search)


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120, **kwargs)


def make_package(build, out, suffix):
    run("cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(out))
    made = sorted(out.glob("*" + suffix))
    assert len(made) == 1, f"cpack made {made}, expected one {suffix}"
    return made[0]


def check_switch(command, work, form, folder_name="folder"):
    """Starts command in a folder with Data, clicks the top button, and closes the window; returns
    the window's WM_CLASS. A "%f" in command is that folder, as a desktop entry's Exec has it: the
    program then starts in an empty folder, as a menu starts it in the home folder."""
    folder = work / folder_name
    data = folder / "Data"
    data.mkdir(parents=True)
    for name, content in form.files().items():
        (data / name).write_bytes(content)
    main = data / "main.scm"
    start_in = folder
    # Given the folder, the window's title names it.
    title = f"{folder.name} \u2014 Pelorin" if "%f" in command else "Pelorin"
    if "%f" in command:
        command = [str(folder) if part == "%f" else part for part in command]
        start_in = work / (folder_name + "-home")
        start_in.mkdir()
    # A session of its own, so that a failed run can be ended with everything it started.
    process = subprocess.Popen(command, cwd=start_in, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        def main_window():
            if process.poll() is not None:
                raise AssertionError("the program ended early: " + process.stderr.read().decode())
            return next((wid for wid, name in x11.visible_windows() if name == title), None)

        window = x11.wait_for(main_window, "the main window", seconds=120)
        x11.run("xdotool", "windowactivate", "--sync", str(window), check=False)
        button = min(form.buttons, key=lambda name: form.buttons[name][1])
        left, top, width, height = form.buttons[button]
        x, y = x11.client_origin(window)
        x11.run("xdotool", "mousemove", str(x + left + width // 2), str(y + top + height // 2), "click", "1")
        x11.wait_for(lambda: main.read_bytes() == form.bytes_of(button), f"main.scm to hold {form.captions[button]}")
        boxes = [wid for wid, name in x11.visible_windows() if wid != window and name in ("Pelorin", "pelorin")]
        assert not boxes, "a message box is up"
        wm_class = x11.run("xprop", "-id", str(window), "WM_CLASS").stdout
        x11.run("wmctrl", "-i", "-c", hex(window))
        status = process.wait(timeout=60)
        assert status == 0, f"exit status {status}"
        return re.findall(r'"([^"]*)"', wm_class)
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


def linked(binary):
    """The libraries binary names (NEEDED), and where each resolves here."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", str(binary)).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", str(binary)).stdout, re.MULTILINE))
    return needed, resolved


def dependency_names(depends):
    return {re.split(r"[\s(:]", alternative.strip())[0]
            for clause in depends.split(",") for alternative in clause.split("|")}


LICENSE = pathlib.Path(__file__).resolve().parent.parent.parent / "LICENSE"


def license_terms():
    """The MIT terms of LICENSE, from "Permission" on, as lines without their indent."""
    text = LICENSE.read_text()
    return [line.strip() for line in text[text.index("Permission is hereby granted"):].splitlines()]


def check_copyright(text, what):
    """The copyright statement both packages carry: Debian's format, and the whole licence."""
    assert text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), what
    lines = [("" if line.strip() == "." else line.strip()) for line in text.splitlines()]
    terms = license_terms()
    assert any(lines[i:i + len(terms)] == terms for i in range(len(lines))), f"{what} lacks the MIT terms of LICENSE"
    copyright_line = re.search(r"^Copyright \(c\) (.+)$", LICENSE.read_text(), re.MULTILINE).group(1)
    assert f"Copyright: {copyright_line}" in text, f"{what} lacks {copyright_line}"
    for part in ("mingw-w64", "winpthreads", "libstdc++", "libgcc"):
        assert part in text, f"{what} does not name {part}, which Pelorin.exe includes"


def check_lintian(deb):
    """No error or warning, and no hardening tag at any level (most of them are informational)."""
    found = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", "--tag-display-limit", "0",
                            str(deb)], capture_output=True, text=True, timeout=240)
    tags = [line for line in found.stdout.splitlines()
            if re.match(r"[EW]: ", line) or re.match(r"[A-Z]: [^:]+: hardening-", line)]
    assert found.returncode == 0 and not tags, "lintian: " + ("\n".join(tags) or found.stdout + found.stderr)


def check_hardening(program, module):
    """hardening-check finds in both binaries every feature Debian's dpkg-buildflags asks for with
    hardening=+all: PIE, stack protector, fortified calls, RELRO and BIND_NOW, and on amd64
    control-flow protection, which the build adds where dpkg-buildflags does not ask for it yet.
    hardening-check sees that only in the ELF note the linker keeps where every object linked has
    it, the C library's start files too, which Debian's have from Debian 13 on: before that, the
    code itself shows it, each function beginning with endbr64. The module's fortification
    is not checked: its copies are libstdc++'s own __builtin_memcpy, which no header fortifies,
    so hardening-check would find only unprotected calls; its stack protector shows the same
    flags reached it."""
    amd64 = platform.machine() == "x86_64"
    start_file = run("gcc", "-print-file-name=Scrt1.o").stdout.strip()
    note_possible = amd64 and "IBT, SHSTK" in run("readelf", "-n", start_file).stdout
    skips = [] if note_possible else ["--nocfprotection"]
    for binary, more in ((program, []), (module, ["--nofortify"])):
        checked = subprocess.run(["hardening-check", *skips, *more, str(binary)], capture_output=True, text=True,
                                 timeout=120)
        assert checked.returncode == 0, f"hardening-check {' '.join(skips + more)}:\n{checked.stdout}{checked.stderr}"
        if amd64:
            # Without the flag, only the C runtime's two or so of ours some hundreds do; with it,
            # every function whose address may be taken.
            code = run("objdump", "-d", "--no-show-raw-insn", "-j", ".text", str(binary)).stdout
            firsts = re.findall(r"^[0-9a-f]+ <[^>]+>:\n\s*[0-9a-f]+:\s+(\S+)", code, re.M)
            marked = sum(first == "endbr64" for first in firsts)
            assert marked * 2 > len(firsts), f"{binary.name}: {marked} of {len(firsts)} functions begin with endbr64"


def test_deb(build, work, version):
    deb = make_package(build, work / "out", ".deb")
    assert deb.name == f"pelorin_{version}_amd64.deb", deb.name

    files = regular_files(run("dpkg-deb", "-c", str(deb)).stdout)
    expected = {"usr/bin/pelorin": "-rwxr-xr-x", "usr/lib/pelorin/modules/pelorin-atk.so": "-rw-r--r--",
                "usr/share/man/man1/pelorin.1.gz": "-rw-r--r--",
                "usr/share/doc/pelorin/copyright": "-rw-r--r--", "usr/share/doc/pelorin/changelog.gz": "-rw-r--r--"}
    expected["usr/share/applications/pelorin.desktop"] = "-rw-r--r--"
    expected[f"usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml"] = "-rw-r--r--"
    expected.update({f"usr/share/icons/hicolor/{size}x{size}/apps/pelorin.png": "-rw-r--r--" for size in ICON_SIZES})
    assert files == expected, f"the package holds {files}"
    check_lintian(deb)

    root = work / "root"
    run("dpkg-deb", "-x", str(deb), str(root))
    program = root / "usr/bin/pelorin"
    check_hardening(program, root / "usr/lib/pelorin/modules/pelorin-atk.so")

    # Every library the program and its accessibility module link must come from a package the
    # .deb depends on: FLTK's runtime above all, which a machine without the development package
    # lacks, and ATK's bridge to AT-SPI for a screen reader.
    depends = dependency_names(run("dpkg-deb", "-f", str(deb), "Depends").stdout)
    module = root / "usr/lib/pelorin/modules/pelorin-atk.so"
    for binary, must_link in ((program, "libfltk.so"), (module, "libatk-bridge-2.0.so")):
        needed, resolved = linked(binary)
        assert any(name.startswith(must_link) for name in needed), needed
        for soname in needed:
            packages = owning_packages(resolved[soname])
            assert packages & depends, f"{soname} comes from {packages}, which Depends lacks: {sorted(depends)}"
    needed, resolved = linked(program)
    # libacl and libattr, which the file layer opens at the first switch instead of linking them.
    opened_later = dict(re.findall(r"^\s*(lib(?:acl|attr)\.so\.1) \(.*\) => (/\S+)", run("ldconfig", "-p").stdout,
                                   re.MULTILINE))
    assert set(opened_later) == {"libacl.so.1", "libattr.so.1"}, f"ldconfig -p lists {sorted(opened_later)}"
    for soname, path in opened_later.items():
        assert soname not in needed, f"the program links {soname}, which it opens at the first switch"
        packages = owning_packages(path)
        assert packages & depends, f"{soname} comes from {packages}, which Depends lacks: {sorted(depends)}"

    # The face the window is drawn for comes with it wherever apt installs recommendations.
    recommends = dependency_names(run("dpkg-deb", "-f", str(deb), "Recommends").stdout)
    assert "fonts-liberation2" in recommends, f"Recommends: {sorted(recommends)}"

    # The copyright file must name the package FLTK really comes from, which changes with FLTK's version.
    copyright_text = (root / "usr/share/doc/pelorin/copyright").read_text()
    check_copyright(copyright_text, "the copyright file")
    fltk = next(soname for soname in needed if soname.startswith("libfltk.so"))
    fltk_packages = owning_packages(resolved[fltk])
    words = " ".join(copyright_text.split())
    assert any(f"package {name} provides it" in words for name in fltk_packages), \
        f"the copyright file does not name {sorted(fltk_packages)} as FLTK's package"

    changelog = gzip.decompress((root / "usr/share/doc/pelorin/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"pelorin ({version}) "), \
        (f"the changelog's latest entry is {changelog.splitlines()[0]!r}, but project(VERSION) says {version}:"
         " a new version's entry in docs/changelog and project(VERSION) in CMakeLists.txt move together")

    # The one-line description, written once in project(DESCRIPTION), in the control file and the man page.
    summary = re.search(r"^CMAKE_PROJECT_DESCRIPTION:STATIC=(.*)$", (build / "CMakeCache.txt").read_text(),
                        re.MULTILINE).group(1)
    control_summary = run("dpkg-deb", "-f", str(deb), "Description").stdout.splitlines()[0]
    assert control_summary == summary, f"the package's summary is {control_summary!r}, not {summary!r}"

    page = gzip.decompress((root / "usr/share/man/man1/pelorin.1.gz").read_bytes()).decode()
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww"], input=page, capture_output=True, text=True,
                              timeout=60)
    assert rendered.returncode == 0 and not rendered.stderr, "groff: " + rendered.stderr
    assert f"pelorin - {summary}" in " ".join(rendered.stdout.split()), "the man page's NAME is not " + summary
    assert f"Pelorin {version}" in rendered.stdout, "the man page does not carry this version"

    form = e2e.Form(build / "form1.json")
    check_switch([str(program)], work, form)
    check_desktop_entry(root, work, form)
    check_metainfo(root, version)


APPSTREAM_ID = "invalid.pelorin.Pelorin"


def check_metainfo(root, version):
    """Software centres list the package: its AppStream entry is valid, launches the menu entry
    the package installs, and names this version's release as the changelog dates it."""
    metainfo = root / f"usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml"
    validated = subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", str(metainfo)],
                               capture_output=True, text=True, timeout=60)
    assert validated.returncode == 0, "appstreamcli validate: " + validated.stdout + validated.stderr
    component = ElementTree.parse(metainfo).getroot()
    assert component.findtext("id") == APPSTREAM_ID
    launchable = component.findtext("launchable")
    assert (root / "usr/share/applications" / launchable).is_file(), f"it launches {launchable}, which is not installed"
    release = component.find("releases/release")
    changelog = gzip.decompress((root / "usr/share/doc/pelorin/changelog.gz").read_bytes()).decode()
    signed = re.search(r"^ -- .*, (\d+ \w{3} \d{4}) ", changelog, re.MULTILINE).group(1)
    assert release.get("version") == version, f"its release is {release.get('version')}, not {version}"
    assert release.get("date") == time.strftime("%Y-%m-%d", time.strptime(signed, "%d %b %Y")), \
        f"its release is dated {release.get('date')}, the changelog {signed}"


ICON_SIZES = (16, 32, 48, 256)
ICO = pathlib.Path(__file__).resolve().parent.parent.parent / "res" / "pelorin.ico"


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    for line in path.read_text().splitlines():
        if line.startswith("["):
            group = line
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            keys[key.strip()] = value.strip()
    return keys


def rgba(image):
    """The pixels of an image file as ImageMagick reads it: (width, height, [(r, g, b, a), ...]),
    every fully transparent pixel the same."""
    size = run("identify", "-format", "%w %h\n", str(image)).stdout.split()
    width, height = int(size[0]), int(size[1])
    raw = subprocess.run(["convert", str(image), "-depth", "8", "rgba:-"], check=True, capture_output=True,
                         timeout=60).stdout
    pixels = [tuple(raw[i:i + 4]) for i in range(0, len(raw), 4)]
    return width, height, [p if p[3] else (0, 0, 0, 0) for p in pixels]


def check_desktop_entry(root, work, form):
    """The menu entry is valid, offered for folders, names the icon the package installs and the
    window's class, and started as a file manager starts it on a folder, it works in that folder."""
    entry = root / "usr/share/applications/pelorin.desktop"
    validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True, timeout=60)
    assert validated.returncode == 0 and not validated.stdout.strip(), "desktop-file-validate: " + validated.stdout
    keys = desktop_entry(entry)
    assert "inode/directory" in keys.get("MimeType", "").split(";"), f"MimeType={keys.get('MimeType')}"
    assert keys.get("Type") == "Application" and keys.get("Icon") == "pelorin", keys

    # Every size the theme looks for, each the size its folder says, all of one picture: the
    # 32 x 32 one pixel for pixel the Windows icon's.
    for size in ICON_SIZES:
        width, height, _ = rgba(root / f"usr/share/icons/hicolor/{size}x{size}/apps/pelorin.png")
        assert (width, height) == (size, size), f"the {size}x{size} icon is {width} x {height}"
    assert rgba(root / "usr/share/icons/hicolor/32x32/apps/pelorin.png") == rgba(ICO), \
        "the 32x32 icon is not the picture of res/pelorin.ico"

    exec_line = keys.get("Exec", "").split()
    assert exec_line[:1] == ["pelorin"] and exec_line.count("%f") == 1, f"Exec={keys.get('Exec')}"
    command = [str(root / "usr/bin/pelorin") if part == "pelorin" else part for part in exec_line]
    wm_class = check_switch(command, work, form, "Skripte für Ölmühle")
    assert keys.get("StartupWMClass") in wm_class[1:], f"StartupWMClass={keys.get('StartupWMClass')}, " \
        f"the window's WM_CLASS is {wm_class}"


def crlf_text(name, data):
    assert data.count(b"\n") > 5 and data.count(b"\n") == data.count(b"\r\n"), f"{name} lacks CRLF line ends"
    return data.decode("ascii").replace("\r\n", "\n")


def test_zip(build, work, wine_run, version):
    package = make_package(build, work / "out", ".zip")
    assert package.name == f"Pelorin-{version}-win64.zip", package.name
    with zipfile.ZipFile(package) as archive:
        names = archive.namelist()
        top = package.stem + "/"
        # In sorted order: the order must not depend on how the build machine's file system lists a folder.
        assert names == [top + "LICENSE.txt", top + "Pelorin.exe", top + "README.txt"], f"the zip holds {names}"
        readme = crlf_text("README.txt", archive.read(top + "README.txt"))
        check_copyright(crlf_text("LICENSE.txt", archive.read(top + "LICENSE.txt")), "LICENSE.txt")
        archive.extractall(work / "unpacked")
    assert f"Pelorin {version} for Windows" in readme and "@" not in readme, readme.splitlines()[0]
    # The manifest is configured from the build's version, and Windows reads it at start-up.
    program = work / "unpacked" / top / "Pelorin.exe"
    manifest = run("wrestool", "-x", "--raw", "--type=24", str(program)).stdout
    assert re.search(rf'<assemblyIdentity [^>]*version="{re.escape(version)}\.\d+"', manifest), \
        f"the manifest does not carry version {version}: {manifest}"

    check_switch([str(wine_run), str(program)], work, e2e.Form(build / "form1.json"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("kind", choices=["deb", "zip"])
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the finished build to package")
    parser.add_argument("--version", required=True, help="the version the packages must carry")
    parser.add_argument("--wine-run", type=pathlib.Path, help="the Wine runner, for the zip")
    options = parser.parse_args()

    display = x11.Display()
    try:
        with tempfile.TemporaryDirectory(prefix="pelorin-package-") as work:
            if options.kind == "deb":
                test_deb(options.build, pathlib.Path(work), options.version)
            else:
                test_zip(options.build, pathlib.Path(work), options.wine_run, options.version)
    except AssertionError as error:
        print(f"FAILED  the {options.kind}: {error}")
        return 1
    finally:
        display.close()
    print(f"ok      the {options.kind}: contents, licence, and a click switches a variant")
    return 0


if __name__ == "__main__":
    sys.exit(main())
