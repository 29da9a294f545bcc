"""The firmware release's six images: what each file must look like, and the checks for it.

Shared by generate_images.py (which makes stand-in files of this form) and check_images.py
(which vets a folder of real files before they are built into the program). Standard library
only.
"""

import os
import struct

SLOT_SIZE = 32768

# Options that the FPGA tools append to the design name of the Virtex images.
VIRTEX_OPTIONS = ";HW_TIMEOUT=FALSE;UserID=0xFFFFFFFF"

BITSTREAM_MAGIC = bytes([0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00])

# Table order = flash targets 3..8. For entry 3 only the end of the design name is fixed: it
# holds a build path before the design file.
IMAGES = [
    dict(entry=0, file="ct4_virtex.bit", kind="bitstream", size=4923827, label="ct4",
         design="FX100T_top.ncd" + VIRTEX_OPTIONS, part="5vfx100tff1136",
         date="2012/03/05", time="09:29:06", config_length=4923712, header_length=115,
         bitfile_date=20120305),
    dict(entry=1, file="ct4_spartan.bit", kind="bitstream", size=403026, label="2.0.19",
         design="clock.ncd;UserID=0xFFFFFFFF", part="3s1000fg320",
         date="2011/06/28", time="11:33:35", config_length=402936, header_length=90,
         bitfile_date=20110628),
    dict(entry=2, file="ct4_codec.bin", kind="codec", size=196608, label="", slots=6),
    dict(entry=3, file="pciid80_virtex.bit", kind="bitstream", size=4923868, label="pciid80",
         design_suffix="\\FX100T_top.ncd" + VIRTEX_OPTIONS, part="5vfx100tff1136",
         date="2011/09/13", time="13:41:08", config_length=4923712, header_length=156,
         bitfile_date=20110913),
    dict(entry=4, file="pciid80_spartan.bit", kind="bitstream", size=403026, label="1.10.3",
         design="clock.ncd;UserID=0xFFFFFFFF", part="3s1000fg320",
         date="2010/12/15", time="12:38:46", config_length=402936, header_length=90,
         bitfile_date=20101215),
    dict(entry=5, file="pciid80_codec.bin", kind="codec", size=163840, label="", slots=5,
         prefix_of=2),
]


class ImageError(Exception):
    """A file that does not have the form its table entry asks for."""


def bitfile_date(data):
    """The first dddd/dd/dd starting within the first 256 bytes, as yyyymmdd; 0 if none."""
    for i in range(256):
        window = data[i:i + 10]
        if len(window) < 10 or window[4:5] != b"/" or window[7:8] != b"/":
            continue
        digits = window[0:4] + window[5:7] + window[8:10]
        if all(0x30 <= b <= 0x39 for b in digits):
            return int(digits.decode("ascii"))
    return 0


def parse_bitstream(data):
    """Splits a .bit file into its header fields; raises ImageError on a malformed header."""
    def need(position, count, what):
        if position + count > len(data):
            raise ImageError(f"file ends inside {what} at byte {position}")

    pos = 0
    need(pos, 2, "the magic length")
    (magic_length,) = struct.unpack_from(">H", data, pos)
    if magic_length != 9:
        raise ImageError(f"magic length is {magic_length}, not 9")
    pos += 2
    need(pos, 9, "the magic")
    if data[pos:pos + 9] != BITSTREAM_MAGIC:
        raise ImageError(f"magic bytes are {data[pos:pos + 9].hex(' ')}, not {BITSTREAM_MAGIC.hex(' ')}")
    pos += 9
    need(pos, 2, "the value after the magic")
    (one,) = struct.unpack_from(">H", data, pos)
    if one != 1:
        raise ImageError(f"value after the magic is {one}, not 1")
    pos += 2
    fields = {}
    for letter in "abcd":
        need(pos, 3, f"field '{letter}'")
        if data[pos] != ord(letter):
            raise ImageError(f"expected field '{letter}' at byte {pos}, found byte 0x{data[pos]:02x}")
        (length,) = struct.unpack_from(">H", data, pos + 1)
        pos += 3
        need(pos, length, f"field '{letter}'")
        text = data[pos:pos + length]
        if length == 0 or text[-1] != 0 or 0 in text[:-1]:
            raise ImageError(f"field '{letter}' is not one NUL-terminated text of {length} bytes")
        fields[letter] = text[:-1].decode("latin-1")
        pos += length
    need(pos, 5, "field 'e'")
    if data[pos] != ord("e"):
        raise ImageError(f"expected field 'e' at byte {pos}, found byte 0x{data[pos]:02x}")
    (config_length,) = struct.unpack_from(">I", data, pos + 1)
    pos += 5
    return dict(design=fields["a"], part=fields["b"], date=fields["c"], time=fields["d"],
                config_length=config_length, header_length=pos)


