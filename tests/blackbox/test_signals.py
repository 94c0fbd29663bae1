"""Pause, continue and shutdown signals sent to the real module process while it drives the
stand-in archiver or sits in one of its hooks."""

import os
import signal
import sys
import tarfile
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from scripted_bed import AFTER, BEFORE, EXISTS, LOAD, PREPARE, RELEASE  # noqa: E402
from signal_bed import (  # noqa: E402
    GO, GRACE, PROMPT, SignalBed, kill_if_alive, parent_of, process_state, report_delays,
    shut_down_timed)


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
        # the hook takes its time (servicing no signals), so the pause is taken before it ends
        # however late the signal is handled on a loaded machine
        run = self.start(self.backup_args(), KVTEST_SLEEP_load_module_config="3")
        self.wait_for_hook(LOAD)
        run.signal(signal.SIGTSTP)
        self.wait_log("Module pid: %d put on pause" % run.pid)
        # the hook's sleep ends meanwhile: the next step must not start
        time.sleep(5)
        self.assertEqual(self.hook_calls(), [LOAD], "no step runs while paused")
        run.signal(signal.SIGCONT)
        r = run.wait(60)
        self.assertRun(r, 0)
        self.assertNotIn("sent signal", r.stdout)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])

    def test_sigterm_during_backup_ends_every_descendant(self):
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + GO, grandchild=True)
        run, kvfd = self.start_backup_with_archiver()
        grandchild = self.wait_grandchild()
        # it has only just been started: it sleeps once its program runs
        self.wait_state(grandchild, "S")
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

    def test_a_stopped_or_failed_backup_leaves_no_snapshot_directory_or_lock_file(self):
        snap_dir = os.path.join(self.tmp, "arch1.snap_dir")
        locks = self.bed.path("var/korvessa-modules")
        run, _ = self.start_backup_with_archiver()
        self.assertTrue(os.path.isdir(snap_dir))
        self.assertTrue(os.listdir(locks), "the lock file while the backup runs")
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertFalse(os.path.exists(snap_dir), repr(r))
        self.assertEqual(os.listdir(locks), [], repr(r))
        self.assertTrue(r.log_has("Info", "Remove obsolete snapshot directory: " + snap_dir))
        for fail, control in ((["prepare_resource_before_backup"], {}), ([], {"exit": 2}),
                              (["release_resource_after_backup"], {})):
            self.bed.kvfd_control(**control)
            r = self.run_module(self.backup_args(), fail=fail)
            self.assertRun(r, 6)
            self.assertFalse(os.path.exists(snap_dir), "%s %s: %r" % (fail, control, r))
        # a snapshot directory that the backup did not make stays
        os.makedirs(snap_dir)
        self.assertRun(self.run_module(self.backup_args(), fail=["prepare_resource_before_backup"]),
                       6)
        self.assertTrue(os.path.isdir(snap_dir))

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


