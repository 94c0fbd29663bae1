"""Backup, restore and replica sequences with the stand-in archiver: exit codes, hook order,
progress relay, result lines, the resource lock and the archiver's command line as received.

The module program's own hooks are driven by the scripted module (tests/tools), whose hooks log
their calls and fail, sleep or run commands as each test asks; the real binary is used where
its hooks already serve."""

import json
import os
import re
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from scripted_bed import (  # noqa: E402
    AFTER, BEFORE, DEPLOY, DEPLOY_REPLICA, EXISTS, LAST, LOAD, NO_GUARANTEE, PREPARE,
    PREPARE_REPLICA, RELEASE, ScriptedBed)


class Backup(ScriptedBed):
    def test_backup_relays_progress_and_prints_results(self):
        r = self.run_module(self.backup_args())
        self.assertRun(r, 0)
        call = self.bed.kvfd_calls()[-1]
        expected = ("MODULE PID:%d\nKVFD PID: %d\nPacked: 1 of 1 vda.img\nTransferred: 1 files\n"
                    % (int(re.match(r"MODULE PID:(\d+)", r.stdout).group(1)), call["pid"]) +
                    self.result_lines())
        self.assertEqual(r.stdout, expected)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
        self.assertEqual(call["umask"], 0o022)
        # the snapshot holds the meta file the archiver wrote; the work directories are gone
        self.assertEqual(sorted(os.listdir(self.tmp)), ["arch1.kvfd.list", "arch1.snap"])
        self.assertTrue(r.log_has("Info", "The task to make a full backup of resource 'vm1' "
                                  "completed successfully"), repr(r))

    def test_archiver_command_line_as_received(self):
        self.run_module(self.backup_args("arch1", "-z", "2", "-p", "4", "-e",
                                         "worker_parallelism:3,kvd_block_size:4096"))
        self.assertEqual(self.bed.kvfd_calls()[-1]["argv"], [
            "-a", "sha2", "-2", "-b", "4096", "-c", os.path.join(self.tmp, "arch1.kvfd.list"),
            "-p", "4", "-e", "worker_parallelism:3",
            "-x", "/opt/korvessa/keys/master-key,/opt/korvessa/keys/secret-key.pem",
            "-z", "fast", "-M", "media", "-N", "arch1", "-T", "42",
            "-s", "/opt/korvessa/var/tasks//task_secret_42",
            "-m", os.path.join(self.tmp, "arch1.snap_dir", "arch1.meta")])

    def test_hostile_values_reach_the_archiver_unchanged(self):
        # Were a value run by the shell, it would create a marker in this test's own directory:
        # the shell that starts the archiver has the markers' paths in its environment.
        markers = {"KVTEST_MARK%d" % i: os.path.join(self.bed.work, "marker%d" % i)
                   for i in range(1, 5)}
        for path in markers.values():
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        name = "a b;touch $KVTEST_MARK1 '$(touch $KVTEST_MARK2)'"
        task = "$(touch $KVTEST_MARK3)`touch $KVTEST_MARK4`"
        media = "m\"s -X /etc/passwd"
        self.bed.write_task_secret(task)
        r = self.run_module(["-1", "-b", "vm1", "-d", self.tmp, "-n", name, "-m", media, "-T",
                             task, "-e", "worker_parallelism:1 -d /;x"], **markers)
        self.assertRun(r, 0)
        argv = self.bed.kvfd_calls()[-1]["argv"]
        for flag, value in [("-N", name), ("-T", task), ("-M", media),
                            ("-s", "/opt/korvessa/var/tasks//task_secret_" + task),
                            ("-e", "worker_parallelism:1 -d /;x")]:
            self.assertEqual(argv[argv.index(flag) + 1], value)
        self.assertNotIn("-d", argv)
        for variable, path in markers.items():
            self.assertFalse(os.path.exists(path), variable)
        self.assertIn("MAIN SNAPSHOT FILENAME:%s/%s.snap\n" % (self.tmp, name), r.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, name + ".snap")))

    def test_compression_outside_one_to_four_is_none(self):
        for level, word in [("0", "None"), ("1", "None"), ("2", "fast"),
                            ("4", "best"), ("5", "None")]:
            with self.subTest(level=level):
                r = self.run_module(self.backup_args("arch1", "-z", level))
                self.assertRun(r, 0)
                argv = self.bed.kvfd_calls()[-1]["argv"]
                self.assertEqual(argv[argv.index("-z") + 1], word)

    CASES = [
        # (name, extra args, failing hooks, archiver control, exit code, hooks, result lines)
        ("configuration", [], [LOAD], {}, 2, [LOAD], False),
        ("resource missing", [], [EXISTS], {}, 2, [LOAD, EXISTS], False),
        ("preparation", [], ["prepare_resource_before_backup"], {}, 6, [LOAD, EXISTS, PREPARE],
         False),
        ("archiver error flag", [], [], {"exit": 1}, 6, [LOAD, EXISTS, PREPARE, RELEASE], False),
        ("archiver status 2", [], [], {"exit": 2}, 6, [LOAD, EXISTS, PREPARE, RELEASE], False),
        ("archiver killed", [], [], {"die": 9}, 6, [LOAD, EXISTS, PREPARE, RELEASE], False),
        ("bad pid line", [], [], {"pid_text": "abc"}, 6, [LOAD, EXISTS, PREPARE, RELEASE], False),
        ("release", [], ["release_resource_after_backup"], {}, 6,
         [LOAD, EXISTS, PREPARE, RELEASE], False),
        ("defect flag", [], [], {"exit": 100}, 100, [LOAD, EXISTS, PREPARE, RELEASE], True),
        ("CR LF output", [], [], {"crlf": True}, 0, [LOAD, EXISTS, PREPARE, RELEASE], True),
    ]

    def test_backup_outcomes(self):
        for name, extra, fail, control, rc, hooks, results in self.CASES:
            with self.subTest(name):
                self.bed.kvfd_control(**control)
                r = self.run_module(self.backup_args("arch1", *extra), fail=fail)
                self.assertRun(r, rc)
                self.assertRegex(r.stdout, r"^MODULE PID:\d+\n")
                self.assertEqual(self.hook_calls(), hooks)
                self.assertEqual(self.result_lines() in r.stdout, results, repr(r))
                if rc == 100:
                    self.assertTrue(r.log_has("Warning", NO_GUARANTEE), repr(r))
                if name == "resource missing":
                    self.assertTrue(r.log_has("Error", 'Backup module: Unable to backup this '
                                              'resource "vm1". Resource doesn\'t exist.'), repr(r))

    def test_missing_directory_or_name(self):
        r = self.run_module(["-1", "-b", "vm1", "-n", "a", "-m", "media", "-T", "4"])
        self.assertRun(r, 4)
        self.assertIn("Backup module: you must define tmp_operation_directory directory.", r.log)
        r = self.run_module(["-1", "-b", "vm1", "-d", self.tmp, "-m", "media", "-T", "4"])
        self.assertRun(r, 5)
        self.assertIn("Backup module: you must define archive name.", r.log)
        # the lock was released on the way out
        self.assertRun(self.run_module(self.backup_args()), 0)

    def test_local_restrictions(self):
        with open(self.restrictions, "w") as f:
            f.write("other\nvm1\n")
        r = self.run_module(self.backup_args("a", "-j"))
        self.assertRun(r, 11)
        self.assertTrue(r.log_has("Error", 'Backup module: Unable to backup this resource "vm1".'
                                  ' Local restriction.'), repr(r))
        self.assertEqual(self.hook_calls(), [LOAD])
        r = self.run_module(["-A", "vm1", "-d", self.tmp, "-n", "a", "-m", "media", "-T", "4",
                             "-j"])
        self.assertRun(r, 11)
        self.assertTrue(r.log_has("Error", 'Backup module: Unable to backup this resource "vm1" '
                                  'due to the local restriction.'), repr(r))
        with open(self.restrictions, "w") as f:
            f.write("other\n\n")
        self.assertRun(self.run_module(self.backup_args("a", "-j")), 0)
        argv = self.bed.kvfd_calls()[-1]["argv"]
        self.assertEqual(argv[argv.index("-x") + 1],
                         "/opt/korvessa/keys/master-key,/opt/korvessa/keys/secret-key.pem,other,")
        self.assertEqual(argv[argv.index("-X") + 1], "/opt/korvessa/etc/"
                         "korvessa_restriction.list.scripted")

    def test_backup_list_restriction(self):
        listing = os.path.join(self.bed.work, "list.json")
        with open(listing, "w") as f:
            json.dump([{"path": "/srv/a"}, {"path": "/srv/b"}], f)
        with open(self.restrictions, "w") as f:
            f.write("/srv/b\n")
        r = self.run_module(["-B", listing, "-d", self.tmp, "-n", "a", "-m", "media", "-T", "4",
                             "-j"])
        self.assertRun(r, 11)
        self.assertIn("Unable to backup this resource from ResourceList: /srv/b", r.log)

    def test_replica_creation(self):
        r = self.run_module(["-A", "vm1", "-d", self.tmp, "-n", "rep", "-m", "media", "-T", "4",
                             "-e", "file_list:true"])
        self.assertRun(r, 0)
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE_REPLICA, RELEASE])
        self.assertNotIn("FILE LISTING", r.stdout)

    def test_incremental_uses_the_reference_meta_file(self):
        snap = self.backup("full1")
        r = self.run_module(self.backup_args("incr1", "-s", snap, kind="-2"))
        self.assertRun(r, 0)
        argv = self.bed.kvfd_calls()[-1]["argv"]
        self.assertEqual(argv[argv.index("-S") + 1],
                         os.path.join(self.tmp, "full1.snap_dir", "full1.meta"))
        self.assertFalse(os.path.exists(snap), "the reference snapshot file is consumed")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "full1.snap_dir")))
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "incr1.snap")))

    def test_unusable_reference_snapshot(self):
        r = self.run_module(self.backup_args("i", "-s", "ref.tar", kind="-2"))
        self.assertRun(r, 2)
        self.assertTrue(r.log_has("Error", 'Backup module: Unable to unpack reference snapshot '
                                  'file: "ref.tar".'), repr(r))
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS])

    def test_file_listing_after_backup(self):
        r = self.run_module(["-1", "-b", "vm1", "-d", self.tmp, "-n", "a", "--autonomous", "-e",
                             "file_list:true"])
        self.assertRun(r, 0)
        base = os.path.join(self.tmp, "a")
        self.assertTrue(r.stdout.endswith(
            "MAIN ARCHIVE FILENAME:%s.kvfd\nMAIN SNAPSHOT FILENAME:%s.snap\n"
            "MAIN ARCHIVE SIGN FILENAME:%s.kvfd.signature\n"
            "FILE LISTING START:\nfile: vda.img\nFILE LISTING END\n" % (base, base, base)),
            repr(r))
        self.assertEqual(self.bed.kvfd_calls()[-1]["argv"],
                         ["-l", base + ".snap_dir/a.meta", "-v", "1"])

    def test_busy_resource(self):
        first = self.start_module(self.backup_args("one"),
                                  KVTEST_SLEEP_prepare_resource_before_backup="2")
        try:
            self.wait_for_hook("prepare_resource_before_backup(0)")
            second = self.bed.run(self.backup_args("two"), program=self.bed.scripted_module(),
                                  env={"KVTEST_LIST": self.disk + "\tvda.img\n"})
            self.assertRun(second, 2)
            self.assertTrue(second.log_has("Error", 'resource "vm1" is busy by another process!'),
                            repr(second))
            other = self.bed.run(["-1", "-b", "vm2", "-d", self.tmp, "-n", "three", "-m", "m",
                                  "-T", "4"], program=self.bed.scripted_module(),
                                 env={"KVTEST_LIST": self.disk + "\tvda.img\n"})
            self.assertRun(other, 0)
        finally:
            r = first.wait()
        self.assertRun(r, 0)
        self.assertRun(self.run_module(self.backup_args("four")), 0)


