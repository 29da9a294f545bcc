"""What the end-to-end runners share (tests/e2e, tests/windows, tests/faults, tests/docs).

- LineWatcher: a program's output read line by line on a thread of its own; the runner waits for
  a line without ever blocking on the pipe itself.
- ServedProgram: a server program (qelboard) started with its output watched, waited for until
  it prints its ready line, and stopped with a signal and a bounded wait.
- stop_process: the signal, the bounded wait and the kill that end every process the runners
  start in the background.
- remove_unless_kept and report: a runner's temporary folder and its closing lines.

Standard library only.
"""

import os
import shutil
import subprocess
import threading

READY_LINE = "qelboard: ready"


class LineWatcher:
    """Reads a pipe to its end, line by line (latin-1, line ends kept), on a thread of its own."""

    def __init__(self, pipe):
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self.changed:
                self.lines.append(raw.decode("latin-1"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def stripped(self):
        """The lines so far without their line ends (LF or CR LF)."""
        with self.changed:
            return [line.rstrip("\r\n") for line in self.lines]

    def wait_until(self, found, timeout):
        """Waits until found(lines) holds or the output ends, at most `timeout` seconds; whether
        found(lines) holds then."""
        with self.changed:
            self.changed.wait_for(lambda: self.ended or found(self.lines), timeout)
            return found(self.lines)

    def wait_for(self, prefix, timeout, error):
        """Waits for a line that begins with `prefix`; raises `error` with what was read when the
        output ends first or `timeout` seconds pass."""
        with self.changed:
            if not self.changed.wait_for(
                    lambda: self.ended or any(l.startswith(prefix) for l in self.lines), timeout):
                raise error("no line %r within %d s; output so far: %r"
                            % (prefix, timeout, "".join(self.lines)))
            if not any(l.startswith(prefix) for l in self.lines):
                raise error("output ended without a line %r: %r" % (prefix, "".join(self.lines)))

    def text(self, timeout):
        """All of the output, once it has ended (or after `timeout` seconds, what came so far)."""
        self.thread.join(timeout)
        with self.changed:
            return "".join(self.lines)


def stop_process(process, signo, timeout):
    """Sends `signo` to a process that still runs and waits at most `timeout` seconds for its
    end; one that outlives that is killed. Its exit status, or None when it had to be killed."""
    if process.poll() is None:
        process.send_signal(signo)
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


class ServedProgram:
    """A server program started in the background with its standard output watched.

    `command` and `popen` go to subprocess.Popen (standard output is a pipe); the program is
    ready once it prints `ready_line` as a line of its own."""

    def __init__(self, command, ready_line=READY_LINE, **popen):
        self.command = command
        self.ready_line = ready_line
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, **popen)
        self.output = LineWatcher(self.process.stdout)

    @property
    def lines(self):
        """What it printed so far, a line each, without line ends."""
        return self.output.stripped()

    def wait_ready(self, timeout):
        """Whether it printed its ready line within `timeout` seconds (False once its output
        ended without it)."""
        return self.output.wait_until(
            lambda lines: any(l.rstrip("\r\n") == self.ready_line for l in lines), timeout)

    def stop(self, signo, timeout):
        """stop_process, then the end of its output; its exit status (None: killed)."""
        status = stop_process(self.process, signo, timeout)
        self.output.thread.join(timeout)
        self.process.stdout.close()
        return status


def remove_unless_kept(folder, variable):
    """Removes a runner's temporary folder, unless the environment variable `variable` is "1":
    then the folder stays for a look afterwards, and the runner says where it is."""
    if os.environ.get(variable) == "1":
        print("kept %s" % folder)
    else:
        shutil.rmtree(folder, ignore_errors=True)


def report(problems, failed_line, passed_line):
    """A runner's closing lines: `failed_line` and every problem, or `passed_line`; the exit
    status to go with them."""
    if problems:
        print(failed_line)
        for p in problems:
            print(p)
        return 1
    print(passed_line)
    return 0
