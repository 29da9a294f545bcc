#!/usr/bin/env python3
"""Runs one end-to-end scenario under Wine: morvaxup.exe against qelboard.exe's board simulator.

The scenarios, board files and golden transcripts are those of the Linux end-to-end tests
(tests/e2e), and so is the comparison: this runner imports tests/e2e/run_scenario.py for the
golden patterns, the diff and the check of the emulator's flash request log. What differs on
Windows:

- Both programs run through the wine-run launcher in one Wine prefix, so they talk to one
  wineserver and share its named objects. qelboard.exe serves the board simulator (the driver
  devices are POSIX only); morvaxup.exe finds no \\\\.\\QELDriver0 and falls back to the simulator.
- The simulator's object names are global to the Wine session: CTest runs these tests one at a
  time (RESOURCE_LOCK), where the Linux runner gives each test a namespace of its own.
- qelboard.exe is stopped with SIGINT, which Wine hands to its console control handler as Ctrl-C;
  a clean shutdown exits with 0. SIGTERM would end the process without running any of its code.
- Standard output and error are in text mode, so every line ends with CR LF. The CR before each
  LF is dropped before the comparison; nothing else is changed.
- morvaxup.exe is started through cmd.exe by its bare name, as an operator starts it, so that the
  program name it prints is the same as on Linux.
- --default-board serves qelboard's built-in board instead of each run's board file.
- --replay-dir DIR serves each run from its recording DIR/<scenario>.<run>.jsonl (made on Linux,
  tests/e2e/replays) with qelboard.exe --replay: the same transcript, from a recording made on
  another system and transport. The flash request log is then not checked (the recording was).
- Runs that interrupt morvaxup or keep a record go through the Linux runner's gate loop: every
  flash request waits at qelboard.exe's flash gate. Such a run starts morvaxup.exe directly (not
  through cmd.exe) so that the process is ours to signal.
- A record file (MORVAXUP_RECORD in the run's "env") is named in the run's folder and checked as
  on Linux; where morvaxup names it in its output, the folder's Windows name is left out, so the
  name reads as the scenario gives it. "golden_stdout_windows", "golden_stderr_windows" name
  golden files for what Windows says in its own words (its error texts).
- A Windows program knows no signals, only console events, and Wine makes exactly one of them
  from a signal: SIGINT to the program's Unix process becomes Ctrl-C, which Wine delivers on a
  thread of its own to the program's console control handlers. SIGTERM, SIGHUP and SIGQUIT end
  the Unix process without running any of the program's code (killed by SIGTERM or SIGHUP; exit
  status 0 for SIGQUIT) and print nothing. So whatever signal a scenario names, the interrupt is
  SIGINT here, at the same moment (while the same flash target is held). The exit status of a
  program ended by Ctrl-C is STATUS_CONTROL_C_EXIT, of which Wine passes the low byte (58) on;
  "golden_status_windows" names the status file for such runs.

Standard library only.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile

READY_TIMEOUT_S = 60  # the first program in a cold Wine prefix starts the wineserver
RUN_TIMEOUT_S = 180
STOP_TIMEOUT_S = 15


def windows_path(path):
    """The Wine name of a Unix path: drive Z: is the Unix root in every Wine prefix."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def unix_lines(data):
    return data.decode("latin-1").replace("\r\n", "\n")


def operator_command(program, run):
    """The program started as an operator starts it at the Windows command prompt, by its bare
    name in its own folder: it then sees that name as its argv[0], as the Linux runner arranges.
    (Started by Wine directly, it would see its full Windows path.)"""
    args = run.get("args", [])
    for arg in args:
        if any(c in arg for c in '&|<>^"%'):
            raise ValueError("argument %r would be read by cmd.exe" % arg)
    return ["cmd.exe", "/c", os.path.splitext(os.path.basename(program))[0]] + args


