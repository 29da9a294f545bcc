#!/usr/bin/env python3
"""Recording and replay where they must say no: a changed request, a damaged recording, a
recording file that cannot be written.

  changed request   a kept recording with one recorded field altered is replayed (over both
                    transports) against the unchanged program: qelboard refuses the request and
                    names the field with the recorded and the sent value side by side
  damaged file      qelboard --replay refuses every kind of damaged or cut recording with exit
                    status 2 and exactly one line on standard error, naming the line
  unwritable file   QELOEM_RECORD naming a file that cannot be made: the transcript is the golden
                    one, and the debug output says so once

Reuses the end-to-end runner (run_scenario.py). Standard library only.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenario as e2e  # noqa: E402
import runner_support  # noqa: E402

SCENARIO = "morvax_y_driver"


def load_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f.read().splitlines()]


def write_lines(path, entries):
    with open(path, "w") as f:
        for entry in entries:
            f.write(json.dumps(entry, separators=(",", ":")) + "\n")


def alter_word(hex_text, offset, value):
    """The hex of a record (zero bytes at the end left out) with the 32-bit word at `offset` set."""
    data = bytearray.fromhex(hex_text)
    if len(data) < offset + 4:
        data += bytes(offset + 4 - len(data))
    data[offset:offset + 4] = value.to_bytes(4, "little")
    return data.hex()


def first_request(entries, opcode):
    for entry in entries:
        if entry.get("op") == "request" and \
                int.from_bytes(bytes.fromhex(entry["sent"])[8:12], "little") == opcode:
            return entry
    raise e2e.ScenarioError("the kept recording has no request with opcode %d" % opcode)


# Each: what is changed in the recording, and the refusal qelboard must say.
def change_query(entries):
    entry = first_request(entries, 74)
    cmd = int.from_bytes(bytes.fromhex(entry["sent"])[16:20], "little")
    entry["sent"] = alter_word(entry["sent"], 16, cmd + 1000)
    return "opcode 74 cmd: recorded %d, sent %d" % (cmd + 1000, cmd)


def change_flash_target(entries):
    entry = first_request(entries, 78)
    target = int.from_bytes(bytes.fromhex(entry["sent"])[40:44], "little")
    entry["sent"] = alter_word(entry["sent"], 40, 9)
    return "opcode 78 target: recorded 9, sent %d" % target


def change_image(entries):
    entry = first_request(entries, 78)
    wanted = entry["image"]["sha256"]
    entry["image"]["sha256"] = "0" * 64
    return "image: recorded 8388608 bytes sha256 %s, sent 8388608 bytes sha256 %s" % ("0" * 64,
                                                                                     wanted)


CHANGES = [("query", change_query), ("flash target", change_flash_target),
           ("flash image", change_image)]


def check_changed(options, scenario, workdir, kept):
    problems = []
    for label, change in CHANGES:
        entries = load_lines(kept)
        expected = change(entries)
        folder = os.path.join(workdir, "changed-" + label.replace(" ", "_"))
        os.makedirs(folder)
        write_lines(os.path.join(folder, e2e.recording_name(SCENARIO, 0)), entries)
        for transport in ("driver", "simulator"):
            run_dir = os.path.join(folder, transport)
            e2e.run_scenario(options, SCENARIO, scenario, run_dir, replay_dir=folder,
                             replay_transport=transport)
            said = [line for line in e2e.read_lines(os.path.join(run_dir, "qelboard-0.stderr"))
                    if line.startswith("qelboard: replay:")]
            if not said or not said[0].endswith(": " + expected):
                problems.append("%s changed, over %s: qelboard said %r, expected a line ending "
                                "%r" % (label, transport, said, expected))
    return problems


# Each: a name, and how the damaged file is made from the kept lines.
def damaged_files(text):
    lines = text.splitlines(True)
    header = json.loads(lines[0])
    return [
        ("empty", ""),
        ("cut in a line", text[:len(text) - 40]),
        ("not JSON", lines[0] + "{\"seq\":1,\n" + "".join(lines[2:])),
        ("line missing", lines[0] + "".join(lines[2:])),
        ("two lines swapped", lines[0] + lines[2] + lines[1] + "".join(lines[3:])),
        ("other format version",
         json.dumps(dict(header, version=99)) + "\n" + "".join(lines[1:])),
        ("not a recording", json.dumps({"format": "something else", "version": 1}) + "\n" +
         "".join(lines[1:])),
        ("no header", "".join(lines[1:])),
        ("data not hexadecimal", text.replace("\"sent\":\"", "\"sent\":\"zz", 1)),
        ("data longer than its size", text.replace("\"sent_size\":64", "\"sent_size\":2", 1)),
    ]


def check_damaged(options, workdir, kept):
    problems = []
    with open(kept) as f:
        text = f.read()
    for label, content in damaged_files(text):
        path = os.path.join(workdir, "damaged-%s.jsonl" % label.replace(" ", "_"))
        with open(path, "w") as f:
            f.write(content)
        result = subprocess.run([options.qelboard, "--replay", path], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        err = result.stderr.decode("latin-1")
        if result.returncode != 2 or result.stdout or err.count("\n") != 1 or \
                not err.startswith("qelboard: bad recording: " + path + ": line "):
            problems.append("%s: status %d, stdout %r, stderr %r" % (label, result.returncode,
                                                                      result.stdout, err))
    return problems


def check_unwritable(options, scenario, workdir):
    debug = os.path.join(workdir, "debug-output.txt")
    target = os.path.join(workdir, "no-such-folder", "recording.jsonl")
    saved = {k: os.environ.get(k) for k in ("QELOEM_RECORD", "QELOEM_DEBUG_OUTPUT")}
    os.environ["QELOEM_RECORD"] = target
    os.environ["QELOEM_DEBUG_OUTPUT"] = debug
    try:
        problems = e2e.run_scenario(options, SCENARIO, scenario,
                                    os.path.join(workdir, "unwritable"))
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    said = e2e.read_lines(debug)
    wanted = "qeloem: the recording file '%s' cannot be opened; nothing more is recorded" % target
    if said.count(wanted) != 1:
        problems.append("debug output %r, expected the line %r once" % (said, wanted))
    return ["unwritable recording: %s" % p for p in problems]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenarios", required=True, help="scenarios.json")
    parser.add_argument("--boards-dir", required=True)
    parser.add_argument("--golden-dir", required=True)
    parser.add_argument("--replay-dir", required=True, help="the kept recordings")
    parser.add_argument("--morvaxup", required=True)
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--image", action="append", required=True)
    options = parser.parse_args()
    options.scenario = SCENARIO
    with open(options.scenarios) as f:
        scenario = json.load(f)[SCENARIO]
    kept = os.path.join(options.replay_dir, e2e.recording_name(SCENARIO, 0))

    workdir = tempfile.mkdtemp(prefix="e2e_replay_checks_")
    try:
        problems = check_changed(options, scenario, workdir, kept)
        problems += check_damaged(options, workdir, kept)
        problems += check_unwritable(options, scenario, workdir)
    except e2e.ScenarioError as e:
        problems = [str(e)]
    finally:
        runner_support.remove_unless_kept(workdir, "E2E_KEEP")
    return runner_support.report(problems, "replay checks FAILED", "replay checks passed")


if __name__ == "__main__":
    sys.exit(main())
