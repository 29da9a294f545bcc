#!/usr/bin/env python3
"""Runs one end-to-end scenario: the real morvaxup against the qelboard emulator.

For every run of the scenario (scenarios.json) it starts qelboard with the run's board file in a
namespace and state folder of its own, runs morvaxup with the run's arguments and standard input,
stops qelboard with SIGTERM, and then compares standard output, standard error and the exit
status with the golden files, and the emulator's request log with the flash requests the run
must have made. Runs of one scenario share the state folder, so a later run sees what an earlier
one wrote.

Golden files are compared byte for byte, except for two tokens:
  {{BUILD_STAMP}}  the build date and time in the banner, e.g. "Mar  6 2012 13:30:19"

Golden files are the operator's contract and are written by hand. To rewrite them from what the
program does now (then review every changed line), set E2E_REGENERATE=1. E2E_KEEP=1 keeps the
temporary folder (state, request log, emulator output) for a look afterwards.

Standard library only.
"""

import argparse
import difflib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import uuid

READY_LINE = "qelboard: ready"
READY_TIMEOUT_S = 30
RUN_TIMEOUT_S = 180
STOP_TIMEOUT_S = 15

TRANSFER_SIZE = 8388608
RELEASE_FWVERSION = "0f02010d"
# What every upgrade sends, per flash target: the description each image carries.
FLASH_DESCRIPTIONS = {
    3: "virtex   20120305 ct4",
    4: "spartan  20110628 2.0.19",
    5: "firmware",
    6: "virtex   20110913 pciid80",
    7: "spartan  20101215 1.10.3",
    8: "firmware",
}

TOKENS = {
    "{{BUILD_STAMP}}": r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} "
                       r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9]",
}

FLASH_LOG = re.compile(
    r"^board=(?P<board>\S+) op=78 target=(?P<target>-?\d+) mode=(?P<mode>-?\d+) "
    r"fwversion=0x(?P<fwversion>[0-9a-fA-F]{8}) length=(?P<length>\d+) "
    r"sha256=(?P<sha256>[0-9a-fA-F]{64}) desc='(?P<desc>.*)' result=(?P<result>-?\d+)$")
OP_LOG = re.compile(r"^board=\S+ op=78 ")

# The emulator stamps every area it writes with this clock, so that the version lines after an
# upgrade are the same on every run ("2026/12/12 10:30" in the transcripts).
EMULATOR_CLOCK = {"QELBOARD_TIME": "2026-12-12 10:30"}


class ScenarioError(Exception):
    pass


def golden_pattern(text):
    """A regular expression that matches the golden text with its tokens."""
    parts = re.split("(" + "|".join(re.escape(t) for t in TOKENS) + ")", text)
    return "".join(TOKENS[p] if p in TOKENS else re.escape(p) for p in parts)


