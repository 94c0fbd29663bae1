"""The bed of the signal suites: a module run that can be paused, continued and shut down at a
chosen moment, with the process-state helpers and the time a shutdown is allowed."""

import os
import signal
import sys
import time

import kvbed
from scripted_bed import ScriptedBed

GO = "var/kvfd/go"  # the stand-in archiver waits for this file (inside the bed's /opt/korvessa)

# A shutdown ends the module within about a second wherever it is; the margin is wide for a
# loaded machine. Ending the descendants adds their grace: a process that has not ended right
# after its SIGTERM gets a second before SIGKILL, so an archiver run adds up to a second, and a
# stopped archiver (which cannot act on SIGTERM) and its shell add two.
PROMPT = 3.0
GRACE = 1.0


def process_state(pid):
    """The state letter of a process, or None when it is gone (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None
    return None if state in ("Z", "X") else state


def parent_of(pid):
    """The parent's pid, or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def wait_state(test, pid, wanted, timeout=120):
    """Waits until the process is in state wanted; fails test otherwise."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process_state(pid) == wanted:
            return
        time.sleep(0.05)
    test.fail("process %d is in state %r, not %r" % (pid, process_state(pid), wanted))


def kill_if_alive(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def shut_down_timed(run, sig=signal.SIGTERM):
    """Sends sig and waits for the run to end; returns (result, seconds from signal to exit)."""
    started = time.monotonic()
    run.signal(sig)
    run.proc.wait(timeout=60)
    delay = time.monotonic() - started
    return run.wait(60), delay


def report_delays(title, delays):
    """The measured figures, for the report of the run (ctest --output-on-failure, -V)."""
    sys.stderr.write("\n%s (signal to exit, seconds):\n" % title)
    for phase, delay in delays:
        sys.stderr.write("  %-40s %.2f\n" % (phase, delay))


class SignalBed(ScriptedBed):
    """Helpers: the stand-in archiver waits for GO; the run started is ended at clean-up."""

    def setUp(self):
        super().setUp()
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + GO)
        self.addCleanup(self.release_archiver)
        self.running = None

    def release_archiver(self):
        self.bed.write(GO, "")
        if self.running is not None:
            self.running.kill()

    def start(self, args, fail=(), **extra):
        self.running = self.start_module(args, fail, **extra)
        return self.running

    def start_backup_with_archiver(self, **extra):
        """A backup whose archiver has reported its pid and waits; returns (run, kvfd pid)."""
        run = self.start(self.backup_args(), **extra)
        line = run.wait_for_stdout("KVFD PID: ")
        kvfd = int(line.split(":")[1])
        # should the test fail, the archiver and its shell must not outlive it
        shell = parent_of(kvfd)
        for pid in (kvfd, shell):
            if pid:
                self.addCleanup(kill_if_alive, pid)
        return run, kvfd

    def wait_grandchild(self, timeout=120):
        """The pid of the stand-in archiver's grandchild, once the archiver has recorded it (after
        its pid line); the test's clean-up ends it whatever the test found."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            calls = self.bed.kvfd_calls()
            if calls and "grandchild" in calls[-1]:
                pid = calls[-1]["grandchild"]
                self.addCleanup(kill_if_alive, pid)
                return pid
            time.sleep(0.05)
        self.fail("the archiver recorded no grandchild: %r" % self.bed.kvfd_calls())

    def wait_state(self, pid, wanted, timeout=120):
        wait_state(self, pid, wanted, timeout)

    def log_lines(self, text):
        """Indexes of the lines of the running module's log holding text (its own lines only)."""
        return [i for i, line in enumerate(self.running.log_so_far().splitlines())
                if text in line]

    def wait_log(self, text, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log_lines(text):
                return
            time.sleep(0.05)
        self.fail("no log line with %r" % text)

    def assertTerminated(self, r):
        self.assertRun(r, 17)
        self.assertTrue(r.log_has("Info", "Module was terminated. PID: %d" % self.running.pid),
                        repr(r))