class WineEmulator:
    """qelboard.exe serving the board simulator; started, waited for, stopped with Ctrl-C."""

    name = "qelboard.exe"
    stop_name = "Ctrl-C"

    def __init__(self, e2e, launcher, qelboard, env, workdir, run_index, boards, gate=False,
                 replay=None, extra_args=()):
        self.e2e = e2e
        self.log = os.path.join(workdir, "requests-%d.log" % run_index)
        self.stderr_path = os.path.join(workdir, "qelboard-%d.stderr" % run_index)
        self.command = launcher + [qelboard, "--transport", "simulator",
                                   "--log", windows_path(self.log)]
        if replay:
            self.command += ["--replay", windows_path(replay)]
            boards = None
        else:
            self.command += ["--state", windows_path(os.path.join(workdir, "state"))]
        self.gate = None
        if gate:
            self.gate = os.path.join(workdir, "gate-%d" % run_index)
            os.makedirs(self.gate)
            self.command += ["--flash-gate", windows_path(self.gate)]
        if boards:
            self.command += ["--boards", windows_path(boards)]
        self.command += list(extra_args)
        self.stderr = open(self.stderr_path, "wb")
        self.served = e2e.runner_support.ServedProgram(self.command, env=env,
                                                       stdin=subprocess.DEVNULL,
                                                       stderr=self.stderr)
        self.process = self.served.process

    def wait_ready(self):
        if not self.served.wait_ready(READY_TIMEOUT_S):
            self.stop()
            raise self.e2e.ScenarioError(
                "qelboard.exe did not report ready within %d s: %s\nstdout: %s\nstderr: %s"
                % (READY_TIMEOUT_S, " ".join(self.command), self.served.lines,
                   read_text(self.stderr_path)))

    def stop(self):
        status = self.served.stop(signal.SIGINT, STOP_TIMEOUT_S)
        self.stderr.close()
        return status


def servable(scenario, boards_dir):
    """Whether the simulator can serve every run: it stands for one board, the standard
    family's instance 0, and has no driver transport to offer."""
    for run in scenario["runs"]:
        if run.get("transport", "simulator") != "simulator":
            return False
        boards = run.get("boards", "default")
        if boards in (None, "default"):
            continue
        with open(os.path.join(boards_dir, boards)) as f:
            described = json.load(f)["boards"]
        if len(described) != 1 or described[0].get("family", "PCI") != "PCI" \
                or described[0].get("instance", 0) != 0:
            return False
    return True


