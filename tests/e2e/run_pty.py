#!/usr/bin/env python3
"""morvaxup on a terminal: while a slow flash area is written, the elapsed seconds show on the
current line and are erased before the dialogue goes on. The screen, once the carriage returns
have done their work, shows exactly the lines of the transcript of a piped run."""

import argparse
import os
import pty
import re
import select
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scenario  # noqa: E402

TIMEOUT_S = 120


def screen_lines(raw):
    """What a terminal shows: each line after its carriage returns overwrote it."""
    lines = []
    for line in raw.replace("\r\n", "\n").split("\n"):
        shown = ""
        for part in line.split("\r"):
            shown = part + shown[len(part):]
        lines.append(shown.rstrip(" "))
    return lines


def run(options):
    env = dict(os.environ)
    env["QELOEM_NAMESPACE"] = "pty_%d_%s" % (os.getpid(), uuid.uuid4().hex[:8])
    env.update(run_scenario.EMULATOR_CLOCK)
    with tempfile.TemporaryDirectory() as workdir:
        os.makedirs(os.path.join(workdir, "state"))
        emulator = run_scenario.Emulator(options.qelboard, env, workdir, 0, options.boards, "driver")
        emulator.wait_ready()
        try:
            pid, fd = pty.fork()
            if pid == 0:
                os.execve(options.morvaxup, ["morvaxup"], env)
            raw = b""
            answered = False
            deadline = time.monotonic() + TIMEOUT_S
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 1.0)
                if not ready:
                    continue
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                raw += chunk
                if not answered and b"to abort: " in raw:
                    os.write(fd, b"y\n")
                    answered = True
            else:
                os.kill(pid, 9)
                raise run_scenario.ScenarioError("morvaxup did not end within %d s" % TIMEOUT_S)
            _, status = os.waitpid(pid, 0)
        finally:
            emulator.stop()
    text = raw.decode("latin-1")
    problems = []
    if os.waitstatus_to_exitcode(status) != 0:
        problems.append("exit status %d" % os.waitstatus_to_exitcode(status))
    # Every area takes 2.3 s here, so each shows at least its first two seconds.
    for target in range(3, 9):
        for seconds in (1, 2):
            if "\rWriting flash area %d: %d s" % (target, seconds) not in text:
                problems.append("no sign of life for area %d at %d s" % (target, seconds))
    with open(options.golden, encoding="latin-1") as f:
        golden = f.read().split("\n")
    first = next(i for i, line in enumerate(golden) if line.startswith("Programming "))
    last = next(i for i, line in enumerate(golden) if line.startswith("Checking versions after"))
    expected = golden[first:last + 1]
    shown = screen_lines(text)
    try:
        start = shown.index(expected[0])
    except ValueError:
        start = None
    if start is None or shown[start:start + len(expected)] != expected:
        problems.append("the screen differs from the transcript:\n  expected %r\n  shown    %r" % (
            expected, shown[start:start + len(expected)] if start is not None else shown))
    if re.search(r"Writing flash area", text[text.find("Checking versions after"):]):
        problems.append("the display printed after its request ended")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--morvaxup", required=True)
    parser.add_argument("--qelboard", required=True)
    parser.add_argument("--boards", required=True)
    parser.add_argument("--golden", required=True)
    options = parser.parse_args()
    problems = run(options)
    for p in problems:
        print(p)
    print("pty: %s" % ("FAILED" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
