#!/usr/bin/env python3
"""Fault tests, end to end: the real morvaxup against the qelboard emulator when things go wrong.

Groups (one CTest test each):
  kill       qelboard killed with SIGKILL while a flash request is in progress; morvaxup must
             report the failed requests and finish, and after a restart every flash area holds
             either its old or its new content.
  simulator_gone
             qelboard serving the simulator ends abruptly, as a kill would end it, at each command
             of an upgrade in turn (--end-at-command) and is started again at once: morvaxup ends
             soon with the failure lines, every area is whole and the new simulator serves; and
             a simulator that never answers a flash request, with QELOEM_SIMULATOR_TIMEOUT_MS set.
  refusals   the driver refuses one opcode of the upgrade (open, query, version, control, flash);
             morvaxup must end with a sensible transcript.
  input      operator input at its edges: end of input at each question, very long lines, NUL
             bytes, CR and CR LF line ends.
  arguments  command-line arguments at their edges: 200 characters, no number, huge numbers.
  segments   the simulator's main segment cut short, or its header claiming a larger section than the
             segment holds: the clients fail to open it with a message, never with a signal.
  busy       a board already open in one morvaxup is passed over by a second one and by qelinfo, over
             the simulator exactly as over a driver device, until the first closes or is killed.
  texts      a board whose every description holds control characters: they reach no console raw.
  low_memory morvaxup under several tight address-space limits over both transports: status codes
             and the specified lines, never an exception or a signal.
  hostile    board files built to exhaust qelboard (deep nesting, huge, long keys) end in the one
             error line and exit status 2 under an address-space limit.
  users      root and nobody in one namespace: neither serves nor uses the other's boards, over
             both transports (needs root and setpriv; skipped with a message otherwise).
  streams    morvaxup, qelinfo and qelboard with standard input, output or error closed behave as
             with /dev/null there, over both transports, and leave the emulator serving.

Every wait is bounded: a hang fails the test instead of blocking CI. Starting qelboard and
running morvaxup reuse the end-to-end runner (tests/e2e/run_scenario.py). Standard library only.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import uuid

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import run_scenario as e2e  # noqa: E402
from runner_support import LineWatcher, remove_unless_kept, report, stop_process  # noqa: E402

RUN_TIMEOUT_S = 120
LINE_TIMEOUT_S = 60
KILL_FLASH_DELAY_MS = 3000
KILL_AFTER_S = 0.3  # well inside the flash delay of the request in progress

RELEASE = "2.1.13.15"
OLD_VERSION = "2.1.12.5"
OLD_AREAS = {
    3: "virtex   20110913 ct3",
    4: "spartan  20110301 2.0.18",
    5: "firmware old 5",
    6: "virtex   20100601 pciid79",
    7: "spartan  20100301 1.10.2",
    8: "firmware old 8",
}
NEW_AREAS = e2e.FLASH_DESCRIPTIONS

IOCTL_FAILED = 83
FLASH_WRITE = 163
FLASH_WRITE_TEXT = "SV_ERROR_FLASH_WRITE. Flash write failed."
CLOSING_LINE = "ERROR: Could not open card, press 'Enter' to exit\n"
USAGE_LINE = "        <board#>     Zero-based index on all recognized video boards.\n"


class Failure(Exception):
    pass


def morvax(instance=0, family="PCI", devtype=23, serial=23000042, **extra):
    board = {
        "family": family, "instance": instance, "devtype": devtype, "serial": serial,
        "chip": "0x10010", "flashsize": 33554432, "pciversion": OLD_VERSION, "clock": "2.0.18",
        "flash": {str(t): {"version": OLD_VERSION, "description": d} for t, d in OLD_AREAS.items()},
    }
    board.update(extra)
    return board


class Workspace:
    """A namespace, a state folder and a work folder for one case."""

    def __init__(self, options, name):
        self.options = options
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="faults_%s_" % name)
        self.env = dict(os.environ)
        self.env["QELOEM_NAMESPACE"] = "faults_%s_%d_%s" % (name, os.getpid(), uuid.uuid4().hex[:8])
        for variable in ("LUMSTAGE", "ZENTAVID_CMD", "QELOEM_DEBUG_OUTPUT"):
            self.env.pop(variable, None)
        # A fixed clock for the emulator: runs compared with each other must not differ only
        # because a minute turned between them.
        self.env.update(e2e.EMULATOR_CLOCK)
        os.makedirs(os.path.join(self.dir, "state"))
        self.runs = 0

    def close(self):
        remove_unless_kept(self.dir, "FAULTS_KEEP")

    def start(self, boards, transport="driver", extra_args=()):
        """qelboard with these boards, ready to serve."""
        path = os.path.join(self.dir, "boards-%d.json" % self.runs)
        with open(path, "w") as f:
            json.dump({"boards": boards}, f)
        emulator = e2e.Emulator(self.options.qelboard, self.env, self.dir, self.runs, path, transport,
                                extra_args=extra_args)
        self.runs += 1
        try:
            emulator.wait_ready()
        except e2e.ScenarioError as e:
            raise Failure(str(e))
        return emulator

    def stdin_file(self, data):
        path = os.path.join(self.dir, "stdin-%d" % self.runs)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def morvaxup(self, args, stdin):
        """Runs morvaxup to its end: (exit status, stdout, stderr)."""
        try:
            result = subprocess.run(["morvaxup"] + args, executable=self.options.morvaxup,
                                    input=stdin, env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("morvaxup did not end within %d s" % RUN_TIMEOUT_S)
        return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")

    def flash_areas(self):
        """(version, description) of flash targets 3..8, as qelinfo reads them."""
        try:
            result = subprocess.run([self.options.qelinfo, "--json", "PCI,card:0"], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("qelinfo did not end within %d s" % RUN_TIMEOUT_S)
        report = json.loads(result.stdout.decode("latin-1"))
        if not report.get("boards"):
            raise Failure("qelinfo found no board: %s" % result.stdout.decode("latin-1"))
        flash = [v for v in report["boards"][0]["versions"] if v["name"] == "flash"]
        if len(flash) != 6:
            raise Failure("expected six flash entries, qelinfo read %d" % len(flash))
        return {3 + i: (v["version"], v["description"]) for i, v in enumerate(flash)}


class WatchedMorvaxup:
    """morvaxup run on standard input from a file, its output watched line by line and its
    errors collected, while the test does something to the emulator under it."""

    def __init__(self, ws, stdin_data):
        with open(ws.stdin_file(stdin_data), "rb") as stdin:
            self.process = subprocess.Popen(["morvaxup"], executable=ws.options.morvaxup,
                                            stdin=stdin, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=ws.env)
        self.errors = []
        self.err_reader = threading.Thread(
            target=lambda: self.errors.append(self.process.stderr.read()), daemon=True)
        self.err_reader.start()
        self.out = LineWatcher(self.process.stdout)

    def wait_for(self, prefix):
        self.out.wait_for(prefix, LINE_TIMEOUT_S, Failure)

    def end(self, within_s, hangs):
        """Its exit status, standard output and standard error once it has ended; Failure with
        the text `hangs` when it still runs after `within_s` seconds."""
        try:
            status = self.process.wait(within_s)
        except subprocess.TimeoutExpired:
            raise Failure(hangs)
        text = self.out.text(LINE_TIMEOUT_S)
        self.err_reader.join(LINE_TIMEOUT_S)
        return status, text, self.errors[0].decode("latin-1") if self.errors else ""

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def expect(problems, condition, message):
    if not condition:
        problems.append(message)


def check_transcript(case, status, out, err):
    """The expectations a case states: exit status, lines present or absent, line counts."""
    problems = []
    expect(problems, status == case["status"],
           "exit status %d, expected %d" % (status, case["status"]))
    for text in case.get("has", []):
        expect(problems, text in out, "stdout lacks %r" % text)
    for text in case.get("lacks", []):
        expect(problems, text not in out, "stdout holds %r" % text)
    for text in case.get("stderr_has", []):
        expect(problems, text in err, "stderr lacks %r" % text)
    for prefix, count in case.get("count", {}).items():
        got = sum(1 for line in out.splitlines(True) if line.startswith(prefix))
        expect(problems, got == count, "%d lines begin %r, expected %d" % (got, prefix, count))
    if problems:
        problems.append("stdout was:\n%s\nstderr was:\n%s" % (out, err))
    return problems


def run_case(options, case):
    """One transcript case: qelboard with the case's boards (if any), morvaxup to its end."""
    ws = Workspace(options, case["name"])
    emulator = None
    try:
        if case.get("boards") is not None:
            emulator = ws.start(case["boards"])
        status, out, err = ws.morvaxup(case.get("args", []), case.get("stdin", b""))
        return check_transcript(case, status & 0xFF, out, err)
    finally:
        if emulator is not None:
            emulator.stop()
        ws.close()


