#!/usr/bin/env python3
"""Writes deterministic stand-in files for the six firmware images.

We have no maker's files to build in, so this makes files of exactly the same form: complete
Xilinx bitstream files with the table's header fields and sizes, and codec images made of
32768-byte slots that each begin with a big-endian ARM vector table. All content comes from a
fixed seed, so every run writes the same bytes and a wrong byte anywhere shows in a digest.

Usage: generate_images.py OUTPUT_FOLDER
"""

import hashlib
import os
import struct
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_set  # noqa: E402

SEED = b"morvaxup stand-in firmware 2.1.13.15"

# Entry 3 carries its build path in the design name, with backslashes only: a "/" there would
# come before the date field and fool the date search.
PCIID80_DESIGN = ("D:\\fpga\\pciid80\\release_1.1.16.5\\xst_ise\\FX100T_top.ncd"
                  + image_set.VIRTEX_OPTIONS)

# Configuration data opens as the tools write it: a dummy word, then the sync word.
CONFIG_PREAMBLE = bytes.fromhex("ffffffffaa995566")


def random_bytes(name, count):
    return hashlib.shake_256(SEED + b"/" + name.encode("ascii")).digest(count)


def text_field(letter, text):
    raw = text.encode("ascii") + b"\0"
    return letter.encode("ascii") + struct.pack(">H", len(raw)) + raw


def bitstream(image):
    design = image.get("design", PCIID80_DESIGN)
    header = (struct.pack(">H", 9) + image_set.BITSTREAM_MAGIC + struct.pack(">H", 1)
              + text_field("a", design) + text_field("b", image["part"])
              + text_field("c", image["date"]) + text_field("d", image["time"])
              + b"e" + struct.pack(">I", image["config_length"]))
    config = CONFIG_PREAMBLE + random_bytes(image["file"], image["config_length"] - len(CONFIG_PREAMBLE))
    return header + config


def vector_table():
    # Vector i branches to its own handler at 0x20 + 0x20 * i; an ARM branch counts in words
    # from its own address plus 8.
    words = [0xEA000000 | ((0x20 + 0x20 * i - (4 * i + 8)) // 4) for i in range(8)]
    return struct.pack(">8I", *words)


def codec_slot(index):
    """One codec program (slot 0 the encoder, slots 1-5 decoders), zero-padded to its slot."""
    name = f"codec-slot-{index}"
    length_seed = random_bytes(name + "-length", 2)
    # Programs of 16 to 28 KiB, a whole number of words, so every slot ends in zeros.
    program_length = 16384 + 4 * (int.from_bytes(length_seed, "big") % 3072)
    body = bytearray(random_bytes(name, program_length - 32))
    body[-1] |= 1  # the program's last byte is never zero, so its end is visible
    program = vector_table() + bytes(body)
    return program + bytes(image_set.SLOT_SIZE - len(program))


def codec(image):
    return b"".join(codec_slot(i) for i in range(image["slots"]))


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    contents = [bitstream(i) if i["kind"] == "bitstream" else codec(i) for i in image_set.IMAGES]

    problems = []
    for image, data in zip(image_set.IMAGES, contents):
        try:
            image_set.check_image(image, data, contents)
        except image_set.ImageError as e:
            problems.append(f"{image['file']}: {e}")
    if problems:
        for p in problems:
            print(f"generate_images.py: {p}", file=sys.stderr)
        return 1

    for image, data in zip(image_set.IMAGES, contents):
        write_atomically(os.path.join(folder, image["file"]), data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
