"""Nothing that a test started outlives it: a bed ends every process its runs started, a held
stand-in archiver gives up once nobody can let it go, and the test run fails when a process it
started is still running at its end (scripts/leftover_processes.py)."""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "beds"))

import kvbed  # noqa: E402
import marked_processes  # noqa: E402
from signal_bed import kill_if_alive, process_state  # noqa: E402

LEFTOVER_CHECK = os.path.join(HERE, "..", "..", "scripts", "leftover_processes.py")
KVFD = "/opt/korvessa/bin/kvfd"
KVFD_ARGS = "-a sha2 -2 -b 16384 -c /nonexistent.kvfd.list -M media -N arch1 -T 42"


def wait_until(test, what, probe, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if probe():
            return
        time.sleep(0.05)
    test.fail("timed out waiting for " + what)


def recorded_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


class BedEndsItsProcesses(kvbed.BedTestCase):
    """A process started by a run that left the module's process group and lost its parent, as
    a daemonising tool does: the bed's close() ends it all the same."""

    def test_close_ends_what_the_runs_started(self):
        def started_in_the_background(bed, script):
            bed.start(["-c", script], program="/bin/sh")

        def run_that_timed_out(bed, script):
            with self.assertRaises(subprocess.TimeoutExpired):
                bed.run(["-c", script + "; exec sleep 1000"], program="/bin/sh", timeout=2)

        for how in (started_in_the_background, run_that_timed_out):
            with self.subTest(how.__name__):
                bed = kvbed.Bed(kvbed.args().binary, kvbed.args().build_dir)
                self.addCleanup(bed.close)
                pid_file = os.path.join(bed.work, "escaped.pid")
                script = "setsid sh -c 'echo $$ > %s; exec sleep 1000' &" % pid_file
                how(bed, script + " exec sleep 1000")
                wait_until(self, "the escaped process", lambda: recorded_pid(pid_file))
                escaped = recorded_pid(pid_file)
                self.addCleanup(kill_if_alive, escaped)
                bed.close()
                self.assertIsNone(process_state(escaped), "the bed left a process running")
                self.assertFalse(os.path.exists(bed.tmp))


class HeldArchiverGivesUp(kvbed.BedTestCase):
    """The stand-in archiver, told to wait for a file, waits no longer than someone can write
    it: its bed must exist and the module that started it must run."""

    def setUp(self):
        super().setUp()
        self.bed.install_kvfd(wait_for="/opt/korvessa/var/kvfd/go")

    def held_archiver(self, run):
        """The pid of the archiver once it waits."""
        wait_until(self, "the archiver to wait", self.bed.kvfd_calls)
        pid = self.bed.kvfd_calls()[-1]["pid"]
        self.addCleanup(kill_if_alive, pid)
        return pid

    def test_once_its_bed_is_gone(self):
        run = self.bed.start(KVFD_ARGS.split(), program=KVFD)
        self.held_archiver(run)
        kvbed.shutil.rmtree(self.bed.path("var/kvfd"))
        r = run.wait(60)
        self.assertEqual(r.rc, 1, repr(r))
        self.assertIn("kvfd stand-in: nobody can let it go on (bed gone)", r.stderr)

    def test_once_the_module_that_started_it_ended(self):
        # the module starts the archiver itself, or through a shell that outlives the module
        rows = [("its parent", "%s %s & wait" % (KVFD, KVFD_ARGS)),
                ("the parent of its shell", "/bin/sh -c '%s %s; true' & wait" % (KVFD, KVFD_ARGS))]
        for starter, script in rows:
            with self.subTest(starter):
                if os.path.exists(self.bed.path("var/kvfd/calls.jsonl")):
                    os.remove(self.bed.path("var/kvfd/calls.jsonl"))
                module = self.bed.start(["-c", script], program="/bin/sh")
                archiver = self.held_archiver(module)
                os.kill(module.pid, signal.SIGKILL)  # the module alone, as a crash ends it
                module.wait(60)
                wait_until(self, "the archiver to give up",
                           lambda: process_state(archiver) is None)


class LeftoverCheck(kvbed.BedTestCase):
    """The check that scripts/test runs after each ctest pass."""

    def check(self, mark):
        return subprocess.run([sys.executable, LEFTOVER_CHECK, mark], capture_output=True,
                              text=True, timeout=120)

    def test_a_marked_process_still_running_fails_the_run_and_is_ended(self):
        mark = marked_processes.new_mark()
        env = dict(os.environ, **{marked_processes.RUN_MARK: mark})
        sleeper = subprocess.Popen(["sleep", "1000"], env=env, start_new_session=True)
        self.addCleanup(sleeper.wait)
        self.addCleanup(kill_if_alive, sleeper.pid)
        r = self.check(mark)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("left running by the test run: pid %d: sleep 1000\n" % sleeper.pid,
                      r.stderr)
        self.assertEqual(sleeper.wait(60), -signal.SIGKILL)
        # nothing marked is left: the check itself carries the mark, and is no leak
        r = subprocess.run([sys.executable, LEFTOVER_CHECK], env=env, capture_output=True,
                           text=True, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, ""), r)


if __name__ == "__main__":
    kvbed.main()