# ---- kill ----------------------------------------------------------------------------------

def kill_mid_flash(options):
    """SIGKILL while flash target 4 is being written: 3 is new, 5 to 8 are old, 4 either."""
    ws = Workspace(options, "kill_mid_flash")
    problems = []
    slow = morvax(faults={"flash_delay_ms": KILL_FLASH_DELAY_MS})
    emulator = ws.start([slow])
    morvaxup = None
    try:
        morvaxup = WatchedMorvaxup(ws, b"y\n" + b"\n" * 10)
        morvaxup.wait_for("Programming 12 4 ")
        # The line is printed right before the request goes out; the board then holds it for
        # the flash delay, and the kill lands in the middle of it.
        threading.Event().wait(KILL_AFTER_S)
        emulator.process.send_signal(signal.SIGKILL)
        emulator.stop()
        status, text, err = morvaxup.end(RUN_TIMEOUT_S,
                                         "morvaxup hangs after the emulator was killed")

        res_lines = [l for l in text.splitlines() if l.startswith("program: res=")]
        expect(problems, status == 0, "exit status %d, expected 0" % status)
        expect(problems, all(l.startswith("program: res=%d '" % IOCTL_FAILED) and
                             l.endswith("', press 'Enter' to continue.") for l in res_lines),
               "a failed request reported otherwise: %r" % res_lines)
        # Target 4 may have been written just before the kill; 5 to 8 never reached a board.
        expect(problems, len(res_lines) in (4, 5), "%d failed requests reported" % len(res_lines))
        for target in range(3, 9):
            expect(problems, ("Programming 12 %d " % target) in text,
                   "no programming line for target %d" % target)
        expect(problems, "Verification failed.\n" in text, "no 'Verification failed.'")
        expect(problems, "successful" not in text, "the upgrade was reported successful")
        expect(problems, "SV_ERROR_IOCTL_FAILED" in err,
               "the transport failure was not shown: %r" % err)
        if problems:
            problems.append("stdout was:\n%s\nstderr was:\n%s" % (text, err))

        # The same state, a new emulator: each area is whole.
        emulator = ws.start([morvax()])
        areas = ws.flash_areas()
        for target in range(3, 9):
            old = (OLD_VERSION, OLD_AREAS[target])
            new = (RELEASE, NEW_AREAS[target])
            wanted = {3: [new], 4: [old, new]}.get(target, [old])
            expect(problems, areas[target] in wanted,
                   "target %d holds %r, expected one of %r" % (target, areas[target], wanted))
        return problems
    finally:
        if morvaxup is not None:
            morvaxup.kill()
        emulator.stop()
        ws.close()


# ---- the simulator killed ------------------------------------------------------------------

