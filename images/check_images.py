#!/usr/bin/env python3
"""Checks a folder of real firmware image files against the release table before the build
embeds them. Prints one line per mismatch, naming the file, and fails.

Usage: check_images.py IMAGE_FOLDER [STAMP_FILE]
The stamp file is written (empty) only when every file passes.
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_set  # noqa: E402


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: check_images.py IMAGE_FOLDER [STAMP_FILE]", file=sys.stderr)
        return 2
    problems = image_set.check_folder(argv[1])
    if problems:
        print(f"MORVAX_IMAGE_DIR: the files in {argv[1]} do not match the firmware release:",
              file=sys.stderr)
        for p in problems:
            print(f"  {p}", file=sys.stderr)
        return 1
    if len(argv) == 3:
        with open(argv[2], "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