class ShutdownInEachPhase(SignalBed):
    """SIGTERM sent while the module is in each phase of its operations: the module ends with 17
    within PROMPT seconds and no step after the signal's phase starts (the release of a backup
    is the shutdown's own clean-up)."""

    delays = []

    @classmethod
    def tearDownClass(cls):
        report_delays("Shutdown in each phase of the framework's sequences", cls.delays)

    def measure(self, phase, run, hooks, graces=0):
        r, delay = shut_down_timed(run)
        self.delays.append((phase, delay))
        self.assertTerminated(r)
        self.assertLess(delay, PROMPT + graces * GRACE, phase)
        if hooks is not None:
            self.assertEqual(self.hook_calls(), hooks, phase)
        return r

    def test_waits_inside_hooks(self):
        self.bed.write(GO, "")
        cases = [
            # (phase, args, scripted environment, hook to wait for, hooks called in the end,
            #  graces of the descendants ended)
            ("configuration (a polling wait)", self.backup_args(),
             {"KVTEST_WAIT_load_module_config": "60"}, LOAD, [LOAD, RELEASE], 0),
            ("existence test (a polling wait)", self.backup_args(),
             {"KVTEST_WAIT_resource_exists": "60"}, EXISTS, [LOAD, EXISTS, RELEASE], 0),
            ("preparation (a tool runs)", self.backup_args(),
             {"KVTEST_RUN_prepare_resource_before_backup": "sleep 60"}, PREPARE,
             [LOAD, EXISTS, PREPARE, RELEASE], 1),
            ("release (a polling wait)", self.backup_args(),
             {"KVTEST_WAIT_release_resource_after_backup": "60"}, RELEASE,
             [LOAD, EXISTS, PREPARE, RELEASE], 0),
            ("listing (a polling wait)", ["-l"],
             {"KVTEST_WAIT_list_all_resources": "60"}, "list_all_resources",
             [LOAD, "list_all_resources"], 0),
        ]
        for phase, args, env, hook, hooks, graces in cases:
            with self.subTest(phase):
                run = self.start(args, **env)
                try:
                    self.wait_for_hook(hook)
                    time.sleep(0.3)
                    self.measure(phase, run, hooks, graces)
                finally:
                    run.kill()

    def test_a_hook_that_does_not_service_signals_is_waited_for(self):
        # the clean-up never runs beside the operation: it waits (and says so) until the main
        # flow stops at its next service point, and the next step never starts
        self.bed.write(GO, "")
        run = self.start(self.backup_args(), KVTEST_SLEEP_resource_exists="7")
        self.wait_for_hook(EXISTS)
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, RELEASE])
        self.assertTrue(r.log_has("Warning", "Shutdown waits for the main flow of module pid: "
                                  "%d to stop" % run.pid), repr(r))

    def test_archiver_runs_and_pause(self):
        run, _ = self.start_backup_with_archiver()
        self.measure("backup archiver run", run, [LOAD, EXISTS, PREPARE, RELEASE], graces=1)
        run, kvfd = self.start_backup_with_archiver()
        run.signal(signal.SIGTSTP)
        self.wait_state(kvfd, "T")
        self.measure("paused with a stopped archiver", run, [LOAD, EXISTS, PREPARE, RELEASE],
                     graces=2)
        self.assertIsNone(process_state(kvfd))

    def test_restore_phases(self):
        self.bed.kvfd_control()
        snap = self.backup()
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + GO)
        run = self.start(self.restore_args("arch1", "-M", snap))
        run.wait_for_stdout("KVFD PID: ")
        self.measure("restore archiver run", run, [LOAD, BEFORE], graces=1)
        self.bed.kvfd_control()
        snap = self.backup("arch2")
        run = self.start(self.restore_args("arch2", "-M", snap, "-e", "last:true"),
                         KVTEST_WAIT_deployment="60")
        self.wait_for_hook("deployment(0)")
        time.sleep(0.3)
        self.measure("deployment (a polling wait)", run,
                     [LOAD, BEFORE, AFTER, "after_restore_last_file", "deployment(0)"])


def make_snapshot(path):
    """A reference snapshot as a backup leaves it: a gzip'd tar that holds a meta file."""
    meta = path[:-len(".snap")] + ".meta"
    with open(meta, "w") as f:
        f.write("meta of the previous backup")
    with tarfile.open(path, "w:gz") as tar:
        tar.add(meta, arcname=os.path.basename(meta))
    os.remove(meta)
    with open(path, "rb") as f:
        return f.read()


