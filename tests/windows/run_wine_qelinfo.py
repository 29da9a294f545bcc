#!/usr/bin/env python3
"""qelinfo.exe under Wine against qelboard.exe's board simulator: the text and JSON report of a
board whose flash carries the release in part.

The board is PCI,card:0 of tests/tools/boards/inventory.json (one flash area of six at the
release, two that only look like it), served alone: the simulator stands for one board, the
standard family's instance 0. The text report must be that board's block of the Linux golden
listing (tests/tools/golden/inventory.txt) followed by "boards found: 1"; the JSON document is
checked by tests/tools/check_inventory.py, as on Linux. Both programs run through the wine-run
launcher in one Wine prefix (see run_wine_scenario.py, whose emulator class this reuses).

Standard library only.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

RUN_TIMEOUT_S = 120
PCI0 = "PCI,card:0"


def golden_block(listing, open_string):
    """The lines of one board in a text listing: from its open string to the blank line after."""
    lines = listing.splitlines(True)
    start = lines.index(open_string + "\n")
    end = lines.index("\n", start)
    return "".join(lines[start:end + 1])


def without_build_stamp(listing):
    # The library's own version entry carries the library's build time.
    return re.sub(r"(clib-oem +\S+ +)\d{4}/\d\d/\d\d \d\d:\d\d", r"\1yyyy/mm/dd hh:mm", listing)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools-dir", required=True, help="tests/tools: boards, golden, checker")
    parser.add_argument("--launcher", action="append", required=True,
                        help="the command that runs a Windows program (repeat for each word)")
    parser.add_argument("--qelinfo", required=True)
    parser.add_argument("--qelboard", required=True)
    options = parser.parse_args()

    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
    import run_scenario as e2e
    import runner_support
    import run_wine_scenario as wine

    with open(os.path.join(options.tools_dir, "boards", "inventory.json")) as f:
        boards = json.load(f)["boards"]
    board = [b for b in boards if b.get("family") == "PCI" and b.get("instance") == 0]
    with open(os.path.join(options.tools_dir, "golden", "inventory.txt"), encoding="latin-1") as f:
        expected_text = golden_block(f.read(), PCI0) + "boards found: 1\n"

    env = dict(os.environ)
    for variable in ("LUMSTAGE", "ZENTAVID_CMD"):
        env.pop(variable, None)
    workdir = tempfile.mkdtemp(prefix="wine_qelinfo_")
    problems = []
    try:
        board_file = os.path.join(workdir, "board.json")
        with open(board_file, "w") as f:
            json.dump({"boards": board}, f)
        os.makedirs(os.path.join(workdir, "state"))
        emulator = wine.WineEmulator(e2e, options.launcher, options.qelboard, env, workdir, 0,
                                     board_file)
        try:
            emulator.wait_ready()
            runs = {}
            for name, args in (("text", [PCI0]), ("json", ["--json", PCI0])):
                r = subprocess.run(options.launcher + [options.qelinfo] + args, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_S)
                runs[name] = r
                if r.returncode != 0 or r.stderr:
                    problems.append("qelinfo.exe %s: status %d, stderr %r"
                                    % (" ".join(args), r.returncode, r.stderr))
        finally:
            status = emulator.stop()
            if status != 0:
                problems.append("qelboard.exe ended with %r after Ctrl-C, expected 0" % status)

        text = without_build_stamp(wine.unix_lines(runs["text"].stdout))
        if text != expected_text:
            problems.append("text report differs from the golden block:\n--- expected\n%s--- got\n%s"
                            % (expected_text, text))
        document = os.path.join(workdir, "report.json")
        with open(document, "wb") as f:
            f.write(runs["json"].stdout.replace(b"\r\n", b"\n"))
        check = subprocess.run([sys.executable, os.path.join(options.tools_dir, "check_inventory.py"),
                                document, "single_pci"], stdout=subprocess.PIPE, text=True)
        if check.returncode != 0:
            problems.append("JSON report: " + check.stdout)
        logged = e2e.read_lines(emulator.log)
        writes = [line for line in logged if e2e.OP_LOG.match(line)]
        if writes:
            problems.append("qelinfo.exe sent flash requests: %s" % writes)
    except (e2e.ScenarioError, subprocess.TimeoutExpired, ValueError) as e:
        problems.append(str(e))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    return runner_support.report(
        problems, "qelinfo under Wine FAILED",
        "qelinfo under Wine passed: text and JSON of a partly upgraded board")


if __name__ == "__main__":
    sys.exit(main())
