#!/usr/bin/env python3
"""Keeps README.md true.

  readme.py check   the README's transcript equals the golden file it names (the build stamp
                    as the end-to-end runner reads it), every code block of the README is either
                    such a transcript or commands that `run` runs, and every link between the
                    README and the pages under docs/ points at a file that exists
  readme.py run     runs every command of the README's ```sh blocks from the top of the source
                    tree, in order, each of which must end with status 0 (see run_blocks)

A README command that no longer works, or a transcript that no longer matches the program, fails
the test or the stage that runs this.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import run_scenario  # noqa: E402  (the golden files' tokens are read as the e2e runner reads them)
import runner_support  # noqa: E402

TRANSCRIPT_MARK = re.compile(r"^<!-- transcript: (\S+)")
FENCE = re.compile(r"^```(\S*)\s*$")
# Blocks of these kinds would show commands or output that nothing checks.
COMMAND_LANGUAGES = {"", "bash", "shell", "console", "shell-session", "sh-session"}

# Runs that must show more than a zero status: (command as written in the README, text the
# output must hold). Each command must be in the README.
EXPECTED_OUTPUT = [
    ("scripts/demo y", "Upgrade to firmware 2.1.13.15 successful"),
    # qelinfo's listing after the demo's upgrade: the flash areas carry the new release.
    ("scripts/demo y", re.compile(r"^ +\d+ +\d+ flash +2\.1\.13\.15 ", re.M)),
    ("scripts/demo --again n", "Currently installed firmware: 2.1.13.15_2.1.13"),
    ("build/demo/tools/qelinfo", re.compile(r"^ +\d+ +\d+ flash +2\.1\.13\.15 ", re.M)),
]

# scripts/test is what CI runs, and this runs inside it.
RUN_ELSEWHERE = re.compile(r"^scripts/test(\s|$)")
# A qelboard command serves in the background (as in a terminal of its own) while the README's
# later blocks of the same section run; it is then stopped as Ctrl-C stops it.
SERVER = re.compile(r"^\S*/qelboard(\s|$)")
COMMAND_TIMEOUT_S = 1800


class Block:
    def __init__(self, language, lines, line_number, section, mark):
        self.language = language
        self.lines = lines
        self.line_number = line_number
        self.section = section
        self.mark = mark


def read_blocks(path, root):
    """Every fenced block, with the section it is in and the transcript mark just before it.
    An indented code block is an error: it would show commands that nothing runs."""
    blocks, errors = [], []
    section, mark, inside = "", None, None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        fence = FENCE.match(line)
        if inside is not None:
            if line.startswith("```"):
                blocks.append(inside)
                inside = None
            else:
                inside.lines.append(line)
            continue
        if fence:
            inside = Block(fence.group(1), [], number, section, mark)
            mark = None
            continue
        if line.startswith("## "):
            section = line
        found = TRANSCRIPT_MARK.match(line)
        if found:
            mark = found.group(1)
        elif line.strip():
            mark = None
        after_blank = number > 1 and not lines[number - 2].strip()
        if line.startswith("    ") and line.strip() and after_blank:
            errors.append("%s:%d: an indented code block; use a ```sh block (its commands are run) "
                          "or a ```text block that is a marked transcript"
                          % (os.path.relpath(path, root), number))
    if inside is not None:
        errors.append("%s:%d: a code block that never ends"
                      % (os.path.relpath(path, root), inside.line_number))
    return blocks, errors


def commands_of(block):
    """The commands of a sh block: its lines without comments, a trailing backslash joining
    lines."""
    commands, pending = [], ""
    for raw in block.lines:
        line = raw.rstrip()
        if pending:
            line = pending + " " + line.lstrip()
            pending = ""
        if line.endswith("\\"):
            pending = line[:-1].rstrip()
            continue
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        commands.append(text)
    if pending:
        commands.append(pending.strip())
    return commands


def without_comment(command):
    return re.sub(r"\s+#.*$", "", command).strip()


def check_transcripts(blocks, root):
    errors, seen = [], 0
    for block in blocks:
        if block.language == "sh":
            continue
        if block.language in COMMAND_LANGUAGES or (block.language == "text" and block.mark is None):
            errors.append("README.md:%d: a ```%s block: commands go in ```sh blocks (they are "
                          "run), program output in ```text blocks after a '<!-- transcript: "
                          "<golden file> -->' line" % (block.line_number, block.language))
            continue
        if block.language != "text":
            continue  # code of another language (C, CMake, JSON): not commands
        seen += 1
        golden_path = os.path.join(root, block.mark)
        if not os.path.isfile(golden_path):
            errors.append("README.md:%d: the transcript names %s, which does not exist"
                          % (block.line_number, block.mark))
            continue
        golden = run_scenario.read_text(golden_path)
        shown = "\n".join(block.lines) + "\n"
        if not re.fullmatch(run_scenario.golden_pattern(golden), shown):
            errors.append("README.md:%d: the transcript differs from %s:\n%s"
                          % (block.line_number, block.mark, first_difference(golden, shown)))
    if seen == 0:
        errors.append("README.md: no transcript (a ```text block after '<!-- transcript: "
                      "<golden file>')")
    return errors


def first_difference(golden, shown):
    golden_lines, shown_lines = golden.split("\n"), shown.split("\n")
    for i in range(max(len(golden_lines), len(shown_lines))):
        want = golden_lines[i] if i < len(golden_lines) else "<end>"
        got = shown_lines[i] if i < len(shown_lines) else "<end>"
        if want != got and not re.fullmatch(run_scenario.golden_pattern(want), got):
            return "  line %d\n  golden: %r\n  README: %r" % (i + 1, want, got)
    return "  (line ends)"


LINK = re.compile(r"\]\(([^)\s]+)\)")


def check_links(root):
    """Links between our Markdown pages: the files they point at exist."""
    docs = os.path.join(root, "docs")
    pages = [os.path.join(root, "README.md")]
    if os.path.isdir(docs):
        pages += [os.path.join(docs, name) for name in sorted(os.listdir(docs))
                  if name.endswith(".md")]
    errors = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = target.split("#", 1)[0]
            full = os.path.normpath(os.path.join(os.path.dirname(page), path))
            if not os.path.exists(full):
                errors.append("%s: links to %s, which does not exist"
                              % (os.path.relpath(page, root), target))
    return errors


def check_expectations(blocks, expected):
    commands = {without_comment(c) for b in blocks if b.language == "sh" for c in commands_of(b)}
    return ["README.md: tests/docs/readme.py expects the command '%s', which the README no longer "
            "shows" % command for command, _ in expected if command not in commands]


def check(root=ROOT, expected=EXPECTED_OUTPUT):
    """0 when the README of the tree at root holds; else 1, and the faults on standard error."""
    blocks, errors = read_blocks(os.path.join(root, "README.md"), root)
    errors += check_transcripts(blocks, root)
    errors += check_links(root)
    errors += check_expectations(blocks, expected)
    runnable = [c for b in blocks if b.language == "sh" for c in commands_of(b)]
    if not runnable:
        errors.append("README.md: no ```sh block")
    for error in errors:
        print(error, file=sys.stderr)
    if not errors:
        print("README.md: %d transcript(s) equal to their golden files, %d commands for the run, "
              "links fine"
              % (sum(1 for b in blocks if b.language == "text" and b.mark), len(runnable)))
    return 1 if errors else 0


class Server(runner_support.ServedProgram):
    """A qelboard command of the README, serving in the background."""

    def __init__(self, command, env, root):
        super().__init__(["bash", "-c", "exec " + command], cwd=root, env=env,
                         stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                         start_new_session=True)
        self.command = command

    def wait_ready(self):
        return super().wait_ready(60)

    def stop(self):
        """Stops it as Ctrl-C does; its exit status."""
        status = super().stop(signal.SIGINT, 30)
        return "killed after 30 s" if status is None else status


def run(root=ROOT, expected=EXPECTED_OUTPUT):
    """Runs the README's commands in the tree at root: 0 when each ended with status 0 and showed
    what it is expected to show; else 1, and the faults on standard error."""
    blocks, errors = read_blocks(os.path.join(root, "README.md"), root)
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        return 1
    env = dict(os.environ)
    # The README's commands use the default names; here they get their own.
    env["QELOEM_NAMESPACE"] = "readme_%d" % os.getpid()
    outputs = {}
    failed = []
    servers, section = [], None

    def stop_servers():
        for server in servers:
            status = server.stop()
            if status != 0:
                failed.append("'%s' ended with %s when stopped:\n%s"
                              % (server.command, status, "\n".join(server.lines[-20:])))
        servers.clear()

    # A server is stopped however the run ends (an interrupt too): none is left behind.
    try:
        for block in blocks:
            if block.language != "sh":
                continue
            if block.section != section:
                stop_servers()
                section = block.section
            for command in commands_of(block):
                plain = without_comment(command)
                if RUN_ELSEWHERE.match(plain):
                    print("-- %s: run by CI itself" % plain, flush=True)
                    continue
                if SERVER.match(plain):
                    print("-- %s (in the background)" % plain, flush=True)
                    server = Server(plain, env, root)
                    servers.append(server)
                    if not server.wait_ready():
                        failed.append("'%s' did not report ready:\n%s"
                                      % (plain, "\n".join(server.lines[-20:])))
                        stop_servers()
                        break
                    continue
                print("-- %s" % plain, flush=True)
                started = time.monotonic()
                try:
                    done = subprocess.run(["bash", "-o", "pipefail", "-c", plain], cwd=root,
                                          env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=COMMAND_TIMEOUT_S)
                    output, status = done.stdout.decode("latin-1"), done.returncode
                except subprocess.TimeoutExpired as timeout:
                    output = (timeout.output or b"").decode("latin-1")
                    status = "a timeout of %d s" % COMMAND_TIMEOUT_S
                outputs[plain] = output
                print("   status %s after %.1f s" % (status, time.monotonic() - started),
                      flush=True)
                if status != 0:
                    failed.append("'%s' ended with %s:\n%s" % (plain, status, tail(output)))
    finally:
        stop_servers()
    for command, wanted in expected:
        output = outputs.get(command)
        if output is None:
            failed.append("'%s' did not run" % command)
            continue
        found = wanted.search(output) if hasattr(wanted, "search") else wanted in output
        if not found:
            shown = wanted.pattern if hasattr(wanted, "pattern") else wanted
            failed.append("'%s' did not show %r:\n%s" % (command, shown, tail(output)))
    for failure in failed:
        print("readme: " + failure, file=sys.stderr)
    if not failed:
        print("readme: every command of README.md ran")
    return 1 if failed else 0


def tail(text, lines=40):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["check", "run"])
    args = parser.parse_args()
    return check() if args.what == "check" else run()


if __name__ == "__main__":
    sys.exit(main())