ENDS_WITHIN_S = 20  # far beyond the 2 s the library may take to notice a dead simulator
TRANSFER_FAILED = "program: res=26 'SV_ERROR_TRANSFER. Transfer failed.', press 'Enter' to continue."
MAX_COMMANDS = 400  # an upgrade of one board takes far fewer simulator commands


def wait_for_either(first, second):
    """Waits until one of two processes has ended (bounded)."""
    for _ in range(RUN_TIMEOUT_S * 100):
        if first.poll() is not None or second.poll() is not None:
            return
        threading.Event().wait(0.01)
    raise Failure("neither qelboard nor morvaxup ended within %d s" % RUN_TIMEOUT_S)


def sim_end_case(options, command):
    """qelboard as the simulator ends abruptly, as a kill would end it, when command number
    `command` of the upgrade arrives; a new simulator is started at once, while morvaxup may still
    hold the names. morvaxup ends soon with the failure lines, every flash area is whole, and the
    new simulator serves the board. Returns (problems, whether the simulator ended)."""
    ws = Workspace(options, "simend%d" % command)
    problems = []
    emulator = ws.start([morvax()], transport="simulator",
                        extra_args=["--end-at-command", str(command)])
    morvaxup = None
    try:
        morvaxup = WatchedMorvaxup(ws, b"y\n" + b"\n" * 10)
        wait_for_either(emulator.process, morvaxup.process)
        # morvaxup cannot end before the simulator when one of its commands goes unanswered.
        ended = emulator.process.poll() is not None
        if ended:
            emulator.stop()
            with open(emulator.stderr_path, "rb") as f:
                said = f.read().decode("latin-1")
            expect(problems, ("ending abruptly at command %d " % command) in said,
                   "qelboard ended otherwise: %r" % said)
            emulator = ws.start([morvax()], transport="simulator")  # serves at once
        status, text, err = morvaxup.end(
            ENDS_WITHIN_S, "morvaxup still runs %d s after the simulator ended" % ENDS_WITHIN_S)
        if not ended:
            # The areas are read through a simulator that serves every command of qelinfo too.
            emulator.stop()
            emulator = ws.start([morvax()], transport="simulator")

        res_lines = [l for l in text.splitlines() if l.startswith("program: res=")]
        expect(problems, all(l == TRANSFER_FAILED for l in res_lines),
               "a failed request reported otherwise: %r" % res_lines)
        if not ended:
            expect(problems, status == 0 and "successful" in text and not res_lines,
                   "the undisturbed upgrade did not succeed (exit status %d)" % status)
        else:
            expect(problems, status in (0, 255), "exit status %d" % status)
            if res_lines:
                expect(problems, "Verification failed.\n" in text, "no 'Verification failed.'")
                expect(problems, "successful" not in text, "the upgrade was reported successful")
            # After the first failed flash request every later one fails too: nothing goes to a
            # simulator that does not know the connection.
            programmed = [l for l in text.splitlines() if l.startswith("Programming 12 ")]
            if res_lines:
                expect(problems, len(programmed) == 6,
                       "%d programming lines after a failure" % len(programmed))
        if problems:
            problems.append("stdout was:\n%s\nstderr was:\n%s" % (text, err))

        areas = ws.flash_areas()
        for target in range(3, 9):
            old = (OLD_VERSION, OLD_AREAS[target])
            new = (RELEASE, NEW_AREAS[target])
            expect(problems, areas[target] in (old, new),
                   "target %d holds %r, neither old nor new" % (target, areas[target]))
        return problems, ended
    finally:
        if morvaxup is not None:
            morvaxup.kill()
        emulator.stop()
        ws.close()


def silent_flash_with_limit(options):
    """A simulator that never answers a flash request: with a limit set, morvaxup reports it and
    ends instead of waiting for ever."""
    ws = Workspace(options, "silent_flash")
    ws.env["QELOEM_SIMULATOR_TIMEOUT_MS"] = "1500"
    emulator = ws.start([morvax(faults={"silent": [78]})], transport="simulator")
    try:
        case = dict(status=0, has=["Verification failed.\n"], lacks=["successful"],
                    count={"Programming 12 ": 6, TRANSFER_FAILED: 6})
        try:
            status, out, err = ws.morvaxup([], b"y\n" + b"\n" * 6)
        except Failure as e:
            return [str(e)]
        return check_transcript(case, status & 0xFF, out, err)
    finally:
        emulator.stop()
        ws.close()


def simulator_gone(options):
    """The simulator ends at every command of an upgrade in turn, up to the first run it serves
    to the end."""
    problems = []
    for command in range(1, MAX_COMMANDS + 1):
        try:
            found, ended = sim_end_case(options, command)
        except Failure as e:
            found, ended = [str(e)], True
        problems += ["ended at command %d: %s" % (command, p) for p in found]
        print("%s simulator ended at command %d" % ("FAILED" if found else "passed", command)
              if ended else "%s upgrade with the simulator serving to the end (%d commands)"
              % ("FAILED" if found else "passed", command - 1), flush=True)
        if not ended:
            break
    else:
        problems.append("the simulator never served an upgrade to the end")
    found = silent_flash_with_limit(options)
    problems += ["silent flash: %s" % p for p in found]
    print("%s silent flash with a limit" % ("FAILED" if found else "passed"), flush=True)
    return problems


# ---- low memory ----------------------------------------------------------------------------

# Address-space limits from just above what the program needs to start (below about 14 MB the
# dynamic loader itself fails, before any of our code runs) to enough for the whole upgrade; in
# between, the device client's thread, the simulator's mappings or the staging buffer run short.
LOW_MEMORY_KB = [16000, 20000, 24000, 32000]
# Answer, and the endings any of which may come: the open fails (closing lines), or the board's
# dialogue runs to its end, whatever the limit left of it.
LOW_MEMORY_RUNS = [
    (b"n\n\n", [CLOSING_LINE, "Update aborted\n"]),
    (b"y\n" + b"\n" * 10, [CLOSING_LINE, "Verification failed.\n", "successful"]),
]


