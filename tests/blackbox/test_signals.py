"""Pause, continue and shutdown signals sent to the real module process while it drives the
stand-in archiver or sits in one of its hooks."""

import os
import re
import signal
import time

import kvbed
from test_sequences import (AFTER, BEFORE, EXISTS, LOAD, PREPARE, RELEASE, ScriptedBed)

GO = "var/kvfd/go"  # the stand-in archiver waits for this file (inside the bed's /opt/korvessa)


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


def kill_if_alive(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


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

    def wait_state(self, pid, wanted, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if process_state(pid) == wanted:
                return
            time.sleep(0.05)
        self.fail("process %d is in state %r, not %r" % (pid, process_state(pid), wanted))

    def log_lines(self, text):
        return [i for i, line in enumerate(kvbed.Result(0, "", "", self.bed.root).log.splitlines())
                if text in line]

    def wait_log(self, text, timeout=10):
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


class BackupSignals(SignalBed):
    def test_pause_and_continue_reach_the_archiver_in_order(self):
        run, kvfd = self.start_backup_with_archiver()
        run.signal(signal.SIGTSTP)
        self.wait_state(kvfd, "T")
        self.wait_log("Module pid: %d put on pause" % run.pid)
        # released while stopped, the archiver stays stopped and the module waits
        self.bed.write(GO, "")
        time.sleep(1.5)
        self.assertEqual(process_state(kvfd), "T")
        self.assertIsNone(run.proc.poll())
        run.signal(signal.SIGCONT)
        r = run.wait(60)
        self.assertRun(r, 0)
        self.assertIn("sent signal 20 to the process: %d\n" % kvfd, r.stdout)
        self.assertIn("sent signal 18 to the process: %d\n" % kvfd, r.stdout)
        self.assertLess(r.stdout.index("sent signal 20"), r.stdout.index("sent signal 18"))
        self.assertIn(self.result_lines(), r.stdout)
        pause = self.log_lines("put on pause")
        resume = self.log_lines("Module pid: %d continue working" % run.pid)
        self.assertTrue(pause and resume and pause[0] < resume[0], r.log)

    def test_pause_without_archiver_holds_the_main_flow(self):
        self.bed.write(GO, "")
        run = self.start(self.backup_args(), KVTEST_SLEEP_load_module_config="0.5")
        self.wait_for_hook(LOAD)
        run.signal(signal.SIGTSTP)
        time.sleep(2)
        self.assertEqual(self.hook_calls(), [LOAD], "no step runs while paused")
        run.signal(signal.SIGCONT)
        r = run.wait(60)
        self.assertRun(r, 0)
        self.assertNotIn("sent signal", r.stdout)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])

    def test_sigterm_during_backup_ends_every_descendant(self):
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + GO, grandchild=True)
        run, kvfd = self.start_backup_with_archiver()
        grandchild = self.bed.kvfd_calls()[-1]["grandchild"]
        self.assertEqual(process_state(grandchild), "S")
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertIsNone(process_state(kvfd))
        self.assertIsNone(process_state(grandchild))
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
        self.assertNotIn("MAIN ARCHIVE FILENAME", r.stdout)
        # the system freed the lock with the process
        self.bed.kvfd_control()
        self.assertRun(self.run_module(self.backup_args("again")), 0)

    def test_sigterm_during_release_does_not_release_twice(self):
        self.bed.write(GO, "")
        run = self.start(self.backup_args(), KVTEST_SLEEP_release_resource_after_backup="1.5")
        self.wait_for_hook(RELEASE)
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])

    def test_sigterm_ends_a_tool_that_a_hook_waits_for(self):
        run = self.start(self.backup_args(), KVTEST_RUN_prepare_resource_before_backup="sleep 60")
        self.wait_for_hook(PREPARE)
        started = time.time()
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertLess(time.time() - started, 20)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
        self.assertEqual(self.bed.kvfd_calls(), [], "the archiver never started")

    def test_sigterm_whose_hook_then_fails_still_releases(self):
        # the sequence ends at once with the failed hook; the shutdown must still find the
        # whole module, not one that main is already destroying
        for hook, logged in (("prepare_resource_before_backup", PREPARE),
                             ("load_module_config", LOAD)):
            with self.subTest(hook):
                run = self.start(self.backup_args(), fail=[hook],
                                 **{"KVTEST_RUN_" + hook: "sleep 60"})
                try:
                    self.wait_for_hook(logged)
                    time.sleep(0.3)
                    run.signal(signal.SIGTERM)
                    r = run.wait(60)
                finally:
                    run.kill()
                self.assertTerminated(r)
                self.assertNotIn("pure virtual", r.stderr)
                self.assertEqual(self.hook_calls().count(RELEASE), 1, self.hook_calls())

    def test_sigint_while_paused(self):
        run, kvfd = self.start_backup_with_archiver()
        run.signal(signal.SIGTSTP)
        self.wait_state(kvfd, "T")
        run.signal(signal.SIGINT)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertIsNone(process_state(kvfd))
        self.assertEqual(self.hook_calls().count(RELEASE), 1)

    def test_sigsegv_from_another_process_ends_like_sigterm(self):
        run, kvfd = self.start_backup_with_archiver()
        run.signal(signal.SIGSEGV)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertIsNone(process_state(kvfd))
        self.assertEqual(self.hook_calls().count(RELEASE), 1)

    def test_a_fault_ends_with_17_after_the_release(self):
        self.bed.write(GO, "")
        r = self.run_module(self.backup_args(), KVTEST_FAULT_prepare_resource_before_backup="1")
        self.assertRun(r, 17)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
        self.assertIn("Module was terminated. PID: ", r.log)

    def test_sigterm_during_listing(self):
        run = self.start(["-l"], KVTEST_SLEEP_list_all_resources="1")
        self.wait_for_hook("list_all_resources")
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertEqual(self.hook_calls(), [LOAD, "list_all_resources"])

    def test_sighup_keeps_its_default(self):
        run, kvfd = self.start_backup_with_archiver()
        shell = parent_of(kvfd)
        run.signal(signal.SIGHUP)
        run.proc.wait(timeout=60)
        # the default disposition ends the module alone: its archiver is left to the test, and
        # it holds the module's output pipes open until it is ended
        self.assertIn(process_state(kvfd), ("S", "R"))
        for pid in (kvfd, shell):
            kill_if_alive(pid)
        r = run.wait(60)
        self.assertEqual(r.rc, -signal.SIGHUP)