def descendants_running(root, name):
    """The ids of the processes under `root` (itself included) whose command line holds `name`:
    the Unix process of a Windows program that Wine started for us, and no one else's."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found = []
    for pid in parents:
        p, seen = pid, set()
        while p in parents and p not in seen and p != root:
            seen.add(p)
            p = parents[p]
        if p != root:
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if name.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def interactive(run):
    return any(k in run for k in ("interrupt", "record", "stdin_open"))


def run_scenario(e2e, options, scenario, workdir):
    env = dict(os.environ)
    env.update(e2e.EMULATOR_CLOCK)
    # Wine hands the Unix environment to the programs: no open string may come from there.
    for variable in ("LUMSTAGE", "ZENTAVID_CMD"):
        env.pop(variable, None)
    os.makedirs(os.path.join(workdir, "state"), exist_ok=True)
    digests = e2e.image_digests(options.image)

    def replay_of(index, run):
        """The run's recording (--replay-dir), None without one."""
        if run.get("boards", "default") is None or not options.replay_dir:
            return None
        return os.path.join(options.replay_dir, e2e.recording_name(options.scenario, index))

    def start_emulator(index, run):
        replay = replay_of(index, run)
        if replay and not os.path.exists(replay):
            return None  # the program opened no board: none is served
        if run.get("boards", "default") is None:
            return None
        boards = run.get("boards", "default")
        if options.default_board or boards == "default":
            boards = None
        else:
            boards = os.path.join(options.boards_dir, boards)
        emulator = WineEmulator(e2e, options.launcher, options.qelboard, env, workdir, index,
                                boards, gate=interactive(run), replay=replay)
        emulator.wait_ready()
        return emulator

    def run_program(index, run, emulator):
        run_env = dict(env)
        record_path = None
        for variable, value in run.get("env", {}).items():
            if variable == "MORVAXUP_RECORD":  # a name in the run's folder, as on Linux
                record_path = os.path.join(workdir, value)
                value = windows_path(record_path)
            run_env[variable] = value
        record_before = len(e2e.read_lines(record_path))
        try:
            if interactive(run):
                name = os.path.basename(options.morvaxup)
                if "interrupt" in run:
                    run = dict(run, interrupt=dict(run["interrupt"], signal="SIGINT"))
                result = e2e.run_morvaxup(
                    None, run, run_env, os.path.dirname(os.path.abspath(options.morvaxup)),
                    emulator, command=options.launcher + [options.morvaxup] + run.get("args", []),
                    interrupt_target=lambda process: descendants_running(process.pid, name),
                    held_line=e2e.HELD_LINE.rstrip("\n"))
            else:
                result = subprocess.run(options.launcher + operator_command(options.morvaxup, run),
                                        cwd=os.path.dirname(os.path.abspath(options.morvaxup)),
                                        input=run.get("stdin", "").encode("latin-1"),
                                        env=run_env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise e2e.ScenarioError("morvaxup.exe did not end within %d s" % RUN_TIMEOUT_S)
        return result, record_path, record_before

    def check_run(index, run, outcome, emulator):
        result, record_path, record_before = outcome

        def golden(kind):
            name = run.get("golden_%s_windows" % kind, run.get("golden_" + kind, run["golden"]))
            return os.path.join(options.golden_dir, name + "." + kind)

        def shown(data):
            # A file of the run's folder is named as the scenario names it.
            return unix_lines(data).replace(windows_path(workdir) + "\\", "")
        problems = e2e.compare(golden("stdout"), shown(result.stdout), False)
        problems += e2e.compare(golden("stderr"), shown(result.stderr), False)
        problems += e2e.compare(golden("status"), "%d\n" % (result.returncode & 0xff), False)
        if replay_of(index, run):
            problems += ["run %d: %s" % (index, line)
                         for line in e2e.read_lines(emulator.stderr_path if emulator else None)
                         if line.startswith("qelboard: replay:")]
            return problems
        if emulator is not None:
            problems += ["run %d: %s" % (index, p)
                         for p in e2e.check_flash_log(emulator.log, run.get("flash", {}), digests)]
            if run.get("quiet_board") and e2e.read_lines(emulator.log):
                problems.append("run %d: qelboard.exe saw requests: %s"
                                % (index, e2e.read_lines(emulator.log)))
        if "record" in run:
            problems += ["run %d: %s" % (index, p)
                         for p in e2e.check_record(e2e.read_lines(record_path)[record_before:],
                                                   run["record"],
                                                   emulator.log if emulator else None, digests)]
        return problems

    return e2e.run_each(scenario, start_emulator, run_program, check_run)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--e2e-dir", required=True, help="tests/e2e: runner, scenarios, golden")
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--default-board", action="store_true",
                        help="serve qelboard's built-in board instead of the board files")
    parser.add_argument("--replay-dir", help="serve each run from its recording in this folder")
    parser.add_argument("--launcher", action="append", required=True,
                        help="the command that runs a Windows program (repeat for each word)")
    parser.add_argument("--morvaxup", required=True)
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--image", action="append", required=True,
                        help="the six embedded image files, in flash target order")
    options = parser.parse_args()
    if len(options.image) != 6:
        parser.error("six --image files are needed, got %d" % len(options.image))
    options.boards_dir = os.path.join(options.e2e_dir, "boards")
    options.golden_dir = os.path.join(options.e2e_dir, "golden")

    sys.dont_write_bytecode = True  # leave no cache behind in the source tree
    sys.path.insert(0, options.e2e_dir)
    import run_scenario as e2e  # the Linux runner: one comparison for both systems

    with open(os.path.join(options.e2e_dir, "scenarios.json")) as f:
        scenarios = json.load(f)
    if options.scenario not in scenarios:
        parser.error("no scenario %r in scenarios.json" % options.scenario)
    scenario = scenarios[options.scenario]
    if not servable(scenario, options.boards_dir):
        parser.error("scenario %r needs the driver transport" % options.scenario)

    workdir = tempfile.mkdtemp(prefix="wine_e2e_%s_" % options.scenario)
    try:
        problems = run_scenario(e2e, options, scenario, workdir)
    except e2e.ScenarioError as e:
        problems = [str(e)]
    finally:
        e2e.runner_support.remove_unless_kept(workdir, "E2E_KEEP")
    name = options.scenario + (" (built-in board)" if options.default_board else "") + \
        (" (replayed)" if options.replay_dir else "")
    return e2e.runner_support.report(problems, "scenario %s FAILED under Wine" % name,
                                     "scenario %s passed under Wine" % name)


if __name__ == "__main__":
    sys.exit(main())
