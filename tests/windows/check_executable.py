#!/usr/bin/env python3
"""Reads the built Pelorin.exe back: its main icon, its version block, its subsystem, the
DLLs it needs and its hardening. Usage: check_executable.py PELORIN.EXE ICON.ICO DESCRIPTION VERSION, the last two as
project() in CMakeLists.txt gives them (the version with four numbers)."""

import re
import struct
import subprocess
import sys
import unittest

EXE, ICON, DESCRIPTION, VERSION = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
# Parts of every Windows installation since Windows 7.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll"}


def wrestool(*args):
    return subprocess.run(["wrestool", *args, EXE], check=True, capture_output=True).stdout


def icon_images(ico):
    """(width, height, colours, image bytes) of each image in an icon file."""
    _, kind, count = struct.unpack_from("<HHH", ico, 0)
    assert kind == 1, "not an icon file"
    images = []
    for i in range(count):
        w, h, colours, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append((w or 256, h or 256, colours, ico[offset:offset + size]))
    return images


def version_block(raw):
    """The fixed versions and, for each StringFileInfo table, its key and strings; the Translation."""
    def utf16z(at):
        end = at
        while raw[end:end + 2] != b"\0\0":
            end += 2
        return raw[at:end].decode("utf-16-le"), end + 2

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", raw, at)
        key, after_key = utf16z(at + 6)
        value_at = (after_key + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        children_at = (value_at + value_size + 3) & ~3
        children, child = [], children_at
        while child < at + length:
            children.append(node(child))
            child = (child + children[-1]["length"] + 3) & ~3
        return {"key": key, "length": length, "value": raw[value_at:value_at + value_size], "kind": kind,
                "children": children}

    root = node(0)
    assert root["key"] == "VS_VERSION_INFO"
    signature, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", root["value"], 0)
    assert signature == 0xFEEF04BD
    parts = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    info = {"file": parts(fms, fls), "product": parts(pms, pls), "tables": {}, "translation": None}
    for child in root["children"]:
        if child["key"] == "StringFileInfo":
            for table in child["children"]:
                info["tables"][table["key"]] = {
                    s["key"]: s["value"].decode("utf-16-le").rstrip("\0") for s in table["children"]}
        elif child["key"] == "VarFileInfo":
            for var in child["children"]:
                if var["key"] == "Translation":
                    info["translation"] = struct.unpack_from("<HH", var["value"], 0)
    return info


class Executable(unittest.TestCase):
    def test_main_icon_is_the_32_by_32_16_colour_picture(self):
        images = icon_images(wrestool("-x", "--type=14", "--name=MAINICON"))
        self.assertEqual(len(images), 1)
        width, height, colours, data = images[0]
        self.assertEqual((width, height, colours), (32, 32, 16))
        with open(ICON, "rb") as f:
            self.assertEqual(data, icon_images(f.read())[0][3], "not the picture in res/")

    def test_version_block_is_the_projects_for_german_and_code_page_1252(self):
        info = version_block(wrestool("-x", "--raw", "--type=16"))
        version = tuple(int(part) for part in VERSION.split("."))
        self.assertEqual(info["file"], version)
        self.assertEqual(info["product"], version)
        self.assertEqual(list(info["tables"]), ["040704E4"])
        self.assertEqual(info["translation"], (1031, 1252))
        strings = info["tables"]["040704E4"]
        self.assertEqual(strings.get("ProductName"), "Pelorin")
        self.assertEqual(strings.get("FileVersion"), VERSION)
        self.assertEqual(strings.get("OriginalFilename"), "Pelorin.exe")
        self.assertEqual(strings.get("FileDescription"), "Pelorin: " + DESCRIPTION)
        for key in ("CompanyName", "ProductVersion", "InternalName"):
            self.assertTrue(strings.get(key), key)

    def test_gui_program_that_needs_only_windows_own_dlls(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], check=True, capture_output=True,
                              text=True).stdout
        self.assertRegex(dump, r"Subsystem\s+00000002\s+\(Windows GUI\)")
        dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
        self.assertTrue(dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)

    def test_hardened_with_aslr_dep_stack_protector_and_fortified_calls(self):
        dump = objdump("-p")
        characteristics = dump[dump.index("DllCharacteristics"):dump.index("SizeOfStackReserve")]
        for flag in ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"):
            self.assertIn(flag, characteristics)
        # Our own functions, not only the runtime's: each call names its target, which libssp
        # (linked statically) supplies.
        callers = {}
        function = None
        for line in objdump("-d", "-C", "--no-show-raw-insn").splitlines():
            start = re.match(r"[0-9a-f]+ <(.*)>:$", line)
            if start:
                function = start.group(1)
            elif function and function.startswith("platform::"):
                call = re.search(r"\scall\s.*<(__\w+_chk(?:_fail)?)>$", line)
                if call:
                    callers.setdefault(call.group(1), set()).add(function)
        self.assertIn("__stack_chk_fail", callers, "no function of ours has a stack canary")
        fortified = sorted(name for name in callers if name != "__stack_chk_fail")
        self.assertTrue(fortified, "no function of ours makes a fortified call (__memcpy_chk and the like)")


def objdump(*args):
    return subprocess.run(["x86_64-w64-mingw32-objdump", *args, EXE], check=True, capture_output=True,
                          text=True).stdout


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
