#!/usr/bin/env python3
"""Two builds of one commit give the same bytes. The tree (the files git tracks, as they are now)
is copied into two scratch folders of different names and depths, each committed at the date of
the real last commit; in each copy scripts/package builds pelorin and Pelorin.exe (without the
tests) and writes the .deb, the .zip and SHA256SUMS, the second one later, in another time zone
and under another umask. The four files must hash the same, name no build folder, and date their
archive members at that commit; SHA256SUMS must hold the packages' hashes.
Usage: reproducible_test.py SOURCE_TREE
"""
import datetime
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

SKIP = 77
PRODUCTS = ["build/linux/pelorin", "build/windows/Pelorin.exe", ".deb", ".zip"]


def run(command, cwd, env=None, timeout=600):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} failed in {cwd}:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done.stdout


def copy_tree(source, target, commit_date):
    """The tracked files with their current content, committed once at commit_date."""
    listed = run(["git", "ls-files", "-z", "--cached"], source).split("\0")
    for name in filter(None, listed):
        origin = source / name
        if not origin.exists() and not origin.is_symlink():
            continue  # deleted in the working tree
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(origin, target / name, follow_symlinks=False)
    # The developer's own git settings (signing, hooks, templates) stay out of the copy.
    (target.parent / "gitconfig").write_text("")
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=str(target.parent / "gitconfig"),
               GIT_AUTHOR_NAME="reproducible test", GIT_AUTHOR_EMAIL="test@pelorin.invalid",
               GIT_COMMITTER_NAME="reproducible test", GIT_COMMITTER_EMAIL="test@pelorin.invalid",
               GIT_AUTHOR_DATE=commit_date, GIT_COMMITTER_DATE=commit_date)
    run(["git", "init", "-q", "--template="], target, env)
    run(["git", "add", "-A"], target, env)
    run(["git", "commit", "-q", "--no-verify", "-m", "tree under test"], target, env)


def build(tree, env):
    """Configures without the tests, so that scripts/package builds only what the packages need,
    and gives {product: path}."""
    for preset in ("linux", "windows"):
        run(["cmake", "--preset", preset, "-DBUILD_TESTING=OFF"], tree, env)
    run(["scripts/package"], tree, env)
    products = {product: tree / product for product in PRODUCTS[:2]}
    for suffix in (".deb", ".zip"):
        made = sorted((tree / "dist").glob("*" + suffix))
        assert len(made) == 1, f"scripts/package made {made}"
        products[suffix] = made[0]
    listed = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], tree / "dist", env)
    assert sorted(listed.split()) == sorted([products[".deb"].name + ":", products[".zip"].name + ":", "OK", "OK"]), \
        "dist/SHA256SUMS does not list exactly the two packages: " + listed
    return products


def member_dates(deb, package_zip):
    """{member: (modification time in seconds, its step)} of the .deb's data and the zip's entries."""
    dates = {}
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        dates.update({member.name: (member.mtime, 1) for member in archive.getmembers()})
    with zipfile.ZipFile(package_zip) as archive:
        for entry in archive.infolist():
            stamp = datetime.datetime(*entry.date_time, tzinfo=datetime.timezone.utc)
            dates[entry.filename] = (int(stamp.timestamp()), 2)  # a zip keeps times in steps of 2 s
    return dates


def explain(first, second):
    """diffoscope's account of a difference, when it is installed."""
    if not shutil.which("diffoscope"):
        return "(install diffoscope to see where they differ)"
    shown = subprocess.run(["diffoscope", "--text", "-", "--max-report-size", "40000", str(first), str(second)],
                           capture_output=True, text=True, timeout=600)
    return shown.stdout[:6000]


def main():
    source = pathlib.Path(sys.argv[1]).resolve()
    if not (source / ".git").exists():
        print(f"SKIPPED {source} is not a git tree: the packages' date comes from its last commit")
        return SKIP
    commit_time = int(run(["git", "log", "-1", "--format=%ct"], source).strip())
    commit_date = f"@{commit_time} +0000"

    with tempfile.TemporaryDirectory(prefix="pelorin-reproducible-") as scratch:
        scratch = pathlib.Path(scratch)
        trees = [scratch / "one" / "pelorin", scratch / "second-build" / "a" / "longer" / "path" / "src"]
        # The second build runs later, 14 hours east of UTC (a POSIX rule, so no tzdata is needed),
        # under a looser umask.
        variations = [{"TZ": "UTC"}, {"TZ": "LINT-14"}]
        umasks = [0o022, 0o002]
        env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
        results, started = [], []
        try:
            for tree, variation, umask in zip(trees, variations, umasks):
                tree.mkdir(parents=True)
                copy_tree(source, tree, commit_date)
                started.append(time.time())
                previous = os.umask(umask)
                try:
                    results.append(build(tree, dict(env, **variation)))
                finally:
                    os.umask(previous)
        except AssertionError as error:
            print(f"FAILED  a build: {error}")
            return 1

        failures = []
        for product in PRODUCTS:
            first, second = (result[product] for result in results)
            digests = [hashlib.sha256(path.read_bytes()).hexdigest() for path in (first, second)]
            if digests[0] != digests[1]:
                failures.append(f"{product} differs:\n{explain(first, second)}")
        for tree, result in zip(trees, results):
            for product in ("build/linux/pelorin", "build/windows/Pelorin.exe"):
                if str(tree).encode() in result[product].read_bytes():
                    failures.append(f"{product} names its build folder {tree}")
        for result in results:
            wrong = {name: stamp for name, (stamp, step) in member_dates(result[".deb"], result[".zip"]).items()
                     if stamp != commit_time - commit_time % step}
            if wrong:
                failures.append(f"archive members not dated at the last commit ({commit_time}): {wrong}")
        if failures:
            print("FAILED  " + "\n        ".join(failures))
            return 1
    print(f"ok      two builds {started[1] - started[0]:.0f} s apart, in two folders, give the same "
          + ", ".join(pathlib.PurePath(product).name for product in PRODUCTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