class RestoreSignals(SignalBed):
    def setUp(self):
        super().setUp()
        self.bed.kvfd_control()
        self.snap = self.backup()
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + GO)
        # another record's restore in the same -d directory
        self.other = os.path.join(self.tmp, "other.rest")
        os.makedirs(self.other)
        with open(os.path.join(self.other, "disk.img"), "w") as f:
            f.write("other")

    def assertOthersIntact(self):
        self.assertTrue(os.path.isfile(os.path.join(self.other, "disk.img")))
        self.assertTrue(os.path.isfile(self.disk))

    def test_sigterm_removes_only_this_restore_directory(self):
        run = self.start(self.restore_args("arch1", "-M", self.snap))
        run.wait_for_stdout("KVFD PID: ")
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "arch1.rest")))
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "arch1.rest")))
        self.assertOthersIntact()
        self.assertTrue(r.log_has("Info", "Remove temporary operation directory: " +
                                  os.path.join(self.tmp, "arch1.rest")), repr(r))
        self.assertEqual(self.hook_calls(), [LOAD, BEFORE])

    def test_sigterm_before_the_restore_directory_is_defined_removes_nothing(self):
        run = self.start(self.restore_args("arch1", "-M", self.snap),
                         KVTEST_SLEEP_load_module_config="1")
        self.wait_for_hook(LOAD)
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertOthersIntact()
        self.assertTrue(os.path.isfile(self.snap))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "arch1.rest")))
        self.assertNotIn("Remove temporary operation directory", r.log)
        self.assertEqual(self.hook_calls(), [LOAD])

    def test_sigterm_during_replica_application_removes_the_reference_directory(self):
        run = self.start(["-R", "arch1", "-d", self.tmp, "-m", "m", "-T", "4", "-M", self.snap])
        run.wait_for_stdout("KVFD PID: ")
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "arch1.snap_dir")))
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "arch1.snap_dir")))
        self.assertOthersIntact()
        self.assertEqual(self.hook_calls(), [LOAD, BEFORE])


if __name__ == "__main__":
    kvbed.main()
