#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ (run from anywhere; overwrites seed-* files).

The fuzz targets read their input with libFuzzer's FuzzedDataProvider: byte strings from the
front, numbers from the back (the last byte first, most significant byte first). Input mirrors
that, so each seed starts the target on a meaningful path: a real open string, a real timecode, a
real request record. Standard library only.
"""

import os
import struct
import sys

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
MAGIC = 11203


class Input:
    """Builds what FuzzedDataProvider will read back in the same order."""

    def __init__(self):
        self.front = bytearray()
        self.back = []

    def data(self, raw):
        self.front += raw

    def number(self, value, low, high):
        span = high - low
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        value -= low
        self.back += list((value).to_bytes(count, "big")) if count else []

    def boolean(self, value):
        self.number(1 if value else 0, 0, 255)

    def u32(self, value):
        self.number(value & 0xFFFFFFFF, 0, 0xFFFFFFFF)

    def i32(self, value):
        self.number(value, -2**31, 2**31 - 1)

    def text(self, text):
        """ConsumeRandomLengthString: a backslash and another character end the text."""
        self.front += text.encode("latin-1").replace(b"\\", b"\\\\") + b"\\x"

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def open_strings():
    cases = [("argument", 0, "PCI,card:1"), ("lumstage", 1, "RAW,card:0,channel:2"),
             ("zentavid", 2, "QUA,type:input,card:2"), ("zentavid_foreign", 2, "TCPIP:host"),
             ("both", 3, "PCI,openprogram:5,type:noio"), ("bad_key", 0, "PCI,speed:2"),
             ("card_minus_one", 0, "PCI,card:-1"), ("semicolon", 0, "PCI;card:2"),
             ("empty", 0, "")]
    for name, source, text in cases:
        i = Input()
        i.number(source, 0, 3)
        i.number(0, 0, 6)          # program 1
        i.i32(0)                   # opentype
        i.boolean(name == "empty") # the public call for one of them
        i.data(text.encode("latin-1"))
        write("open_string", name, i.bytes())


def timecodes():
    for name, text in [("full", "01:00:00:00"), ("mixed", "10:20:30;15"), ("plus", "10:20:30+15"),
                       ("long_field", "123:45"), ("extra", "00:00:00:00:99"),
                       ("plain", "12345678"), ("negative", "-1234"), ("letters", "12ab")]:
        i = Input()
        i.text(text)
        i.u32(0x102030C5)
        for value, high in [(1, 3), (5, 9), (2, 7), (9, 9), (5, 7), (9, 9), (2, 3), (3, 9)]:
            i.number(value, 0, high)
        write("timecode", name, i.bytes())


def bitfile_dates(image_dir):
    for name in ["ct4_virtex.bit", "ct4_spartan.bit", "pciid80_virtex.bit"]:
        path = os.path.join(image_dir, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                write("bitfile_date", name.split(".")[0], f.read(265))
    write("bitfile_date", "late", b"x" * 255 + b"2012/03/05")
    write("bitfile_date", "near_miss", b"20a2/03/05 1999/12/31")


def record(opcode, size, words=()):
    data = bytearray(size)
    struct.pack_into("<IIIi", data, 0, size, MAGIC, opcode, 0)
    for offset, value in words:
        struct.pack_into("<I", data, offset, value & 0xFFFFFFFF)
    return bytes(data)


REQUESTS = {
    "open": record(15, 64, [(16, 1)]),
    "query": record(74, 28, [(16, 1)]),
    "version": record(63, 144, [(20, 3)]),
    "firmware": record(96, 148),
    "control": record(18, 304, [(16, 73)]),
    "flash": record(78, 64, [(16, 0x10000000), (24, 0x10000100), (32, 0x200), (36, 12), (40, 3),
                             (44, 0x0F02010D)]),
    "trace": record(39, 272),
}


def emulator_requests():
    for name, rec in REQUESTS.items():
        # The board model: an open first, then the request with the session's key.
        i = Input()
        i.boolean(False)
        i.data(bytes(range(256)))
        for step in [REQUESTS["open"], rec]:
            i.number(len(step), 0, 1024)
            i.data(step)
            i.number(3, 0, 255)    # size and key fixed up
            i.number(0, 0, 8)      # out size
            i.boolean(True)        # direct
            i.number(1, 0, 7)      # session stays
        write("emulator_requests", "model_" + name, i.bytes())
        # The simulator: 'O', then 'I' with the record behind the command words.
        i = Input()
        i.boolean(True)
        i.data(bytes(range(256)))
        hello = struct.pack("<IIII", ord("O"), 4242, 1, 0)
        i.number(len(hello), 0, 0x4000)
        i.data(hello)
        i.number(0, 0, 255)
        command = bytearray(128) + bytearray(rec)
        struct.pack_into("<IIII", command, 0, ord("I"), 4242, 1, 0)
        i.number(len(command), 0, 0x4000)
        i.data(bytes(command))
        i.number(1, 0, 255)        # the connection from 'O'
        write("emulator_requests", "simulator_" + name, i.bytes())


def driver_answers():
    # Open pending with a sane answer, then calls of every kind with answers the fuzzer varies.
    for name, kinds in [("versions", [0, 0, 0]), ("firmware", [1, 2, 3]), ("queries", [4, 5, 6, 7])]:
        i = Input()
        i.i32(0)                   # open result
        i.u32(0x0A5C1E00)          # client key
        i.i32(0)                   # trace flags
        i.u32(0x40700)             # driver version
        i.boolean(False)           # open stays pending
        i.number(len(kinds), 0, 6)
        calls = Input()
        for kind in kinds:
            calls.number(kind, 0, 7)
            calls.number(3, -2, 9)
            calls.number(1, -2, 9)
            calls.i32(144)
        call_bytes = calls.bytes()[:len(kinds) * 16].ljust(len(kinds) * 16, b"\0")
        i.data(call_bytes)
        i.number(4, 0, 24)
        for n in range(4):
            i.number(n % 4, 0, 3)
            i.number(48, 12, 160)
            i.boolean(False)
            i.number(32, 0, 160)
            i.data(b"flash\0\0\0" + b"A" * 24)
        write("driver_answers", name, i.bytes())


def segment_headers():
    """A section's header over files that hold it, cut it short, or are cut inside the header."""
    seeds = {
        "whole": (3, 0x10000, 4096 + 0x10000),
        "truncated": (3, 0x10000, 8192),
        "header_cut": (3, 4096, 100),
        "event": (1, 0, 4096),
        "mutex": (2, 0, 4096),
    }
    for name, (kind, section, file_size) in seeds.items():
        i = Input()
        i.boolean(True)  # the right magic
        i.number(kind, 0, 4)
        i.boolean(True)
        i.number(section, 0, 32 * 4096)
        i.boolean(True)  # one holder
        i.u32(1)
        i.number(file_size, 0, 1 << 20)
        i.data(b"\0" * 64)
        write("segment_header", name, i.bytes())


def main():
    image_dir = sys.argv[1] if len(sys.argv) > 1 else ""
    open_strings()
    timecodes()
    bitfile_dates(image_dir)
    emulator_requests()
    driver_answers()
    segment_headers()


if __name__ == "__main__":
    main()
