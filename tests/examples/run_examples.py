#!/usr/bin/env python3
"""Runs the example programs of examples/ against qelboard and checks what they print.

  run_examples.py --qelboard PATH --program NAME=PATH [--program NAME=PATH ...]

NAME is list_boards, show_versions or board_status. The emulator serves two boards (a MorvaX at
PCI,card:0 and a MorvaRAW at RAW,card:0) in a namespace of its own, with its state in a fresh
temporary folder; it is stopped however the run ends. Exit status 0 when every run printed what
it should.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading

BOARDS = ('{"boards": [{}, {"family": "RAW", "instance": 0, "devtype": 24, '
          '"serial": 24000007}]}\n')
READY_LINE = "qelboard: ready"
TIMEOUT_S = 60

# The built-in board's answers (emulator/README.md): one device with the library's entry and
# nine driver modules, the flash areas at 2.1.12.5 written 2011-09-13.
VERSION_LINES = [
    r"library 4\.7\.0\.0, driver 4\.7\.0\.0",
    r"0\.0  clib-oem     4\.7\.0\.0    \d\d\d\d-\d\d-\d\d DebugVersion",
    r"0\.1  qeldriver    4\.7\.0\.0    2012-02-20 QELDriver {family}0",
    r"0\.2  pciversion   2\.1\.12\.5   2011-09-13 pci 2\.1\.12\.5",
    r"0\.3  clock        2\.0\.18\.0   2011-09-13 clock 2\.0\.18",
    r"0\.4  flash        2\.1\.12\.5   2011-09-13 virtex   20110913 ct3",
    r"0\.5  flash        2\.1\.12\.5   2011-09-13 spartan  20101215 2\.0\.18",
    r"0\.6  flash        2\.1\.12\.5   2011-09-13 firmware",
    r"0\.7  flash        2\.1\.12\.5   2011-09-13 virtex   20110606 pciid79",
    r"0\.8  flash        2\.1\.12\.5   2011-09-13 spartan  20101215 1\.10\.3",
    r"0\.9  flash        2\.1\.12\.5   2011-09-13 firmware",
]

# Per program: (arguments, expected exit status, expected standard output as whole-line
# patterns, pattern the standard error must match).
CASES = {
    "list_boards": [
        ([], 0, [r"PCI,card:0 type 23 \(MorvaX\), s/n 23000042",
                 r"RAW,card:0 type 24 \(\?\), s/n 24000007"], r""),
    ],
    "show_versions": [
        ([], 0, [line.format(family="PCI") for line in VERSION_LINES], r""),
        (["RAW,card:0"], 0, [line.format(family="RAW") for line in VERSION_LINES], r""),
        (["PCI,card:3"], 1, [],
         r"open: SV_ERROR_DEVICENOTFOUND\. The device could not be found\.\n"),
    ],
    "board_status": [
        ([], 0, [r"model       MorvaX \(type 23\)",
                 r"raster      1920 x 1080",
                 r"frame rate  29\.970 frames per second",
                 r"position    frame 90061, timecode 01:00:02:11",
                 r"board clock 2012-03-06 13:30:19"], r""),
        (["XYZ"], 1, [],
         r"open: SV_ERROR_SVOPENSTRING\. There is a syntax error in the sv_open\(\) string\.\n"),
    ],
}


def start_emulator(qelboard, work, env):
    boards = os.path.join(work, "boards.json")
    with open(boards, "w") as f:
        f.write(BOARDS)
    process = subprocess.Popen([qelboard, "--boards", boards, "--state", os.path.join(work, "state")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    # Wait for the ready line without blocking forever on an emulator that never says it.
    timer = threading.Timer(TIMEOUT_S, process.kill)
    timer.start()
    try:
        line = process.stdout.readline()
    finally:
        timer.cancel()
    if line.strip() != READY_LINE:
        process.kill()
        rest = process.stdout.read()
        raise RuntimeError("qelboard did not start: %r%s" % (line, rest))
    return process


def stop_emulator(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def check(name, path, env):
    failures = []
    for arguments, status, lines, stderr_pattern in CASES[name]:
        what = " ".join([name] + arguments)
        before = len(failures)
        run = subprocess.run([path] + arguments, env=env, capture_output=True, text=True,
                             timeout=TIMEOUT_S)
        out = run.stdout.splitlines()
        if run.returncode != status:
            failures.append("%s: exit status %d, expected %d" % (what, run.returncode, status))
        if len(out) != len(lines) or not all(re.fullmatch(p, l) for p, l in zip(lines, out)):
            failures.append("%s: standard output\n%s\nexpected lines matching\n%s"
                            % (what, run.stdout, "\n".join(lines)))
        if not re.fullmatch(stderr_pattern, run.stderr):
            failures.append("%s: standard error %r, expected %r" % (what, run.stderr, stderr_pattern))
        print("%s: %s" % (what, "ok" if len(failures) == before else "FAILED"))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--program", action="append", required=True, metavar="NAME=PATH")
    args = parser.parse_args()
    programs = []
    for item in args.program:
        name, _, path = item.partition("=")
        if name not in CASES or not path:
            parser.error("--program %s: NAME is one of %s" % (item, ", ".join(CASES)))
        programs.append((name, path))

    with tempfile.TemporaryDirectory(prefix="qeloem-examples-") as work:
        env = dict(os.environ)
        env["QELOEM_NAMESPACE"] = "examples-%d" % os.getpid()
        for variable in ("LUMSTAGE", "ZENTAVID_CMD", "QELOEM_DEBUG_OUTPUT"):
            env.pop(variable, None)
        emulator = start_emulator(args.qelboard, work, env)
        try:
            failures = []
            for name, path in programs:
                failures += check(name, path, env)
        finally:
            stop_emulator(emulator)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
