#!/usr/bin/env python3
"""The checker that guards MORVAX_IMAGE_DIR: passes a good set, and for a broken file names the
file and what is wrong with it. Usage: image_checker_test.py IMAGES_SOURCE_FOLDER"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

IMAGES = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../images")
sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, IMAGES)
import image_set  # noqa: E402


class Checker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.good = tempfile.mkdtemp(prefix="images-good-")
        subprocess.run([sys.executable, os.path.join(IMAGES, "generate_images.py"), cls.good], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.good)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="images-bad-")
        for image in image_set.IMAGES:
            shutil.copy(os.path.join(self.good, image["file"]), self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def run_checker(self, folder):
        stamp = os.path.join(folder, "ok.stamp")
        done = subprocess.run([sys.executable, os.path.join(IMAGES, "check_images.py"), folder, stamp],
                              capture_output=True, text=True)
        return done.returncode, done.stderr, os.path.exists(stamp)

    def patch(self, name, offset, data):
        with open(os.path.join(self.folder, name), "r+b") as f:
            f.seek(offset)
            f.write(data)

    def expect_failure(self, name, words):
        code, err, stamped = self.run_checker(self.folder)
        self.assertEqual(code, 1, err)
        self.assertFalse(stamped)
        line = next((l for l in err.splitlines() if name in l), "")
        self.assertTrue(line, err)
        for w in words:
            self.assertIn(w, line)

    def test_good_set_passes(self):
        code, err, stamped = self.run_checker(self.folder)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(stamped)

    def test_missing_file(self):
        os.remove(os.path.join(self.folder, "ct4_codec.bin"))
        self.expect_failure("ct4_codec.bin", ["cannot be read"])

    def test_truncated_file(self):
        with open(os.path.join(self.folder, "ct4_spartan.bit"), "r+b") as f:
            f.truncate(403025)
        self.expect_failure("ct4_spartan.bit", ["size is 403025", "403026"])

    def test_wrong_magic_length(self):
        self.patch("ct4_virtex.bit", 0, struct.pack(">H", 8))
        self.expect_failure("ct4_virtex.bit", ["magic length", "9"])

    def test_wrong_part(self):
        self.patch("pciid80_spartan.bit", 13 + 31 + 3, b"3s1500")
        self.expect_failure("pciid80_spartan.bit", ["part", "3s1500"])

    def test_wrong_date(self):
        self.patch("pciid80_spartan.bit", 13 + 31 + 15 + 3, b"2010/12/16")
        self.expect_failure("pciid80_spartan.bit", ["date", "2010/12/16", "2010/12/15"])

    def test_wrong_time(self):
        self.patch("ct4_spartan.bit", 13 + 31 + 15 + 14 + 3, b"11:33:36")
        self.expect_failure("ct4_spartan.bit", ["time", "11:33:36"])

    def test_wrong_field_letter(self):
        self.patch("ct4_spartan.bit", 13 + 31, b"x")
        self.expect_failure("ct4_spartan.bit", ["field 'b'"])

    def test_wrong_config_length(self):
        self.patch("ct4_spartan.bit", 86, struct.pack(">I", 402935))
        self.expect_failure("ct4_spartan.bit", ["config_length", "402935"])

    def test_slash_in_design_fools_the_date_search(self):
        self.patch("pciid80_virtex.bit", 16, b"1999/01/01")
        self.expect_failure("pciid80_virtex.bit", ["date search"])

    def test_codec_copy_differs(self):
        self.patch("pciid80_codec.bin", 40000, b"\x55")
        self.expect_failure("pciid80_codec.bin", ["first 5 slots", "ct4_codec.bin"])

    def test_codec_slot_without_vector_table(self):
        self.patch("ct4_codec.bin", 3 * 32768, b"\x00\x00\x00\x00")
        self.expect_failure("ct4_codec.bin", ["slot 3", "vector table"])


if __name__ == "__main__":
    unittest.main()
