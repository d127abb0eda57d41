#!/usr/bin/env python3
"""The documents' lists of variants, as cmake/variants.cmake forms them from a variant table:
two, three and four rows read as English lists in each text's own form, and a table it cannot
read whole stops the configure, naming the file.

variants_cmake_test.py [SOURCE_DIR]
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    SOURCE = pathlib.Path(sys.argv.pop(1)).resolve()
PROBE = SOURCE / "tests" / "scripts" / "variants_probe.cmake"


def header(rows):
    lines = "\n".join(f'    {row},' for row in rows)
    return f"struct Variant;\ninline constexpr Variant variants[] = {{\n{lines}\n}};\n"


def row(name):
    return f'{{"{name}", "{name}.main.scm", "{name}.main.scm doesn\'t exist"}}'


def probe(text):
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "variants.h"
        path.write_text(text)
        done = subprocess.run(["cmake", f"-DPELORIN_VARIANTS_HEADER={path}", "-P", str(PROBE)],
                              capture_output=True, text=True, timeout=60)
        said = dict(line.split("=", 1) for line in done.stderr.splitlines() if "=" in line and done.returncode == 0)
        return done.returncode, said, done.stderr.replace(str(path), "FILE")


class Lists(unittest.TestCase):
    def test_each_text_takes_the_table_in_its_form(self):
        cases = [
            (["a", "b"], {"COUNT_WORD": "two", "PATHS": "Data/a.main.scm and Data/b.main.scm",
                          "WINDOWS_PATHS": "Data\\a.main.scm and Data\\b.main.scm",
                          "OTHER_CAPTIONS": "b.main.scm", "MAN_NAMES_OR": "a or b"}),
            (["org", "vusk", "qeb"], {"COUNT_WORD": "three",
                                      "PATHS": "Data/org.main.scm, Data/vusk.main.scm and Data/qeb.main.scm",
                                      "FIRST_CAPTION": "org.main.scm",
                                      "FIRST_MISSING_MESSAGE": "org.main.scm doesn't exist",
                                      "OTHER_CAPTIONS": "vusk.main.scm and qeb.main.scm",
                                      "MAN_NAMES_OR": "org, vusk or qeb"}),
            (["a", "b", "c", "d"], {"COUNT_WORD": "four",
                                    "PATHS": "Data/a.main.scm, Data/b.main.scm, Data/c.main.scm and Data/d.main.scm",
                                    "MAN_NAMES_OR": "a, b, c or d",
                                    "MAN_FILES": ".I Data/a.main.scm|.TQ|.I Data/b.main.scm|.TQ|.I Data/c.main.scm"
                                                 "|.TQ|.I Data/d.main.scm"}),
        ]
        for names, expected in cases:
            with self.subTest(names=names):
                status, said, words = probe(header(row(name) for name in names))
                self.assertEqual(status, 0, words)
                for key, value in expected.items():
                    self.assertEqual(said.get(key), value, f"{key} for {names}")

    def test_a_table_not_read_whole_stops_naming_the_file(self):
        cases = [
            ("no table", "struct Variant;\n", "has no variant table"),
            ("one row", header([row("a")]), "has one row"),
            ("a row that is no plain literals", header([row("a"), '{NAME, "b.main.scm", "b.main.scm doesn\'t exist"}']),
             "holds more than rows"),
            ("a caption of another form", header([row("a"), '{"b", "b.scm", "b.scm doesn\'t exist"}']),
             "does not end in"),
            ("a message of another form", header([row("a"), '{"b", "b.main.scm", "b.main.scm is missing"}']),
             "is not its caption"),
        ]
        for label, text, words in cases:
            with self.subTest(label):
                status, _, said = probe(text)
                self.assertNotEqual(status, 0, f"{label}: configured anyway")
                self.assertIn("FILE", said, f"{label}: the file is not named: {said}")
                self.assertIn(words, " ".join(said.split()), said)


if __name__ == "__main__":
    unittest.main()