class Restore(ScriptedBed):
    def setUp(self):
        super().setUp()
        self.snap = self.backup()
        self.rest = os.path.join(self.tmp, "arch1.rest")

    def test_restore_steps(self):
        r = self.run_module(self.restore_args("arch1", "-M", self.snap))
        self.assertRun(r, 0)
        self.assertRegex(r.stdout, r"^MODULE PID:\d+\nKVFD PID: \d+\nUnpacked: 1 of 1 vda.img\n$")
        self.assertEqual(self.hook_calls(), [LOAD, BEFORE, AFTER])
        with open(os.path.join(self.rest, "vda.img")) as f:
            self.assertEqual(f.read(), "disk content")
        self.assertEqual(os.listdir(self.rest), ["vda.img"], "the unpacked snapshot is gone")
        argv = self.bed.kvfd_calls()[-1]["argv"]
        self.assertEqual(argv[argv.index("-d") + 1], self.rest)
        self.assertEqual(argv[argv.index("-m") + 1],
                         os.path.join(self.rest, "arch1.snap_dir", "arch1.meta"))
        self.assertTrue(r.log_has("Info", "The archive 'arch1' has been unpacked successfully"))

    CASES = [
        # (name, module parameters, failing hooks, archiver control, exit, hooks, directory kept)
        ("last step", "last:true", [], {}, 0, [LOAD, BEFORE, AFTER, LAST, DEPLOY], False),
        ("without deployment", "last:true,without_deployment_restore:yes", [], {}, 0,
         [LOAD, BEFORE, AFTER, LAST], True),
        ("before restore fails", "", [BEFORE], {}, 7, [LOAD, BEFORE], False),
        ("archiver fails", "", [], {"exit": 1}, 7, [LOAD, BEFORE, AFTER], False),
        ("after restore fails", "", [AFTER], {}, 7, [LOAD, BEFORE, AFTER], False),
        ("last file hook fails", "last:true", [LAST], {}, 7, [LOAD, BEFORE, AFTER, LAST], False),
        ("deployment fails", "last:true", ["deployment"], {}, 7,
         [LOAD, BEFORE, AFTER, LAST, DEPLOY], False),
        ("defect flag on the last step", "last:true", [], {"exit": 100}, 100,
         [LOAD, BEFORE, AFTER, LAST, DEPLOY], False),
        ("configuration", "", [LOAD], {}, 2, [LOAD], False),
    ]

    def test_restore_outcomes(self):
        for name, params, fail, control, rc, hooks, kept in self.CASES:
            with self.subTest(name):
                self.bed.kvfd_control(**control)
                args = self.restore_args("arch1") + (["-e", params] if params else [])
                r = self.run_module(args, fail=fail)
                self.assertRun(r, rc)
                self.assertEqual(self.hook_calls(), hooks)
                if rc != 2:
                    self.assertEqual(os.path.isdir(self.rest), kept, repr(r))
                if rc == 100:
                    self.assertTrue(r.log_has("Warning", NO_GUARANTEE), repr(r))
                if os.path.isdir(self.rest):
                    for entry in os.listdir(self.rest):
                        os.remove(os.path.join(self.rest, entry))
                    os.rmdir(self.rest)

    def test_unusable_meta_file(self):
        r = self.run_module(self.restore_args("arch1", "-M", "old.tar"))
        self.assertRun(r, 2)
        self.assertTrue(r.log_has("Error", 'Unable to unpack snapshot file: "old.tar".'), repr(r))

    def test_archive_to_patch_must_exist(self):
        r = self.run_module(self.restore_args("arch1", "-i", "gone"))
        self.assertRun(r, 7)
        self.assertEqual(self.hook_calls(), [LOAD])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "gone.rest")))