def tokenize(text):
    """The inverse for regeneration: stamps in the actual output become tokens."""
    return re.sub(r"^(MorvaX Upgrade version )" + TOKENS["{{BUILD_STAMP}}"],
                  r"\1{{BUILD_STAMP}}", text, flags=re.M)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class Emulator:
    """One qelboard process; started, waited for, and stopped with SIGTERM."""

    def __init__(self, qelboard, env, workdir, run_index, boards, transport):
        self.log = os.path.join(workdir, "requests-%d.log" % run_index)
        self.stderr_path = os.path.join(workdir, "qelboard-%d.stderr" % run_index)
        command = [qelboard, "--state", os.path.join(workdir, "state"), "--log", self.log]
        if transport:
            command += ["--transport", transport]
        if boards:
            command += ["--boards", boards]
        self.command = command
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self.stderr)
        self.lines = []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("latin-1").rstrip("\n")
            self.lines.append(line)
            if line == READY_LINE:
                self.ready.set()
        self.ready.set()  # output ended: wake the waiter, which then looks at the process

    def wait_ready(self):
        if not self.ready.wait(READY_TIMEOUT_S) or READY_LINE not in self.lines:
            self.stop()
            raise ScenarioError("qelboard did not report ready within %d s: %s\nstdout: %s\n"
                                "stderr: %s" % (READY_TIMEOUT_S, " ".join(self.command),
                                                self.lines, read_text(self.stderr_path)))

    def stop(self):
        """SIGTERM, then a bounded wait; the exit status of a clean shutdown is 0."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.reader.join(STOP_TIMEOUT_S)
        self.stderr.close()
        return status


def image_digests(image_files):
    """SHA-256 of each image followed by zero bytes up to the transfer size, by flash target."""
    digests = {}
    for index, path in enumerate(image_files):
        with open(path, "rb") as f:
            data = f.read()
        if len(data) > TRANSFER_SIZE:
            raise ScenarioError("image %s is larger than the transfer buffer" % path)
        digests[3 + index] = hashlib.sha256(data + bytes(TRANSFER_SIZE - len(data))).hexdigest()
    return digests


def check_flash_log(log_path, expected, digests):
    """Six flash requests per upgraded board, in target order 3..8, and none anywhere else."""
    problems = []
    lines = read_text(log_path).splitlines() if os.path.exists(log_path) else []
    seen = {}
    for line in lines:
        if not OP_LOG.match(line):
            continue
        m = FLASH_LOG.match(line)
        if not m:
            problems.append("unreadable flash log line: %r" % line)
            continue
        seen.setdefault(m.group("board"), []).append(m)
    for board in sorted(set(seen) - set(expected)):
        problems.append("%s received %d flash requests, expected none"
                        % (board, len(seen[board])))
    for board, want in sorted(expected.items()):
        got = seen.get(board, [])
        targets = [int(m.group("target")) for m in got]
        if targets != list(range(3, 9)):
            problems.append("%s: flash targets %s, expected [3, 4, 5, 6, 7, 8]" % (board, targets))
            continue
        results = {int(k): v for k, v in want.get("results", {}).items()}
        for m in got:
            target = int(m.group("target"))
            checks = [
                ("mode", int(m.group("mode")), want["mode"]),
                ("fwversion", m.group("fwversion").lower(), RELEASE_FWVERSION),
                ("length", int(m.group("length")), TRANSFER_SIZE),
                ("sha256", m.group("sha256").lower(), digests[target]),
                ("desc", m.group("desc"), FLASH_DESCRIPTIONS[target]),
                ("result", int(m.group("result")), results.get(target, 0)),
            ]
            for name, actual, wanted in checks:
                if actual != wanted:
                    problems.append("%s target %d: %s=%r, expected %r"
                                    % (board, target, name, actual, wanted))
    return problems


def compare(golden_path, actual, regenerate):
    """Differences between a golden file and the actual text, as printable lines."""
    if regenerate:
        with open(golden_path, "wb") as f:
            f.write(tokenize(actual).encode("latin-1"))
        print("regenerated %s: review it" % golden_path)
        return []
    if not os.path.exists(golden_path):
        return ["missing golden file %s" % golden_path]
    golden = read_text(golden_path)
    if re.fullmatch(golden_pattern(golden), actual):
        return []
    # Lines whose tokens match are shown as the actual text, so the diff shows real differences.
    golden_lines = golden.splitlines(True)
    actual_lines = actual.splitlines(True)
    for i, (g, a) in enumerate(zip(golden_lines, actual_lines)):
        if re.fullmatch(golden_pattern(g), a):
            golden_lines[i] = a
    diff = difflib.unified_diff(golden_lines, actual_lines, golden_path, "actual")
    return ["%s differs:" % golden_path] + [
        "  " + line.rstrip("\n") + ("" if line.endswith("\n") else "  (no line end)")
        for line in diff]


def run_scenario(options, name, scenario, workdir):
    namespace = "e2e_%s_%d_%s" % (name, os.getpid(), uuid.uuid4().hex[:8])
    env = dict(os.environ)
    env["QELOEM_NAMESPACE"] = namespace
    env.update(EMULATOR_CLOCK)
    for variable in ("LUMSTAGE", "ZENTAVID_CMD"):
        env.pop(variable, None)
    os.makedirs(os.path.join(workdir, "state"), exist_ok=True)
    digests = image_digests(options.image)
    regenerate = os.environ.get("E2E_REGENERATE") == "1"
    problems = []

    for index, run in enumerate(scenario["runs"]):
        emulator = None
        if run.get("boards", "default") is not None:
            boards = run.get("boards", "default")
            boards = None if boards == "default" else os.path.join(options.boards_dir, boards)
            emulator = Emulator(options.qelboard, env, workdir, index, boards, run.get("transport"))
            emulator.wait_ready()
        try:
            result = subprocess.run(["morvaxup"] + run.get("args", []), executable=options.morvaxup,
                                    input=run.get("stdin", "").encode("latin-1"), env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            problems.append("run %d: morvaxup did not end within %d s" % (index, RUN_TIMEOUT_S))
            result = None
        finally:
            if emulator is not None:
                status = emulator.stop()
                if status != 0:
                    problems.append("run %d: qelboard ended with %r after SIGTERM, expected 0; "
                                    "stderr: %s" % (index, status,
                                                    read_text(emulator.stderr_path)))
        if result is None:
            continue

        golden = os.path.join(options.golden_dir, run["golden"])
        actual_status = "%d\n" % (result.returncode & 0xff)
        problems += compare(golden + ".stdout", result.stdout.decode("latin-1"), regenerate)
        problems += compare(golden + ".stderr", result.stderr.decode("latin-1"), regenerate)
        problems += compare(golden + ".status", actual_status, regenerate)
        if emulator is not None:
            problems += ["run %d: %s" % (index, p)
                         for p in check_flash_log(emulator.log, run.get("flash", {}), digests)]
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--scenarios", required=True, help="scenarios.json")
    parser.add_argument("--boards-dir", required=True)
    parser.add_argument("--golden-dir", required=True)
    parser.add_argument("--morvaxup", required=True)
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--image", action="append", required=True,
                        help="the six embedded image files, in flash target order")
    options = parser.parse_args()
    if len(options.image) != 6:
        parser.error("six --image files are needed, got %d" % len(options.image))

    with open(options.scenarios) as f:
        scenarios = json.load(f)
    if options.scenario not in scenarios:
        parser.error("no scenario %r in %s" % (options.scenario, options.scenarios))

    workdir = tempfile.mkdtemp(prefix="e2e_%s_" % options.scenario)
    try:
        problems = run_scenario(options, options.scenario, scenarios[options.scenario], workdir)
    except ScenarioError as e:
        problems = [str(e)]
    finally:
        if os.environ.get("E2E_KEEP") == "1":
            print("kept %s" % workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    if problems:
        print("scenario %s FAILED" % options.scenario)
        for p in problems:
            print(p)
        return 1
    print("scenario %s passed" % options.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
