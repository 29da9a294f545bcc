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

A run may also ask for:
  "env"        variables for morvaxup (e.g. MORVAXUP_RECORD, relative to the run's folder,
               which is morvaxup's working folder)
  "record"     the lines this run must append to the record file named by MORVAXUP_RECORD:
               each is parsed and checked (board, verdict, and every write's result and SHA-256
               against the emulator's request log)
  "interrupt"  {"signal": "SIGINT", "target": N}: the signal is sent while flash target N of
               the first board is held by the emulator's flash gate; the runner lets the request
               through only once morvaxup has said on standard error that it holds the interrupt.
               {"signal": "SIGINT", "at_prompt": TEXT}: sent once standard output ends with TEXT.
  "stdin_open" standard input is written but kept open until flash target 3 arrives (an answer
               that waited for more input would never get there)
  "quiet_board" the emulator must have seen no request at all
  "golden_stdout", "golden_stderr", "golden_status"
               another golden name for one of the three (runs that differ in one only)
  "golden_status_windows", "golden_stderr_windows", "golden_stdout_windows"
               the golden file under Wine (tests/windows/run_wine_scenario.py), where an
               interrupted program ends with STATUS_CONTROL_C_EXIT and error texts are Windows'
Every flash request goes through the emulator's flash gate; nothing waits for a time.

Recordings (QELOEM_RECORD, served again by qelboard --replay):
  --record-dir DIR   morvaxup records each run into DIR/<scenario>.<run>.jsonl; the transcripts
                     must match the golden files as without recording. The files kept in
                     tests/e2e/replays are made this way, once.
  --replay-dir DIR   each run is served from DIR/<scenario>.<run>.jsonl by qelboard --replay,
                     over the driver transport and then over the simulator transport (the second
                     only where the recording opened no board but the first standard device); the
                     transcripts must match the golden files byte for byte.
  --record-replay    both in one: record each run into the temporary folder, then replay it.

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
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runner_support  # noqa: E402

READY_LINE = runner_support.READY_LINE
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


class Emulator(runner_support.ServedProgram):
    """One qelboard process; started, waited for, and stopped with SIGTERM."""

    name = "qelboard"
    stop_name = "SIGTERM"

    def __init__(self, qelboard, env, workdir, run_index, boards, transport, gate=False,
                 replay=None, extra_args=()):
        """With `gate`, every flash request waits until the runner lets it through. With `replay`
        (a recording), the boards are those of the recording. `extra_args` are added to
        qelboard's command line."""
        self.log = os.path.join(workdir, "requests-%d.log" % run_index)
        self.stderr_path = os.path.join(workdir, "qelboard-%d.stderr" % run_index)
        command = [qelboard, "--log", self.log]
        if replay:
            command += ["--replay", replay]
            boards = None
        else:
            command += ["--state", os.path.join(workdir, "state")]
        self.gate = None
        if gate:
            self.gate = os.path.join(workdir, "gate-%d" % run_index)
            os.makedirs(self.gate)
            command += ["--flash-gate", self.gate]
        if transport:
            command += ["--transport", transport]
        if boards:
            command += ["--boards", boards]
        command += list(extra_args)
        self.stderr = open(self.stderr_path, "wb")
        super().__init__(command, env=env, stdin=subprocess.DEVNULL, stderr=self.stderr)

    def wait_ready(self):
        if not super().wait_ready(READY_TIMEOUT_S):
            self.stop()
            raise ScenarioError("qelboard did not report ready within %d s: %s\nstdout: %s\n"
                                "stderr: %s" % (READY_TIMEOUT_S, " ".join(self.command),
                                                self.lines, read_text(self.stderr_path)))

    def stop(self):
        """SIGTERM, then a bounded wait; the exit status of a clean shutdown is 0."""
        status = super().stop(signal.SIGTERM, STOP_TIMEOUT_S)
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


def read_lines(path):
    if not path or not os.path.exists(path):
        return []
    return read_text(path).splitlines()


def status_text(returncode):
    """The exit status as a shell shows it; a death by signal is named."""
    if returncode < 0:
        return "killed by %s\n" % signal.Signals(-returncode).name
    return "%d\n" % (returncode & 0xff)


def board_of(open_string):
    """The emulator's name of the board behind an open string: PCI,card:0 is PCI0."""
    m = re.match(r"^(PCI|RAW),card:(\d+)", open_string)
    return "%s%d" % (m.group(1), int(m.group(2))) if m else None


def check_record(lines, expected, log_path, digests):
    """The record lines of one run: one JSON object per line, as many as expected, each with the
    board, the verdict and, for every write, the result and SHA-256 the emulator logged."""
    problems = []
    if len(lines) != len(expected):
        return ["record: %d lines, expected %d: %r" % (len(lines), len(expected), lines)]
    logged = {}
    for line in read_lines(log_path):
        m = FLASH_LOG.match(line)
        if m:
            logged[(m.group("board"), int(m.group("target")))] = m
    for number, (line, want) in enumerate(zip(lines, expected)):
        try:
            j = json.loads(line)
        except ValueError as e:
            problems.append("record line %d is no JSON (%s): %r" % (number, e, line))
            continue
        where = "record line %d" % number
        for key in ("time", "program", "release", "open_string", "card", "devtype", "serial",
                    "chip", "firmware_before", "writes", "writes_failed", "firmware_after",
                    "verified", "verdict"):
            if key not in j:
                problems.append("%s has no %r" % (where, key))
        if problems:
            continue
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", j["time"]):
            problems.append("%s: time %r is no UTC ISO 8601 time" % (where, j["time"]))
        if j["release"] != "20120306 2.1.13.15 2.0.19":
            problems.append("%s: release %r" % (where, j["release"]))
        for key, value in want.items():
            if key != "writes_failed" and j.get(key) != value:
                problems.append("%s: %s=%r, expected %r" % (where, key, j.get(key), value))
        if j["writes_failed"] != want.get("writes_failed", 0):
            problems.append("%s: writes_failed=%r, expected %r"
                            % (where, j["writes_failed"], want.get("writes_failed", 0)))
        board = board_of(j["open_string"])
        written = want.get("verdict") not in ("aborted", "unsupported", "stopped")
        targets = [w.get("target") for w in j["writes"]]
        if targets != (list(range(3, 9)) if written else []):
            problems.append("%s: write targets %r" % (where, targets))
            continue
        for w in j["writes"]:
            m = logged.get((board, w["target"]))
            if m is None:
                problems.append("%s: target %d is not in the request log" % (where, w["target"]))
                continue
            checks = [("result", w["result"], int(m.group("result"))),
                      ("length", w["length"], int(m.group("length"))),
                      ("sha256", w["sha256"], m.group("sha256").lower()),
                      ("sha256 of the image", w["sha256"], digests[w["target"]])]
            for name, actual, wanted in checks:
                if actual != wanted:
                    problems.append("%s target %d: %s=%r, the request log says %r"
                                    % (where, w["target"], name, actual, wanted))
        if written:
            after = j["firmware_after"]
            if not isinstance(after, list) or len(after) != 6:
                problems.append("%s: firmware_after %r" % (where, after))
        elif j["firmware_after"] is not None:
            problems.append("%s: firmware_after %r for a board not written" % (where, j["firmware_after"]))
    return problems


HELD_LINE = ("Interrupt: the flash areas of this card are being written; the program will stop "
             "after this card.\n")


class Stream:
    """Collects one output stream of a process; a waiter can wait for a condition on it."""

    def __init__(self, pipe):
        self.data = b""
        self.ended = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            with self.changed:
                if not chunk:
                    self.ended = True
                else:
                    self.data += chunk
                self.changed.notify_all()
            if not chunk:
                return

    def wait_for(self, test, what):
        with self.changed:
            if not self.changed.wait_for(lambda: test(self.data) or self.ended, RUN_TIMEOUT_S) \
                    or not test(self.data):
                raise ScenarioError("morvaxup never showed %s; output: %r" % (what, self.data))


def close_input(process):
    """Closes morvaxup's standard input; a program that ended without reading it is no fault."""
    if process.stdin.closed:
        return
    try:
        process.stdin.close()
    except BrokenPipeError:
        pass


def run_morvaxup(program, run, env, workdir, emulator, command=None, interrupt_target=None,
                 held_line=HELD_LINE):
    """Runs morvaxup for one run; returns (returncode, stdout, stderr) as CompletedProcess.

    Every flash request waits at the emulator's gate; this loop lets each through, after the
    run's interrupt where one is asked for. `command` replaces the plain start of the program
    (the Windows runner starts it under Wine); `interrupt_target(process)` gives the process ids
    the interrupt goes to (default: the started process)."""
    if command is None:
        command = ["morvaxup"] + run.get("args", [])
    else:
        program = None
    process = subprocess.Popen(command, executable=program, env=env,
                               cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)

    def interrupt_now():
        signo = getattr(signal, interrupt["signal"])
        for pid in (interrupt_target(process) if interrupt_target else [process.pid]):
            os.kill(pid, signo)

    out = Stream(process.stdout)
    err = Stream(process.stderr)
    interrupt = run.get("interrupt")
    deadline = time.monotonic() + RUN_TIMEOUT_S
    try:
        try:
            process.stdin.write(run.get("stdin", "").encode("latin-1"))
            process.stdin.flush()
        except BrokenPipeError:
            pass  # it ended without reading (a wrong argument)
        if not run.get("stdin_open"):
            close_input(process)
        if interrupt and "at_prompt" in interrupt:
            prompt = interrupt["at_prompt"].encode("latin-1")
            out.wait_for(lambda data: data.endswith(prompt), "the prompt %r" % prompt)
            interrupt_now()
        released = set()
        first_board = None
        while emulator is not None and emulator.gate is not None:
            arrived = [name[:-len(".arrived")] for name in os.listdir(emulator.gate)
                       if name.endswith(".arrived")]
            for key in sorted(set(arrived) - released):
                board, target = key.rsplit("-", 1)
                first_board = first_board or board
                if run.get("stdin_open"):
                    close_input(process)  # the answer took effect without more input
                if interrupt and interrupt.get("target") == int(target) and board == first_board:
                    interrupt_now()
                    err.wait_for(lambda data: held_line.encode() in data, "the held interrupt")
                with open(os.path.join(emulator.gate, key + ".release"), "w"):
                    pass
                released.add(key)
            if process.poll() is not None:
                break
            if time.monotonic() > deadline:
                raise ScenarioError("morvaxup did not end within %d s; output: %r"
                                    % (RUN_TIMEOUT_S, out.data))
            with out.changed:  # look again when morvaxup shows more, or every 20 ms
                out.changed.wait(0.02)
        process.wait(RUN_TIMEOUT_S)
    except (subprocess.TimeoutExpired, ScenarioError):
        process.kill()
        process.wait()
        raise
    finally:
        close_input(process)
    out.thread.join()
    err.thread.join()
    return subprocess.CompletedProcess(process.args, process.returncode, out.data, err.data)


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


def recording_name(name, index):
    return "%s.%d.jsonl" % (name, index)


def recorded_devices(path):
    """The device paths a recording opened."""
    devices = set()
    for line in read_lines(path):
        j = json.loads(line)
        if j.get("op") == "open" and j.get("returned"):
            devices.add(j["path"])
    return devices


def run_each(scenario, start_emulator, run_program, check_run):
    """The loop of both end-to-end runners (here and under Wine). For each run of the scenario:
    start_emulator(index, run) gives an emulator that is ready, or None for a run without one;
    run_program(index, run, emulator) runs the program (a ScenarioError is the run's problem);
    the emulator is stopped however that ends, and a stop with a status other than 0 is a
    problem; then check_run(index, run, result, emulator) gives the problems of what the program
    did. The problems of all runs, each with its run's number."""
    problems = []
    for index, run in enumerate(scenario["runs"]):
        emulator = start_emulator(index, run)
        try:
            result = run_program(index, run, emulator)
        except ScenarioError as e:
            problems.append("run %d: %s" % (index, e))
            result = None
        finally:
            if emulator is not None:
                status = emulator.stop()
                if status != 0:
                    problems.append("run %d: %s ended with %r after %s, expected 0; stderr: %s"
                                    % (index, emulator.name, status, emulator.stop_name,
                                       read_text(emulator.stderr_path)))
        if result is not None:
            problems += check_run(index, run, result, emulator)
    return problems


def run_scenario(options, name, scenario, workdir, record_dir=None, replay_dir=None,
                 replay_transport=None):
    """Runs every run of the scenario and returns the problems seen. With `record_dir`, morvaxup
    records each run there; with `replay_dir`, each run is served from its recording there over
    `replay_transport`."""
    namespace = "e2e_%s_%d_%s" % (name, os.getpid(), uuid.uuid4().hex[:8])
    env = dict(os.environ)
    env["QELOEM_NAMESPACE"] = namespace
    env.update(EMULATOR_CLOCK)
    for variable in ("LUMSTAGE", "ZENTAVID_CMD"):
        env.pop(variable, None)
    os.makedirs(os.path.join(workdir, "state"), exist_ok=True)
    digests = image_digests(options.image)
    regenerate = os.environ.get("E2E_REGENERATE") == "1"

    def start_emulator(index, run):
        if run.get("boards", "default") is None:
            return None
        boards = run.get("boards", "default")
        boards = None if boards == "default" else os.path.join(options.boards_dir, boards)
        replay = os.path.join(replay_dir, recording_name(name, index)) if replay_dir else None
        if replay and not os.path.exists(replay):
            # The program opened no board in this run (so the library recorded nothing): no
            # board is served, and none must be asked for.
            return None
        emulator = Emulator(options.qelboard, env, workdir, index, boards,
                            replay_transport if replay else run.get("transport"),
                            gate=True, replay=replay)
        emulator.wait_ready()
        return emulator

    def run_program(index, run, emulator):
        run_env = dict(env)
        run_env.update(run.get("env", {}))
        if record_dir and emulator is not None:
            run_env["QELOEM_RECORD"] = os.path.join(record_dir, recording_name(name, index))
        record_path = run_env.get("MORVAXUP_RECORD")
        record_path = os.path.join(workdir, record_path) if record_path else None
        record_before = len(read_lines(record_path))
        result = run_morvaxup(options.morvaxup, run, run_env, workdir, emulator)
        return result, record_path, record_before

    def check_run(index, run, outcome, emulator):
        result, record_path, record_before = outcome
        problems = []
        actual_status = status_text(result.returncode)
        for kind, actual in (("stdout", result.stdout.decode("latin-1")),
                             ("stderr", result.stderr.decode("latin-1")),
                             ("status", actual_status)):
            golden = os.path.join(options.golden_dir, run.get("golden_" + kind, run["golden"]))
            problems += compare(golden + "." + kind, actual, regenerate)
        if replay_dir:
            # The recording's own checks were made when it was recorded; a replay is judged by
            # its transcript, and by no request refused.
            refused = [line for line in read_lines(emulator.stderr_path if emulator else None)
                       if line.startswith("qelboard: replay:")]
            problems += ["run %d: %s" % (index, line) for line in refused]
            return problems
        if emulator is not None:
            problems += ["run %d: %s" % (index, p)
                         for p in check_flash_log(emulator.log, run.get("flash", {}), digests)]
            if run.get("quiet_board") and read_lines(emulator.log):
                problems.append("run %d: the emulator saw requests: %s"
                                % (index, read_lines(emulator.log)))
        if "record" in run:
            lines = read_lines(record_path)[record_before:]
            problems += ["run %d: %s" % (index, p)
                         for p in check_record(lines, run["record"],
                                               emulator.log if emulator else None, digests)]
        return problems

    return run_each(scenario, start_emulator, run_program, check_run)


def run_each_way(options, scenario, workdir):
    """The plain run, a recorded one, replays, or a recorded one and its replays."""
    name = options.scenario
    record_dir = os.path.abspath(options.record_dir) if options.record_dir else None
    replay_dir = os.path.abspath(options.replay_dir) if options.replay_dir else None
    if options.record_replay:
        record_dir = replay_dir = os.path.join(workdir, "recordings")
        os.makedirs(record_dir)
    if record_dir:
        os.makedirs(record_dir, exist_ok=True)
        problems = run_scenario(options, name, scenario, os.path.join(workdir, "recording"),
                                record_dir=record_dir)
        if problems or not replay_dir:
            return ["with recording: %s" % p for p in problems]
    if not replay_dir:
        return run_scenario(options, name, scenario, workdir)
    problems = []
    runs = [i for i, run in enumerate(scenario["runs"])
            if run.get("boards", "default") is not None]
    devices = set()
    for index in runs:
        path = os.path.join(replay_dir, recording_name(name, index))
        devices |= recorded_devices(path)
    # The simulator serves one board, the standard family's instance 0: a recording of other
    # boards is replayed over driver devices only.
    simulator_can = devices <= {"\\\\.\\QELDriver0"}
    if options.replay_transports == "driver":
        transports = ["driver"]
    elif options.replay_transports == "simulator":
        transports = ["simulator" if simulator_can else "driver"]
    else:
        transports = ["driver"] + (["simulator"] if simulator_can else [])
    for transport in transports:
        problems += ["replay over %s: %s" % (transport, p)
                     for p in run_scenario(options, name, scenario,
                                           os.path.join(workdir, "replay-" + transport),
                                           replay_dir=replay_dir, replay_transport=transport)]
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
    parser.add_argument("--record-dir", help="record each run into this folder")
    parser.add_argument("--replay-dir", help="serve each run from its recording in this folder")
    parser.add_argument("--record-replay", action="store_true",
                        help="record each run, then replay it")
    parser.add_argument("--replay-transports", choices=["both", "driver", "simulator"],
                        default="both",
                        help="replay over both transports (the simulator only where it can "
                             "serve the recorded boards), over driver devices only, or over the "
                             "simulator where it can (else driver devices)")
    options = parser.parse_args()
    if len(options.image) != 6:
        parser.error("six --image files are needed, got %d" % len(options.image))

    with open(options.scenarios) as f:
        scenarios = json.load(f)
    if options.scenario not in scenarios:
        parser.error("no scenario %r in %s" % (options.scenario, options.scenarios))

    workdir = tempfile.mkdtemp(prefix="e2e_%s_" % options.scenario)
    try:
        problems = run_each_way(options, scenarios[options.scenario], workdir)
    except ScenarioError as e:
        problems = [str(e)]
    finally:
        runner_support.remove_unless_kept(workdir, "E2E_KEEP")
    return runner_support.report(problems, "scenario %s FAILED" % options.scenario,
                                 "scenario %s passed" % options.scenario)


if __name__ == "__main__":
    sys.exit(main())
