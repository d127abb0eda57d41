#!/usr/bin/env python3
"""The layer beneath the program keeps one room by concern, and no room includes a header of a
room it must not lean on: the file layer and the start-up know no window, accessibility knows no
window and no files, and nothing in platform/ reaches up into the program (src/).

rooms_test.py [SOURCE_DIR]
"""
import pathlib
import re
import sys
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    SOURCE = pathlib.Path(sys.argv.pop(1)).resolve()

# Each room, and the rooms it may include from besides itself.
MAY_INCLUDE = {
    "files": {"windows"},
    "startup": {"windows"},
    "accessibility": {"startup"},
    "window": {"accessibility", "startup", "windows"},
    "windows": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".h", ".cpp", ".c"))


def rooms_holding(header, platform, program):
    """Which rooms hold a file the include could name, "src" for the program's own."""
    held = set()
    for path in sources(platform):
        if str(path).endswith("/" + header):
            held.add(path.relative_to(platform).parts[0])
    if any(str(path).endswith("/" + header) for path in sources(program)):
        held.add("src")
    return held


class Rooms(unittest.TestCase):
    def test_every_folder_is_a_known_room(self):
        platform = SOURCE / "platform"
        found = {p.name for p in platform.iterdir() if p.is_dir()}
        self.assertEqual(found, set(MAY_INCLUDE), "a room was added or removed: say what it may include")

    def test_no_room_includes_what_it_must_not(self):
        platform, program = SOURCE / "platform", SOURCE / "src"
        wrong = []
        for room, allowed in MAY_INCLUDE.items():
            for path in sources(platform / room):
                for header in INCLUDE.findall(path.read_text(encoding="utf-8")):
                    # A header beside the including file, or in its room, is its own room's.
                    if (path.parent / header).exists() or (platform / room / header).exists():
                        continue
                    held = rooms_holding(header, platform, program)
                    if not held:
                        continue  # generated at build time (form1_layout.h) or the toolkit's
                    if not held & ({room} | allowed):
                        wrong.append(f"{path.relative_to(SOURCE)} includes {header}, of {', '.join(sorted(held))}")
        self.assertEqual(wrong, [], "\n".join(wrong))


if __name__ == "__main__":
    unittest.main()