class ApplyReplica(ScriptedBed):
    def test_without_meta_file(self):
        r = self.run_module(["-R", "arch1", "-d", self.tmp, "-m", "media", "-T", "4"])
        self.assertRun(r, 2)
        self.assertTrue(r.log_has("Error", 'Unable to unpack snapshot file: "".'), repr(r))

    def test_replica_is_applied_in_the_directory(self):
        snap = self.backup()
        r = self.run_module(["-R", "arch1", "-d", self.tmp, "-m", "media", "-T", "4", "-M", snap])
        self.assertRun(r, 0)
        self.assertEqual(self.hook_calls(), [LOAD, BEFORE, AFTER, LAST, DEPLOY_REPLICA])
        argv = self.bed.kvfd_calls()[-1]["argv"]
        self.assertIn("-E", argv)
        self.assertEqual(argv[argv.index("-d") + 1], self.tmp)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "vda.img")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "arch1.snap_dir")))

    def test_failed_application(self):
        snap = self.backup()
        self.bed.kvfd_control(exit=1)
        r = self.run_module(["-R", "arch1", "-d", self.tmp, "-m", "media", "-T", "4", "-M", snap])
        self.assertRun(r, 7)
        self.assertEqual(self.hook_calls(), [LOAD, BEFORE, AFTER])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "arch1.snap_dir")))


class RealBinary(kvbed.BedTestCase):
    def setUp(self):
        super().setUp()
        self.bed.write_task_secret("4")

    def test_backup_without_configuration(self):
        r = self.bed.run(["-1", "-b", "101", "-d", self.bed.work, "-n", "a", "-m", "m", "-T", "4"])
        self.assertRun(r, 2)
        self.assertRegex(r.stdout, r"^MODULE PID:\d+\n$")
        self.assertTrue(r.log_has("Error", "Unable to load configuration from config file."),
                        repr(r))

    def test_restore_without_configuration(self):
        r = self.bed.run(["-r", "5", "-d", self.bed.work, "-m", "m", "-T", "4"])
        self.assertRun(r, 2)
        self.assertFalse(os.path.exists(os.path.join(self.bed.work, "5.rest")))


if __name__ == "__main__":
    kvbed.main()