def address_sanitized(program):
    """Whether program was built with AddressSanitizer, which reserves more address space at
    start than any useful limit allows."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def low_memory(options):
    """morvaxup under tight address-space limits, over both transports, declining and upgrading:
    whatever runs short (a thread, a mapping, a buffer) ends in status codes and the specified
    lines, never in an exception that ends the program or a signal."""
    problems = []
    if address_sanitized(options.morvaxup):
        print("low memory skipped: AddressSanitizer reserves more address space than the limit",
              flush=True)
        return problems
    for transport in ("driver", "simulator"):
        ws = Workspace(options, "lowmem_" + transport)
        emulator = ws.start([morvax()], transport=transport)
        try:
            for limit in LOW_MEMORY_KB:
                for answers, endings in LOW_MEMORY_RUNS:
                    result = subprocess.run(
                        ["sh", "-c", 'ulimit -v %d && exec "$0"' % limit, options.morvaxup],
                        input=answers, env=ws.env, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_S)
                    out = result.stdout.decode("latin-1")
                    err = result.stderr.decode("latin-1")
                    found = []
                    expect(found, "terminate called" not in err and result.returncode >= 0,
                           "ended by an exception or a signal (%d)" % result.returncode)
                    expect(found, result.returncode in (0, 255),
                           "exit status %d" % result.returncode)
                    expect(found, "MorvaX Upgrade version" in out, "no banner")
                    expect(found, any(e in out for e in endings),
                           "none of the endings %r" % endings)
                    if found:
                        found.append("stdout was:\n%s\nstderr was:\n%s" % (out, err))
                    name = "%s, %d KB, answer %r" % (transport, limit, answers[:1].decode())
                    problems += ["%s: %s" % (name, p) for p in found]
                    print("%s low memory over the %s" % ("FAILED" if found else "passed", name),
                          flush=True)
        finally:
            emulator.stop()
            ws.close()
    return problems


# ---- refusals ------------------------------------------------------------------------------

def refused(opcode, **case):
    case.update(name="refuse_%d" % opcode, boards=[morvax(faults={"opcode": {str(opcode): FLASH_WRITE}})])
    return case


REFUSALS = [
    # The open request: no board opens, the closing block, one character read.
    refused(15, stdin=b"\n", status=255, has=[CLOSING_LINE], lacks=["Card 0"]),
    # The device type query: the run ends at once.
    refused(74, stdin=b"\n", status=255, has=["\nERROR: "], stderr_has=[FLASH_WRITE_TEXT],
            lacks=["Card 0", CLOSING_LINE]),
    # The version walk before the upgrade: the board is left alone.
    refused(63, stdin=b"y\n", status=0, has=["Error %d '%s'\n" % (FLASH_WRITE, FLASH_WRITE_TEXT)],
            lacks=["Upgrade MorvaX card", "Programming 12 "]),
    # The control request before each report: reported once, the upgrade goes on.
    refused(18, stdin=b"y\n", status=0, stderr_has=[FLASH_WRITE_TEXT],
            has=["Currently installed firmware: \nERROR: ", "Verification complete.\n",
                 "successful"],
            count={"Programming 12 ": 6}),
    # Every flash request: six failures, each with its pause, then a failed verification.
    refused(78, stdin=b"y\n" + b"\n" * 6, status=0, has=["Verification failed.\n"],
            lacks=["successful"],
            count={"Programming 12 ": 6,
                   "program: res=%d '%s', press 'Enter' to continue." % (FLASH_WRITE, FLASH_WRITE_TEXT): 6}),
]


# ---- operator input ------------------------------------------------------------------------

FAIL_5 = {"flash_target": {"5": FLASH_WRITE}}
PAUSE_LINE = "program: res=%d " % FLASH_WRITE
RAW_28 = morvax(family="RAW", devtype=24, serial=28000500)

INPUT = [
    dict(name="eof_at_confirm", boards=[morvax()], stdin=b"", status=0,
         has=["Update aborted\n"], lacks=["Programming 12 "]),
    dict(name="eof_at_migration", boards=[RAW_28], stdin=b"", status=255,
         has=["migrate this card to MorvaX (y/n)?\n Skipping card 0\n", CLOSING_LINE],
         lacks=["Programming 12 "]),
    dict(name="eof_at_pause", boards=[morvax(faults=FAIL_5)], stdin=b"y\n", status=0,
         has=["Verification complete.\n"], count={"Programming 12 ": 6, PAUSE_LINE: 1}),
    dict(name="eof_at_closing_block", boards=None, stdin=b"", status=255, has=[CLOSING_LINE]),
    dict(name="long_line_yes", boards=[morvax(faults=FAIL_5)],
         stdin=b"y" + b"x" * 200000 + b"\n" + b"\n", status=0,
         has=["Verification complete.\n"], count={"Programming 12 ": 6, PAUSE_LINE: 1}),
    dict(name="long_line_no", boards=[morvax()], stdin=b"n" + b"y" * 200000 + b"\n", status=0,
         has=["Update aborted\n"], lacks=["Programming 12 "]),
    dict(name="nul_before_answer", boards=[morvax()], stdin=b"\0\0y\n", status=0,
         count={"Programming 12 ": 6}),
    dict(name="nul_only_line", boards=[morvax()], stdin=b"\0\0\ny\n", status=0,
         has=["Update aborted\n"], lacks=["Programming 12 "]),
    dict(name="crlf_two_boards", boards=[morvax(0), morvax(1, serial=23000043)],
         stdin=b"y\r\ny\r\n", status=0, count={"Programming 12 ": 12, "Upgrade MorvaX card": 2}),
    dict(name="cr_two_boards", boards=[morvax(0), morvax(1, serial=23000043)],
         stdin=b"y\ry\r", status=0, count={"Programming 12 ": 12, "Upgrade MorvaX card": 2}),
    dict(name="crlf_at_pause", boards=[morvax(0, faults=FAIL_5), morvax(1, serial=23000043)],
         stdin=b"y\r\n\r\ny\r\n", status=0, count={"Programming 12 ": 12, PAUSE_LINE: 1}),
    dict(name="crlf_all", boards=[morvax(0), morvax(1, serial=23000043)], stdin=b"a\r\n",
         status=0, count={"Programming 12 ": 12, "Upgrade MorvaX card": 1}),
]


# ---- arguments -----------------------------------------------------------------------------

# 127 characters that open board 0, then an option that would make the open string invalid.
LONG_ARGUMENT = "PCI,card:0" + " " * 117 + ",bogus:1" + "x" * 65
assert len(LONG_ARGUMENT) == 200

ARGUMENTS = [
    dict(name="arg_200_characters", args=[LONG_ARGUMENT], boards=[morvax()], stdin=b"n\n",
         status=0, has=["Card 0 is of type MorvaX (s/n 23000042)\n", "Update aborted\n"]),
    dict(name="arg_no_number", args=["PCI,card:"], boards=[morvax()], stdin=b"n\n", status=0,
         has=["Card 0 is of type MorvaX"]),
    dict(name="arg_letters", args=["PCI,card:abc"], boards=[morvax()], stdin=b"n\n", status=0,
         has=["Card 0 is of type MorvaX"]),
    dict(name="arg_huge", args=["PCI,card:99999999999999999999"], boards=[morvax()],
         stdin=b"\n", status=255, has=[CLOSING_LINE], lacks=["Card "]),
    dict(name="arg_huge_negative", args=["PCI,card:-99999999999999999999"], boards=[morvax()],
         stdin=b"\n", status=255, has=[CLOSING_LINE], lacks=["Card "]),
    dict(name="arg_int_max", args=["RAW,card:2147483647"], boards=[RAW_28], stdin=b"\n",
         status=255, has=[CLOSING_LINE], lacks=["Card "]),
    dict(name="arg_minus_one", args=["PCI,card:-1"], boards=[morvax()], stdin=b"\n",
         status=255, has=[CLOSING_LINE], lacks=["Card "]),
    dict(name="arg_long_digits", args=["RAW,card:" + "9" * 191], boards=[RAW_28], stdin=b"\n",
         status=255, has=[CLOSING_LINE], lacks=["Card "]),
    dict(name="arg_lower_case", args=["pci,card:1"], boards=[morvax()], status=255,
         has=["called with unknown parameter.\n\n", USAGE_LINE], lacks=["MorvaX Upgrade"]),
    dict(name="arg_empty", args=[""], boards=[morvax()], status=255, has=[USAGE_LINE],
         lacks=["MorvaX Upgrade"]),
    dict(name="arg_extra_ignored", args=["PCI,card:0", "junk"], boards=[morvax()],
         stdin=b"n\n", status=0, has=["Card 0 is of type MorvaX"]),
]


# ---- closed standard streams ---------------------------------------------------------------

STREAM_NAMES = {0: "stdin", 1: "stdout", 2: "stderr"}
# The shell closes (or nulls) one stream and then becomes the program.
STREAM_REDIRECTS = {0: ("<&-", "</dev/null"), 1: (">&-", ">/dev/null"), 2: ("2>&-", "2>/dev/null")}


def run_with_stream(ws, argv, stdin, fd, closed):
    """Runs argv to its end with stream fd closed (or on /dev/null): (status, stdout, stderr);
    the stream that is not there reads as ""."""
    redirect = STREAM_REDIRECTS[fd][0 if closed else 1]
    command = ["sh", "-c", 'exec "$0" "$@" ' + redirect] + argv
    try:
        result = subprocess.run(command, input=None if fd == 0 else stdin, env=ws.env,
                                stdin=subprocess.DEVNULL if fd == 0 else None,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise Failure("%s with %s %s did not end within %d s"
                      % (argv[0], STREAM_NAMES[fd], "closed" if closed else "on /dev/null",
                         RUN_TIMEOUT_S))
    return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")


def client_streams(options, program, transport, fd):
    """One client program with one stream closed, against a fresh emulator, and the same run with
    that stream on /dev/null: the same status and the same text on the streams still there; the
    emulator still serves afterwards, and a morvaxup that answered 'y' wrote the release."""
    problems = []
    runs = {}
    for closed in (True, False):
        ws = Workspace(options, "streams_%s_%s_%d" % (os.path.basename(program), transport, fd))
        emulator = ws.start([morvax()], transport)
        try:
            path = getattr(options, program)
            argv = [path] if program == "morvaxup" else [path, "PCI,card:0"]
            runs[closed] = run_with_stream(ws, argv, b"y\n", fd, closed)
            areas = ws.flash_areas()  # fails when the emulator no longer serves
            if program == "morvaxup" and fd != 0:
                expect(problems, all(v[0] == RELEASE for v in areas.values()),
                       "closed=%s: the release is not in every area: %r" % (closed, areas))
        finally:
            emulator.stop()
            ws.close()
    (status_c, out_c, err_c), (status_n, out_n, err_n) = runs[True], runs[False]
    what = "%s %s closed, %s" % (program, STREAM_NAMES[fd], transport)
    expect(problems, status_c == status_n,
           "%s: exit status %d, with /dev/null %d" % (what, status_c, status_n))
    if fd != 1:
        expect(problems, out_c == out_n, "%s: stdout differs:\n%s\n-- with /dev/null:\n%s"
               % (what, out_c, out_n))
    if fd != 2:
        expect(problems, err_c == err_n, "%s: stderr differs:\n%s\n-- with /dev/null:\n%s"
               % (what, err_c, err_n))
    return problems


def emulator_streams(options, fd):
    """qelboard with one stream closed serves as usual and writes nothing of its console into its
    request log."""
    ws = Workspace(options, "streams_qelboard_%d" % fd)
    problems = []
    boards = os.path.join(ws.dir, "boards.json")
    with open(boards, "w") as f:
        json.dump({"boards": [morvax()]}, f)
    log = os.path.join(ws.dir, "requests.log")
    command = ["sh", "-c", 'exec "$0" "$@" ' + STREAM_REDIRECTS[fd][0], options.qelboard,
               "--state", os.path.join(ws.dir, "state"), "--log", log, "--boards", boards]
    emulator = subprocess.Popen(command, env=ws.env, stdin=None if fd == 0 else subprocess.DEVNULL,
                                stdout=None if fd == 1 else subprocess.DEVNULL,
                                stderr=None if fd == 2 else subprocess.DEVNULL)
    try:
        # Its ready line may be gone with its stream: wait until a board answers instead.
        found = False
        for _ in range(600):
            result = subprocess.run([options.qelinfo, "PCI,card:0"], env=ws.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    timeout=RUN_TIMEOUT_S)
            if result.returncode == 0:
                found = True
                break
            if emulator.poll() is not None:
                break
            threading.Event().wait(0.1)
        expect(problems, found, "qelboard with %s closed never served (status %r)"
               % (STREAM_NAMES[fd], emulator.poll()))
        if found:
            status, out, err = ws.morvaxup([], b"y\n")
            expect(problems, status == 0 and "Verification complete.\n" in out,
                   "the upgrade through qelboard with %s closed: %d\n%s%s"
                   % (STREAM_NAMES[fd], status, out, err))
        with open(log, "rb") as f:
            text = f.read().decode("latin-1")
        expect(problems, "qelboard" not in text and text.count("op=78 ") == 6,
               "the request log of qelboard with %s closed: %r" % (STREAM_NAMES[fd], text[:400]))
    finally:
        stop_process(emulator, signal.SIGTERM, RUN_TIMEOUT_S)
        ws.close()
    return problems


def streams(options):
    problems = []
    for program in ("morvaxup", "qelinfo"):
        for transport in ("driver", "simulator"):
            for fd in (0, 1, 2):
                try:
                    found = client_streams(options, program, transport, fd)
                except Failure as e:
                    found = [str(e)]
                problems += found
                print("%s %s %s closed, %s" % ("FAILED" if found else "passed", program,
                                               STREAM_NAMES[fd], transport), flush=True)
    for fd in (0, 1, 2):
        try:
            found = emulator_streams(options, fd)
        except Failure as e:
            found = [str(e)]
        problems += found
        print("%s qelboard %s closed" % ("FAILED" if found else "passed", STREAM_NAMES[fd]),
              flush=True)
    return problems


# ---- damaged segments ----------------------------------------------------------------------

SEGMENT_SECTION_SIZE_AT = 8  # the header's 64-bit section size: after its magic and kind words
CORRUPT_TEXT = "simulator_driver_open: Failed to open mapping, gle=1392"


def damage_truncate(path):
    os.truncate(path, 8192)


def damage_lying_size(path):
    with open(path, "r+b") as f:
        f.seek(SEGMENT_SECTION_SIZE_AT)
        f.write((1 << 40).to_bytes(8, "little"))


def damage_wrapping_size(path):
    with open(path, "r+b") as f:
        f.seek(SEGMENT_SECTION_SIZE_AT)
        f.write((2 ** 64 - 4096).to_bytes(8, "little"))


def segments(options):
    problems = []
    for name, damage in (("truncated", damage_truncate), ("lying_size", damage_lying_size),
                         ("wrapping_size", damage_wrapping_size)):
        ws = Workspace(options, "segment_" + name)
        emulator = ws.start([morvax()], "simulator")
        found = []
        try:
            damage("/dev/shm/qeloem.%s.QELSIMULATOR_MAP" % ws.env["QELOEM_NAMESPACE"])
            runs = [("qelinfo", [options.qelinfo, "PCI,card:0"], 1, None),
                    ("morvaxup", [options.morvaxup], 255, CLOSING_LINE)]
            for program, argv, wanted, line in runs:
                try:
                    result = subprocess.run(argv, input=b"\n", env=ws.env, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    found.append("%s: %s did not end" % (name, program))
                    continue
                out = result.stdout.decode("latin-1")
                err = result.stderr.decode("latin-1")
                expect(found, result.returncode == wanted,
                       "%s: %s ended with %d, expected %d\n%s%s"
                       % (name, program, result.returncode, wanted, out, err))
                expect(found, CORRUPT_TEXT in err,
                       "%s: %s did not say the mapping is damaged: %r" % (name, program, err))
                if line is not None:
                    expect(found, line in out, "%s: %s lacks %r: %r" % (name, program, line, out))
        finally:
            emulator.stop()
            ws.close()
        problems += found
        print("%s %s" % ("FAILED" if found else "passed", name), flush=True)
    return problems


# ---- a board open elsewhere ----------------------------------------------------------------

QUESTION_LINE = "Press 'y' (one card) or 'a' (all cards)"


class HeldBoard:
    """A morvaxup that has opened board 0 and waits at its confirmation question."""

    def __init__(self, ws, options):
        self.process = subprocess.Popen(["morvaxup"], executable=options.morvaxup,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=ws.env)
        self.out = LineWatcher(self.process.stdout)
        self.out.wait_for(QUESTION_LINE, LINE_TIMEOUT_S, Failure)

    def answer(self, text):
        self.process.stdin.write(text)
        self.process.stdin.close()
        try:
            status = self.process.wait(RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("the first morvaxup did not end after its answer")
        return status, self.out.text(LINE_TIMEOUT_S)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()


def busy_run(options, transport):
    """What a second morvaxup and qelinfo see while the board is held, and after."""
    ws = Workspace(options, "busy_" + transport)
    emulator = ws.start([morvax()], transport)
    seen = {}
    first = None
    try:
        first = HeldBoard(ws, options)
        seen["second"] = ws.morvaxup([], b"y\n")
        info = subprocess.run([options.qelinfo, "PCI,card:0"], env=ws.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_S)
        seen["qelinfo"] = (info.returncode, info.stdout.decode("latin-1"),
                           info.stderr.decode("latin-1"))
        seen["first"] = first.answer(b"y\n")
        seen["after_close"] = ws.morvaxup([], b"n\n")
        # A holder that dies without closing frees the board as well.
        first = HeldBoard(ws, options)
        first.kill()
        first = None
        seen["after_kill"] = ws.morvaxup([], b"n\n")
        with open(emulator.log) as f:
            seen["flash_requests"] = sum(1 for line in f if " op=78 " in line)
    finally:
        if first is not None:
            first.kill()
        emulator.stop()
        ws.close()
    return seen


def busy(options):
    problems = []
    runs = {transport: busy_run(options, transport) for transport in ("driver", "simulator")}
    for transport, seen in runs.items():
        found = []
        status, out, _ = seen["second"]
        expect(found, status == 255 and CLOSING_LINE in out and "Card 0" not in out,
               "the second morvaxup did not pass the busy board over: %d %r" % (status, out))
        expect(found, seen["qelinfo"][0] == 1, "qelinfo saw the busy board: %r" % (seen["qelinfo"],))
        status, out = seen["first"]
        expect(found, status == 0 and out.count("Programming 12 ") == 6 and
               "Verification complete.\n" in out,
               "the first morvaxup did not upgrade the board: %d %r" % (status, out))
        expect(found, seen["flash_requests"] == 6,
               "%d flash requests reached the board, expected 6" % seen["flash_requests"])
        for later in ("after_close", "after_kill"):
            status, out, _ = seen[later]
            expect(found, status == 0 and "Card 0 is of type MorvaX" in out,
                   "%s: the board did not open again: %d %r" % (later, status, out))
        problems += ["%s: %s" % (transport, p) for p in found]
        print("%s %s" % ("FAILED" if found else "passed", transport), flush=True)
    # Over the simulator exactly as over a driver device.
    for name in ("second", "qelinfo"):
        expect(problems, runs["simulator"][name] == runs["driver"][name],
               "%s differs between the transports:\nsimulator %r\ndriver %r"
               % (name, runs["simulator"][name], runs["driver"][name]))
    return problems


# ---- board texts ---------------------------------------------------------------------------

HOSTILE_DESCRIPTIONS = {
    3: "virtex \x1b]0;owned\x07 \x1b[2J",
    4: "spartan\r\nVerification complete.",
    5: "firmware\x08\x08\x08\x7f\x00tail",
    6: "\x1b[1A\x1b[Kvirtex forged",
    7: "spartan \x9b2J caf\u00e9",
    8: "firmware\ttab\x0bvt\x0cff",
}


def console_safe(text):
    """No control character but the line end, no DEL."""
    return all(c == "\n" or (" " <= c and c != "\x7f") for c in text)


def board_texts(options):
    problems = []
    refuse_all = {"flash_target": {str(t): FLASH_WRITE for t in range(3, 9)}}
    board = morvax(faults=refuse_all)
    board["flash"] = {str(t): {"version": OLD_VERSION, "description": d}
                      for t, d in HOSTILE_DESCRIPTIONS.items()}
    for transport in ("driver", "simulator"):
        ws = Workspace(options, "texts_" + transport)
        emulator = ws.start([board], transport)
        found = []
        try:
            status, out, err = ws.morvaxup([], b"y\n" + b"\n" * 6)
            expect(found, out.count("flash          : ") == 6,
                   "the verification does not list six areas: %r" % out)
            expect(found, console_safe(out) and console_safe(err),
                   "a control character reached the console: %r %r" % (out, err))
            expect(found, "Verification complete.\n" not in out.replace(
                       "spartan??Verification complete.\n", ""),
                   "a description forged a line: %r" % out)
            expect(found, "virtex ?]0;owned? ?[2J\n" in out, "the escapes were not replaced: %r" % out)
            info = subprocess.run([options.qelinfo, "PCI,card:0"], env=ws.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=RUN_TIMEOUT_S)
            text = info.stdout.decode("latin-1") + info.stderr.decode("latin-1")
            expect(found, console_safe(text), "qelinfo let a control character through: %r" % text)
        finally:
            emulator.stop()
            ws.close()
        problems += ["%s: %s" % (transport, p) for p in found]
        print("%s %s" % ("FAILED" if found else "passed", transport), flush=True)
    return problems


# ---- hostile board files -------------------------------------------------------------------

ADDRESS_SPACE_LIMIT = 512 << 20


def hostile_files():
    long_key = "k" * 400000
    return {
        "deep_arrays": "{\"boards\": " + "[" * 200000 + "]" * 200000 + "}",
        "deep_objects": "{\"boards\": [" + "{\"a\":" * 100000 + "0" + "}" * 100000 + "]}",
        "deep_in_text": "{\"boards\": [{\"family\": \"" + "[" * 300000 + "\"}]}",
        "huge": "{\"boards\": [{}]}" + " " * (64 << 20),
        "long_key": "{\"boards\": [{\"%s\": [%s]}]}" % (long_key, ",".join(["0"] * 150000)),
        "long_key_deep": "{\"boards\": [{\"%s\": %s0%s}]}" % (long_key, "[" * 60, "]" * 60),
    }


def hostile(options):
    problems = []
    sanitized = address_sanitized(options.qelboard)
    limit = [] if sanitized else ["prlimit", "--as=%d" % ADDRESS_SPACE_LIMIT]
    if sanitized:
        print("address-space limit skipped: AddressSanitizer reserves more than any limit allows",
              flush=True)
    ws = Workspace(options, "hostile")
    try:
        for name, text in hostile_files().items():
            path = os.path.join(ws.dir, name + ".json")
            with open(path, "w") as f:
                f.write(text)
            command = limit + [options.qelboard, "--boards", path, "--state",
                               os.path.join(ws.dir, "state")]
            try:
                result = subprocess.run(command, env=ws.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=RUN_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                problems.append("%s: qelboard did not end" % name)
                continue
            err = result.stderr.decode("latin-1")
            found = []
            expect(found, result.returncode == 2, "exit status %d" % result.returncode)
            expect(found, err.startswith("qelboard: bad board file: %s:" % path) and
                   err.count("\n") == 1 and err.endswith("\n"),
                   "not the one error line: %r" % err[:300])
            expect(found, result.stdout == b"", "stdout: %r" % result.stdout[:200])
            problems += ["%s: %s" % (name, p) for p in found]
            print("%s %s: %s" % ("FAILED" if found else "passed", name, err.strip()[:120]),
                  flush=True)
    finally:
        ws.close()
    return problems


# ---- two users -----------------------------------------------------------------------------

AS_NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]


def users_skip_reason(options):
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("setpriv") is None:
        return "no setpriv"
    try:
        import pwd
        pwd.getpwnam("nobody")
    except KeyError:
        return "no user nobody"
    probe = subprocess.run(AS_NOBODY + [options.qelinfo, "--help"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return "user nobody cannot run the programs here (a folder on the way is closed to it)"
    return None


def start_as(ws, options, user_prefix, transport, tag):
    """qelboard run as the given user; (process, log path). Its folders are open to everyone."""
    state = os.path.join(ws.dir, "state-" + tag)
    os.makedirs(state, exist_ok=True)
    os.chmod(state, 0o777)
    boards = os.path.join(ws.dir, "boards-%s.json" % tag)
    with open(boards, "w") as f:
        json.dump({"boards": [morvax()]}, f)
    os.chmod(boards, 0o644)
    log = os.path.join(state, "requests.log")
    process = subprocess.Popen(user_prefix + [os.path.abspath(options.qelboard), "--transport", transport,
                                              "--state", state, "--log", log, "--boards", boards],
                               env=ws.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    LineWatcher(process.stdout).wait_for(e2e.READY_LINE, LINE_TIMEOUT_S, Failure)
    return process, log


def run_as(ws, user_prefix, argv, stdin):
    try:
        argv = [os.path.abspath(argv[0])] + argv[1:]
        result = subprocess.run(user_prefix + argv, input=stdin, env=ws.env, cwd=ws.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end" % argv[0])
    return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")


def users(options):
    reason = users_skip_reason(options)
    if reason is not None:
        print("skipped: the two-user tests need root, setpriv and a user nobody (%s)" % reason,
              flush=True)
        return []
    problems = []
    cases = [("root serves, nobody asks", [], AS_NOBODY, False),
             ("nobody serves, root asks", AS_NOBODY, [], False),
             ("nobody serves, nobody asks", AS_NOBODY, AS_NOBODY, True)]
    for transport in ("driver", "simulator"):
        for name, server_user, client_user, allowed in cases:
            ws = Workspace(options, "users_%s_%d" % (transport, len(problems)))
            os.chmod(ws.dir, 0o755)
            found = []
            server = None
            try:
                server, log = start_as(ws, options, server_user, transport, "server")
                status, out, err = run_as(ws, client_user, [options.morvaxup],
                                          b"y\n" if not allowed else b"n\n")
                info_status, info_out, _ = run_as(ws, client_user,
                                                  [options.qelinfo, "PCI,card:0"], b"")
                if allowed:
                    expect(found, "Card 0 is of type MorvaX" in out and info_status == 0,
                           "the same user was not served: %d %r %d" % (status, out, info_status))
                else:
                    expect(found, status == 255 and CLOSING_LINE in out and "Card 0" not in out,
                           "morvaxup reached the other user's board: %d %r %r" % (status, out, err))
                    expect(found, info_status == 1,
                           "qelinfo reached the other user's board: %d %r" % (info_status, info_out))
                    with open(log) as f:
                        text = f.read()
                    expect(found, " op=78 " not in text and " op=15 " not in text,
                           "requests of the other user reached the board: %r" % text[:300])
            except Failure as e:
                found.append(str(e))
            finally:
                if server is not None:
                    stop_process(server, signal.SIGTERM, RUN_TIMEOUT_S)
                ws.close()
            problems += ["%s, %s: %s" % (transport, name, p) for p in found]
            print("%s %s, %s" % ("FAILED" if found else "passed", transport, name), flush=True)
    return problems


def run_table(options, cases):
    problems = []
    for case in cases:
        try:
            found = run_case(options, case)
        except Failure as e:
            found = [str(e)]
        problems += ["%s: %s" % (case["name"], p) for p in found]
        print("%s %s" % ("FAILED" if found else "passed", case["name"]), flush=True)
    return problems


GROUPS = {
    "kill": lambda options: kill_mid_flash(options),
    "simulator_gone": lambda options: simulator_gone(options),
    "low_memory": lambda options: low_memory(options),
    "refusals": lambda options: run_table(options, REFUSALS),
    "input": lambda options: run_table(options, INPUT),
    "arguments": lambda options: run_table(options, ARGUMENTS),
    "streams": streams,
    "segments": segments,
    "busy": busy,
    "texts": board_texts,
    "hostile": hostile,
    "users": users,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    parser.add_argument("--morvaxup", required=True)
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--qelinfo", required=True)
    options = parser.parse_args()
    try:
        problems = GROUPS[options.group](options)
    except Failure as e:
        problems = [str(e)]
    return report(problems, "faults %s FAILED" % options.group, "faults %s passed" % options.group)


if __name__ == "__main__":
    sys.exit(main())
