#!/usr/bin/env python3
"""The packaged volume (BUILD/capsule-runtime.fv) as Debian's UEFIExtract
(uefitool-cli) reads it: one DXE driver file with the four sections, valid
checksums, subsystem 12, the UI name, the version, the dependency
expression, and a PE32 body identical to the image. Damaged copies must be
reported as damaged. UEFIExtract always exits with 0, so the test reads its
report, its dump and what it prints.

  uefiextract_test.py --build BUILD --name GUID --ui NAME --version TEXT
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest
import zlib

FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
# Printed for every volume that is not a boot volume: harmless for a DXE volume.
NO_TOP_FILE = "parse: not a single Volume Top File is found, the image may be corrupted"
VOLUME_HEADER_CHECKSUM = 0x32
FILE_START = 0x48
FILE_HEADER_CHECKSUM = FILE_START + 0x10
FILE_DATA_CHECKSUM = FILE_START + 0x11
INSIDE_PE32_BODY = FILE_START + 0x100

ARGS = None
# uefitool-cli names the program UEFIExtract on Debian 12, uefiextract on 13.
UEFIEXTRACT = shutil.which("UEFIExtract") or shutil.which("uefiextract")


class Extracted:
    """UEFIExtract's report and dump of one volume, in a fresh folder."""

    def __init__(self, workdir, volume_bytes):
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        self.volume = os.path.join(workdir, "capsule-runtime.fv")
        with open(self.volume, "wb") as out:
            out.write(volume_bytes)
        self.printed = self.extract("report") + self.extract("all")
        with open(self.volume + ".report.txt") as report:
            self.report = [[cell.strip() for cell in line.split("|")] for line in report.read().splitlines()[1:]]

    def extract(self, mode):
        result = subprocess.run([UEFIEXTRACT, self.volume, mode], capture_output=True, text=True, check=True)
        return (result.stdout + result.stderr).splitlines()

    def item(self, pattern):
        """The dump folder of the one item whose path matches pattern."""
        found = glob.glob(os.path.join(glob.escape(self.volume + ".dump"), pattern))
        if len(found) != 1:
            raise AssertionError(f"{len(found)} dump items match {pattern}")
        return found[0]

    def info(self, pattern):
        with open(os.path.join(self.item(pattern), "info.txt")) as info:
            return info.read()

    def body(self, pattern):
        with open(os.path.join(self.item(pattern), "body.bin"), "rb") as body:
            return body.read()


def read(name):
    with open(os.path.join(ARGS.build, name), "rb") as source:
        return source.read()


def damaged(offset):
    volume = bytearray(read("capsule-runtime.fv"))
    volume[offset] ^= 0x01
    return bytes(volume)


VOLUME = f"0 {FFS2_GUID}"
FILE = f"{VOLUME}/0 *"
SECTIONS = {"depex": f"{FILE}/0 DXE dependency section", "pe32": f"{FILE}/1 PE32 image section",
            "ui": f"{FILE}/2 UI section", "version": f"{FILE}/3 Version section"}


class GoodVolume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = Extracted(os.path.join(ARGS.build, "package-test", "good"), read("capsule-runtime.fv"))

    def test_prints_nothing_but_the_boot_volume_note(self):
        self.assertEqual(set(self.x.printed), {NO_TOP_FILE})

    def test_report_shows_one_dxe_driver_with_four_sections(self):
        rows = [row[:2] for row in self.x.report if row[0] in ("Volume", "File", "Section")]
        self.assertEqual(rows, [["Volume", "FFSv2"], ["File", "DXE driver"], ["Section", "DXE dependency"],
                                ["Section", "PE32 image"], ["Section", "UI"], ["Section", "Version"]])
        file_row = next(row for row in self.x.report if row[0] == "File")
        self.assertEqual(file_row[5:], [f"-- {ARGS.name}", ARGS.ui])
        # The report's CRC32 covers the file's header and body: the .ffs itself.
        self.assertEqual(int(file_row[4], 16), zlib.crc32(read("capsule-runtime.ffs")))

    def test_checksums_are_valid(self):
        self.assertRegex(self.x.info(VOLUME), r"(?m)^Checksum: [0-9A-F]+h, valid$")
        file_info = self.x.info(FILE)
        self.assertRegex(file_info, r"(?m)^Header checksum: [0-9A-F]+h, valid$")
        self.assertRegex(file_info, r"(?m)^Data checksum: [0-9A-F]+h, valid$")
        self.assertIn(f"File GUID: {ARGS.name}\n", file_info)
        self.assertIn("Type: 07h\n", file_info)

    def test_pe32_section_is_the_image(self):
        self.assertIn("Subsystem: 000Ch\n", self.x.info(SECTIONS["pe32"]))
        self.assertEqual(self.x.body(SECTIONS["pe32"]), read("capsule-runtime.efi"))

    def test_ui_and_version(self):
        self.assertIn(f"Text: {ARGS.ui}\n", self.x.info(SECTIONS["ui"]))
        self.assertIn(f"Version string: {ARGS.version}\n", self.x.info(SECTIONS["version"]))

    def test_dependency_expression(self):
        self.assertTrue(self.x.info(SECTIONS["depex"]).endswith("Parsed expression:\nTRUE\nEND\n"))
        self.assertEqual(self.x.body(SECTIONS["depex"]), read("capsule-runtime.depex"))


# (what is damaged, byte flipped, what UEFIExtract must print, item, its info line)
DAMAGE_CASES = [
    ("volume header checksum", VOLUME_HEADER_CHECKSUM, r"^parseVolumeHeader: volume header checksum is invalid$",
     VOLUME, r"(?m)^Checksum: [0-9A-F]+h, invalid, should be [0-9A-F]+h$"),
    ("file header checksum", FILE_HEADER_CHECKSUM, r"^parseFileHeader: invalid header checksum",
     FILE, r"(?m)^Header checksum: [0-9A-F]+h, invalid, should be [0-9A-F]+h$"),
    ("file data checksum", FILE_DATA_CHECKSUM, r"^parseFileHeader: invalid data checksum",
     FILE, r"(?m)^Data checksum: [0-9A-F]+h, invalid, should be [0-9A-F]+h$"),
    ("a byte of the image", INSIDE_PE32_BODY, r"^parseFileHeader: invalid data checksum",
     FILE, r"(?m)^Data checksum: [0-9A-F]+h, invalid, should be [0-9A-F]+h$"),
]


class DamagedVolume(unittest.TestCase):
    def test_damage_is_reported(self):
        for what, offset, printed, item, info_line in DAMAGE_CASES:
            with self.subTest(what):
                workdir = os.path.join(ARGS.build, "package-test", re.sub(r"\W+", "-", what))
                x = Extracted(workdir, damaged(offset))
                self.assertTrue(any(re.search(printed, line) for line in x.printed), x.printed)
                self.assertRegex(x.info(item), info_line)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--build", "--name", "--ui", "--version"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    if UEFIEXTRACT is None:
        sys.exit("UEFIExtract (uefiextract) is missing: scripts/install-deps.sh test installs uefitool-cli")
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
