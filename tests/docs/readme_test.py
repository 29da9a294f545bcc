#!/usr/bin/env python3
"""Tests of readme.py on small trees of its own: what it must accept and what it must refuse."""

import contextlib
import io
import os
import re
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme  # noqa: E402

GOLDEN = "Banner {{BUILD_STAMP}} here\nline two\n\nlast line\n"
TRANSCRIPT = "Banner Mar  6 2012 13:30:19 here\nline two\n\nlast line\n"

GOOD_README = """# Title

```sh
echo hello            # says hello
```

<!-- transcript: golden/x.stdout (kept equal) -->
```text
{transcript}```

See [the page](docs/page.md) and [a part of it](docs/page.md#part), [the web](https://example.org).

```c
int main(void) {{ return 0; }}
```
"""

# A stand-in for qelboard: ready at once, writes a file the next block reads, ends with the
# given status when interrupted.
FAKE_SERVER = """#!/usr/bin/env bash
trap 'exit {status}' INT
echo served >served.txt
echo "qelboard: ready"
while :; do sleep 0.05; done
"""


class Tree:
    """A temporary source tree: README.md, golden/x.stdout, docs/page.md."""

    def __init__(self, readme_text, golden=GOLDEN, server_status=0):
        self.root = tempfile.mkdtemp(prefix="readme_test_")
        self.write("README.md", readme_text)
        self.write("golden/x.stdout", golden)
        self.write("docs/page.md", "# Page\n\n## Part\n\nBack to [the README](../README.md).\n")
        self.write("qelboard", FAKE_SERVER.format(status=server_status))
        path = os.path.join(self.root, "qelboard")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def write(self, name, text):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def remove(self):
        shutil.rmtree(self.root)


def good_readme():
    return GOOD_README.format(transcript=TRANSCRIPT)


def outcome(function, tree, expected=()):
    """(status, what it wrote on standard error, on standard output)."""
    err, out = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
        status = function(tree.root, list(expected))
    return status, err.getvalue(), out.getvalue()


class CheckTest(unittest.TestCase):
    def check(self, readme_text, golden=GOLDEN, expected=(), extra=None):
        tree = Tree(readme_text, golden)
        try:
            if extra:
                extra(tree)
            return outcome(readme.check, tree, expected)
        finally:
            tree.remove()

    def test_a_faithful_readme_passes(self):
        status, err, out = self.check(good_readme(), expected=[("echo hello", "hello")])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("1 transcript(s)", out)

    def test_faults_are_found(self):
        good = good_readme()
        cases = [
            # (what, README text, golden text, the message that must appear)
            ("a changed line", good.replace("line two", "line 2"), GOLDEN,
             "differs from golden/x.stdout"),
            ("a lost last line", good.replace("last line\n", ""), GOLDEN, "differs"),
            ("a line too many", good.replace("last line\n", "last line\nmore\n"), GOLDEN,
             "differs"),
            ("a lost blank line", good.replace("line two\n\n", "line two\n"), GOLDEN, "differs"),
            ("a stamp that is no build stamp", good.replace("Mar  6 2012 13:30:19", "today"),
             GOLDEN, "differs"),
            ("the golden file moved on", good, GOLDEN.replace("two", "three"), "differs"),
            ("a transcript of a file that is gone",
             good.replace("golden/x.stdout", "golden/gone.stdout"), GOLDEN, "does not exist"),
            ("no transcript at all",
             good.replace("<!-- transcript: golden/x.stdout (kept equal) -->\n", ""), GOLDEN,
             "a ```text block"),
            ("a broken link", good.replace("docs/page.md)", "docs/gone.md)"), GOLDEN,
             "links to docs/gone.md"),
            ("an indented code block", good + "\nRun this:\n\n    rm -rf build\n", GOLDEN,
             "an indented code block"),
            ("commands in a bash block", good.replace("```sh", "```bash"), GOLDEN,
             "a ```bash block"),
            ("commands in a block without a language", good.replace("```sh", "```"), GOLDEN,
             "a ``` block"),
            ("a block that never ends", good + "\n```sh\necho open\n", GOLDEN, "never ends"),
            ("no commands", good.replace("```sh\necho hello            # says hello\n```\n", ""),
             GOLDEN, "no ```sh block"),
        ]
        for what, readme_text, golden, message in cases:
            with self.subTest(what):
                status, err, _ = self.check(readme_text, golden)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)

    def test_a_broken_link_in_a_docs_page_is_found(self):
        status, err, _ = self.check(
            good_readme(), extra=lambda tree: tree.write("docs/other.md", "[x](missing.md)\n"))
        self.assertEqual(status, 1)
        self.assertIn("docs/other.md: links to missing.md", err)

    def test_an_expected_command_must_stay_in_the_readme(self):
        status, err, _ = self.check(good_readme(), expected=[("echo goodbye", "goodbye")])
        self.assertEqual(status, 1)
        self.assertIn("expects the command 'echo goodbye'", err)