def check_bitstream(image, data):
    h = parse_bitstream(data)
    if "design" in image:
        if h["design"] != image["design"]:
            raise ImageError(f"design is {h['design']!r}, not {image['design']!r}")
    elif not h["design"].endswith(image["design_suffix"]):
        raise ImageError(f"design {h['design']!r} does not end in {image['design_suffix']!r}")
    for key in ("part", "date", "time", "config_length", "header_length"):
        if h[key] != image[key]:
            raise ImageError(f"{key} is {h[key]!r}, not {image[key]!r}")
    if h["header_length"] + h["config_length"] != len(data):
        raise ImageError(f"header and configuration data take {h['header_length'] + h['config_length']}"
                         f" bytes, the file {len(data)}")
    found = bitfile_date(data)
    if found != image["bitfile_date"]:
        raise ImageError(f"the date search finds {found}, not {image['bitfile_date']}"
                         " (a '/' in the design or part name?)")


# An ARM vector entry: an unconditional branch, or a load of the PC from a literal next to it.
def is_arm_vector(word):
    return (word & 0xFF000000) == 0xEA000000 or (word & 0xFFFFF000) == 0xE59FF000


def check_codec(image, data, others):
    if len(data) != image["slots"] * SLOT_SIZE:
        raise ImageError(f"{len(data)} bytes are not {image['slots']} slots of {SLOT_SIZE}")
    for slot in range(image["slots"]):
        words = struct.unpack_from(">8I", data, slot * SLOT_SIZE)
        bad = [i for i, w in enumerate(words) if not is_arm_vector(w)]
        if bad:
            raise ImageError(f"slot {slot} does not begin with a big-endian ARM vector table"
                             f" (word {bad[0]} is 0x{words[bad[0]]:08x})")
    if "prefix_of" in image:
        longer = others[image["prefix_of"]]
        if longer is not None and longer[:len(data)] != data:
            raise ImageError(f"is not the first {image['slots']} slots of"
                             f" {IMAGES[image['prefix_of']]['file']}")


def check_image(image, data, others):
    """Raises ImageError naming the first mismatch between data and the table entry."""
    if len(data) != image["size"]:
        raise ImageError(f"size is {len(data)} bytes, not {image['size']}")
    if image["kind"] == "bitstream":
        check_bitstream(image, data)
    else:
        check_codec(image, data, others)


def check_folder(folder):
    """Checks the six files in folder; returns a list of "file: mismatch" messages."""
    contents = []
    problems = []
    for image in IMAGES:
        path = os.path.join(folder, image["file"])
        try:
            with open(path, "rb") as f:
                contents.append(f.read())
        except OSError as e:
            contents.append(None)
            problems.append(f"{path}: cannot be read ({e.strerror})")
    for image, data in zip(IMAGES, contents):
        if data is None:
            continue
        try:
            check_image(image, data, contents)
        except ImageError as e:
            problems.append(f"{os.path.join(folder, image['file'])}: {e}")
    return problems
