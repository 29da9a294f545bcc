#!/usr/bin/env python3
"""The board simulator gone in the middle of an upgrade, under Wine: qelboard.exe ends abruptly
(TerminateProcess, as a kill from outside ends it) when its Nth command arrives
(--end-at-command), for every STRIDE-th command of an upgrade up to the first run it serves to the
end. A new qelboard.exe starts at once, while morvaxup.exe may still hold the simulator's names.

Each run: morvaxup.exe ends within a few seconds of the simulator's end, every failed flash request
is reported as "program: res=26 'SV_ERROR_TRANSFER. Transfer failed.', ...", a failed flash phase
ends in "Verification failed." and never in success, and the new qelboard.exe serves the board to
a second morvaxup.exe (which declines the upgrade) and stops cleanly on Ctrl-C.

The simulator's end is the emulator's own, at a given command: nothing waits for a time. Reuses
the Wine runner (run_wine_scenario.py). Standard library only.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # leave no cache behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_wine_scenario as wine  # noqa: E402

ENDS_WITHIN_S = 20  # far beyond the time the library takes to notice a dead simulator
MAX_COMMANDS = 400  # an upgrade of one board takes far fewer simulator commands
TRANSFER_FAILED = "program: res=26 'SV_ERROR_TRANSFER. Transfer failed.', press 'Enter' to continue."


class Failure(Exception):
    pass


def wait_for_either(first, second):
    for _ in range(wine.RUN_TIMEOUT_S * 100):
        if first.poll() is not None or second.poll() is not None:
            return
        threading.Event().wait(0.01)
    raise Failure("neither qelboard.exe nor morvaxup.exe ended within %d s" % wine.RUN_TIMEOUT_S)


def morvaxup_command(options):
    return options.launcher + [options.morvaxup]


def run_case(e2e, options, env, workdir, command):
    """Returns (problems, whether the simulator ended)."""
    problems = []
    emulator = wine.WineEmulator(e2e, options.launcher, options.qelboard, env, workdir, 0, None,
                                 extra_args=["--end-at-command", str(command)])
    restarted = None
    morvaxup = None
    try:
        emulator.wait_ready()
        morvaxup = subprocess.Popen(morvaxup_command(options), env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        outputs = {}
        reader = threading.Thread(
            target=lambda: outputs.update(zip(("out", "err"), morvaxup.communicate(
                b"y\n" + b"\n" * 10))), daemon=True)
        reader.start()
        wait_for_either(emulator.process, morvaxup)
        # morvaxup.exe cannot end first when one of its commands goes unanswered.
        ended = emulator.process.poll() is not None
        if ended:
            emulator.stop()
            said = wine.read_text(emulator.stderr_path)
            if ("ending abruptly at command %d " % command) not in said:
                problems.append("qelboard.exe ended otherwise: %r" % said)
            restarted = wine.WineEmulator(e2e, options.launcher, options.qelboard, env, workdir, 1,
                                          None)
            restarted.wait_ready()
        reader.join(ENDS_WITHIN_S)
        if reader.is_alive():
            raise Failure("morvaxup.exe still runs %d s after the simulator ended" % ENDS_WITHIN_S)
        text = wine.unix_lines(outputs["out"])
        err = wine.unix_lines(outputs["err"])
        status = morvaxup.returncode & 0xff
        res_lines = [l for l in text.splitlines() if l.startswith("program: res=")]
        if not all(l == TRANSFER_FAILED for l in res_lines):
            problems.append("a failed request reported otherwise: %r" % res_lines)
        if not ended:
            if status != 0 or "successful" not in text or res_lines:
                problems.append("the undisturbed upgrade did not succeed (exit status %d)" % status)
        else:
            if status not in (0, 255):
                problems.append("exit status %d" % status)
            if res_lines and ("Verification failed.\n" not in text or "successful" in text):
                problems.append("failed flash requests, yet no 'Verification failed.' or success")
        if problems:
            problems.append("stdout was:\n%s\nstderr was:\n%s" % (text, err))
            return problems, ended

        if ended:
            # The new simulator serves: a second run sees the board and is declined.
            second = subprocess.run(morvaxup_command(options), env=env, input=b"n\n\n",
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    timeout=wine.RUN_TIMEOUT_S)
            text = wine.unix_lines(second.stdout)
            if "Card 0 is of type MorvaX" not in text or "Update aborted\n" not in text:
                problems.append("the restarted simulator did not serve: %r %r"
                                % (text, wine.unix_lines(second.stderr)))
            status = restarted.stop()
            restarted = None
            if status != 0:
                problems.append("the restarted qelboard.exe ended with %r after Ctrl-C" % status)
        return problems, ended
    finally:
        if morvaxup is not None and morvaxup.poll() is None:
            morvaxup.kill()
            morvaxup.wait()
        emulator.stop()
        if restarted is not None:
            restarted.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--e2e-dir", required=True, help="tests/e2e: the Linux runner")
    parser.add_argument("--launcher", action="append", required=True,
                        help="the command that runs a Windows program (repeat for each word)")
    parser.add_argument("--morvaxup", required=True)
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--stride", type=int, default=3,
                        help="end the simulator at every STRIDE-th command (default 3)")
    options = parser.parse_args()
    sys.path.insert(0, options.e2e_dir)
    import run_scenario as e2e  # noqa: E402
    import runner_support  # noqa: E402

    env = dict(os.environ)
    env.update(e2e.EMULATOR_CLOCK)
    for variable in ("LUMSTAGE", "ZENTAVID_CMD"):
        env.pop(variable, None)
    problems = []
    for command in range(1, MAX_COMMANDS + 1, options.stride):
        workdir = tempfile.mkdtemp(prefix="wine_simgone_%d_" % command)
        os.makedirs(os.path.join(workdir, "state"))
        try:
            found, ended = run_case(e2e, options, env, workdir, command)
        except (Failure, e2e.ScenarioError, subprocess.TimeoutExpired) as e:
            found, ended = [str(e)], True
        finally:
            if os.environ.get("E2E_KEEP") == "1":
                print("kept %s" % workdir)
            else:
                shutil.rmtree(workdir, ignore_errors=True)
        problems += ["ended at command %d: %s" % (command, p) for p in found]
        if ended:
            print("%s simulator ended at command %d" % ("FAILED" if found else "passed", command),
                  flush=True)
        else:
            print("%s upgrade with the simulator serving to the end" %
                  ("FAILED" if found else "passed"), flush=True)
            break
    else:
        problems.append("the simulator never served an upgrade to the end")
    return runner_support.report(problems, "simulator gone under Wine FAILED",
                                 "simulator gone under Wine passed")


if __name__ == "__main__":
    sys.exit(main())