class RunTest(unittest.TestCase):
    def run_readme(self, commands, expected=(), server_status=0, sections=None):
        text = sections if sections is not None else "```sh\n%s\n```\n" % "\n".join(commands)
        tree = Tree(text, server_status=server_status)
        try:
            return outcome(readme.run, tree, expected)
        finally:
            tree.remove()

    def test_every_command_runs_in_order(self):
        status, err, out = self.run_readme(
            ["echo one > order.txt", "echo two >> order.txt",
             "test \"$(cat order.txt)\" = \"$(printf 'one\\ntwo')\"  # both, in order"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("every command of README.md ran", out)

    def test_a_failing_command_fails_the_run(self):
        cases = [
            ("a status other than 0", ["true", "exit 3", "true"], "ended with 3"),
            ("a failure inside a pipe", ["false | cat"], "ended with 1"),
            ("a program that is gone", ["./no-such-program --help"], "ended with 127"),
        ]
        for what, commands, message in cases:
            with self.subTest(what):
                status, err, _ = self.run_readme(commands)
                self.assertEqual(status, 1)
                self.assertIn(message, err)

    def test_the_output_must_show_what_is_expected(self):
        self.assertEqual(self.run_readme(["echo hello"], [("echo hello", "hello")])[0], 0)
        self.assertEqual(
            self.run_readme(["echo hello"], [("echo hello", re.compile("^h.llo$", re.M))])[0], 0)
        status, err, _ = self.run_readme(["echo hello"], [("echo hello", "goodbye")])
        self.assertEqual(status, 1)
        self.assertIn("did not show 'goodbye'", err)

    def test_scripts_test_is_left_to_ci(self):
        # The tree has no scripts/test: running it would fail.
        status, err, out = self.run_readme(["scripts/test    # every test", "true"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("scripts/test: run by CI itself", out)

    def test_a_server_serves_the_later_blocks_of_its_section(self):
        sections = ("## One\n\n```sh\n./qelboard --state x\n```\n\n"
                    "and beside it:\n\n```sh\ngrep -qx served served.txt\n```\n")
        status, err, out = self.run_readme(None, sections=sections)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("in the background", out)

    def test_a_server_that_does_not_stop_cleanly_fails_the_run(self):
        sections = "## One\n\n```sh\n./qelboard\ntrue\n```\n"
        status, err, _ = self.run_readme(None, server_status=1, sections=sections)
        self.assertEqual(status, 1)
        self.assertIn("'./qelboard' ended with 1 when stopped", err)

    def test_a_server_that_never_gets_ready_fails_the_run(self):
        sections = "## One\n\n```sh\n./tools/qelboard\ntrue\n```\n"
        status, err, _ = self.run_readme(None, sections=sections)
        self.assertEqual(status, 1)
        self.assertIn("did not report ready", err)


if __name__ == "__main__":
    unittest.main()