class PlatformSignals(kvbed.PlatformTestCase):
    """The real module while it waits for the platform's answers."""

    delays = []

    @classmethod
    def tearDownClass(cls):
        report_delays("Shutdown while the module waits for the platform", cls.delays)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # a time-out long enough for every slow answer below
        self.bed.write_module_config(self.url, timeout=60)
        self.bed.write_task_secret("42")  # as the backup client leaves it for the task
        self.tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(self.tmp)
        self.old = os.path.join(self.tmp, "old.snap")
        self.old_content = make_snapshot(self.old)
        self.running = None
        self.addCleanup(self.end_run)

    def end_run(self):
        if self.running is not None:
            self.running.kill()

    def start(self, args):
        self.running = self.bed.start(args)
        return self.running

    def incremental_backup(self):
        return self.start(["-2", "-b", "101", "-d", self.tmp, "-n", "arch", "-m", "media",
                           "-T", "42", "-s", self.old])

    def wait_request(self, path, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.platform.requests_to(path):
                return
            time.sleep(0.02)
        self.fail("no request to %s: %r" % (path, [q["path"] for q in self.platform.log]))

    def wait_log(self, text, timeout=120):
        deadline = time.time() + timeout
        while text not in self.running.log_so_far():
            if time.time() > deadline:
                self.fail("no log line with %r" % text)
            time.sleep(0.05)

    def measure(self, phase, run):
        r, delay = shut_down_timed(run)
        self.delays.append((phase, delay))
        self.assertRun(r, 17)
        self.assertTrue(r.log_has("Info", "Module was terminated. PID: %d" % run.pid), repr(r))
        self.assertLess(delay, PROMPT, phase)
        return r

    def assertOldSnapshotUntouched(self):
        with open(self.old, "rb") as f:
            self.assertEqual(f.read(), self.old_content)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "old.snap_dir")))

    def test_listing_against_a_slow_platform(self):
        self.platform.add_rule("/vm/v3/version", status=None, delay=8)
        run = self.start(["-l"])
        self.wait_request("/vm/v3/version")
        time.sleep(1)
        self.measure("listing: version request answered after 8 s", run)

    def test_sigterm_during_the_existence_test_keeps_the_reference_snapshot(self):
        self.platform.add_rule("/vm/v3/host/101/metadata", status=None, delay=8)
        run = self.incremental_backup()
        self.wait_request("/vm/v3/host/101/metadata")
        time.sleep(1)
        self.measure("backup: existence test answered after 8 s", run)
        self.assertOldSnapshotUntouched()

    def test_pause_during_the_existence_test_holds_before_the_unpack(self):
        self.platform.add_rule("/vm/v3/host/101/metadata", status=None, delay=5)
        run = self.incremental_backup()
        self.wait_request("/vm/v3/host/101/metadata")
        run.signal(signal.SIGTSTP)
        self.wait_log("Module pid: %d put on pause" % run.pid)
        # the answer comes in while the module is paused: nothing further may start
        time.sleep(7)
        self.assertIsNone(run.proc.poll())
        self.assertOldSnapshotUntouched()
        r = self.measure("backup: paused after the existence test", run)
        self.assertTrue(r.log_has("Info", "Module pid: %d put on pause" % run.pid), repr(r))
        self.assertOldSnapshotUntouched()

    def test_waits_for_the_platform(self):
        cases = [
            # (phase, slow path, rule, module settings, args)
            ("login answered after 30 s", "/auth/v4/public/token",
             {"status": None, "delay": 30}, {}, ["-t"]),
            ("wait before a resend after HTTP 503", "/vm/v3/version",
             {"status": 503, "times": None},
             {"api_request_attempts_number": 3, "api_request_attempts_timeout": 30}, ["-t"]),
        ]
        for phase, path, rule, settings, args in cases:
            with self.subTest(phase):
                self.platform.clear_rules()
                self.platform.clear_log()
                self.bed.write_module_config(self.url, timeout=60, **settings)
                self.platform.add_rule(path, **rule)
                run = self.start(args)
                self.wait_request(path)
                time.sleep(1)
                self.measure(phase, run)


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

    def test_sigterm_leaves_no_lock_file(self):
        run = self.start(self.restore_args("arch1", "-M", self.snap))
        run.wait_for_stdout("KVFD PID: ")
        locks = self.bed.path("var/korvessa-modules")
        self.assertTrue(os.listdir(locks), "the lock file while the restore runs")
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertTerminated(r)
        self.assertEqual(os.listdir(locks), [], repr(r))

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
