"""One machine, one process at a time: a restore that would replace or rewrite a machine holds
the lock that a backup of that machine takes, and a restore of a machine that another backup or
restore is working on changes nothing, against the stand-in platform."""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from restore_bed import DEPLOY_SIG, RestoreBed  # noqa: E402

BUSY = DEPLOY_SIG + (": the VM 101 is in use by another backup or restore of it; nothing was "
                     "changed")
LOCKS = "var/korvessa-modules"
# Polls of a restore task that is held while another process runs: far longer than the runs
# that must fit into it; the test lets it end early.
HELD_POLLS = 600


def second_backup_images():
    return {device: ("second backup of %s of machine 101\n" % device).encode() * 512
            for device in ("vda", "vdb")}


class ExclusionBed(RestoreBed):
    def setUp(self):
        super().setUp()
        self.other = second_backup_images()
        metadata = self.platform._metadata_of(self.platform.hosts[101])
        self.put_in_store("rec2", dict({"vm.config": json.dumps(metadata).encode()},
                                       **self.other))

    def start_restore(self, params, record="rec1"):
        run = self.bed.start(["-r", record, "-d", self.tmp, "-m", "media", "-T", "42",
                              "-e", "last:true," + params])
        self.addCleanup(run.kill)
        return run

    def hold_with_a_backup(self):
        """A backup of machine 101 that waits in its client check for as long as the test
        needs: it holds the lock on the machine from its start."""
        self.platform.add_rule("/vm/v3/version", status=None, delay=60)
        backup_tmp = os.path.join(self.bed.work, "backup")
        os.makedirs(backup_tmp)
        run = self.bed.start(["-1", "-b", "101", "-d", backup_tmp, "-n", "arch", "-m", "media",
                              "-T", "42"])
        self.addCleanup(run.kill)
        self.wait_until(lambda: self.platform.requests_to("/vm/v3/version"))
        return run

    def hold_with_a_restore(self):
        """A restore of machine 101 (type 2, from rec1) inside the task of its first disk."""
        self.platform.set_task_script("restore", ["running"] * HELD_POLLS + ["complete"])
        run = self.start_restore("restore_type:2")
        run.wait_for_stdout("Task: 9002 status: running", timeout=60)
        # Only that task is held: the tasks of any other run end at their first poll.
        self.platform.set_task_script("restore", [])
        return run

    def let_tasks_end(self, action):
        """Tasks of action that are running end at their next poll."""
        with self.platform.lock:
            for task in self.platform.tasks.values():
                if task["name"] == action and task["status"] == "running":
                    task["_script"] = ["complete"]

    def wait_until(self, condition, timeout=60):
        deadline = time.time() + timeout
        while not condition():
            if time.time() > deadline:
                self.fail("the holder never got that far")
            time.sleep(0.05)

    def assertRefusedAsBusy(self, r, since):
        self.assertRun(r, 2)
        self.assertTrue(r.log_has("Error", BUSY), r)
        changes = [q for q in self.requests(since) if q[0] in ("POST", "DELETE")
                   and q[1] != "/auth/v4/public/token"]
        self.assertEqual(changes, [], r)


class BusyMachine(ExclusionBed):
    def test_a_machine_in_use_is_refused_before_any_change(self):
        holders = [("backup", self.hold_with_a_backup), ("restore", self.hold_with_a_restore)]
        for name, hold in holders:
            for kind in ("1", "2"):
                with self.subTest(holder=name, restore_type=kind):
                    self.setUp()
                    holder = hold()
                    since = len(self.platform.log)
                    r = self.restore("restore_type:" + kind, record="rec2")
                    self.assertRefusedAsBusy(r, since)
                    self.assertIn(101, self.platform.hosts)
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "rec2.rest")))
                    holder.signal(signal.SIGTERM)
                    holder.wait(timeout=60)

    def test_two_restores_of_one_machine_at_once(self):
        first = self.hold_with_a_restore()
        second = self.restore("restore_type:2", record="rec2")
        self.assertEqual(second.rc, 2, second)
        self.let_tasks_end("restore")
        r = first.wait(timeout=120)
        self.assertRun(r, 0)
        self.assertEqual(self.restored(101), self.expected(), "the first backup's bytes only")
        self.assertEqual([q for q in self.requests() if "from_image" in q[1]],
                         [("POST", "/vm/v3/disk/1001/from_image"),
                          ("POST", "/vm/v3/disk/1002/from_image")])

    def test_a_new_machine_goes_ahead_while_the_old_one_is_in_use(self):
        holder = self.hold_with_a_backup()
        r = self.restore("restore_type:3,ip_address:10.9.9.9,mac_address:52:54:00:12:34:56",
                         record="rec2")
        self.assertRun(r, 0)
        self.assertEqual(self.restored(104), self.expected(self.other))
        holder.signal(signal.SIGTERM)
        holder.wait(timeout=60)


class UnusableLock(ExclusionBed):
    def test_a_lock_that_cannot_be_opened_changes_nothing(self):
        # The machine's lock file is found by letting a restore hold it; a directory then
        # takes its place.
        holder = self.hold_with_a_restore()
        names = os.listdir(self.bed.path(LOCKS))
        holder.signal(signal.SIGTERM)
        self.assertEqual(holder.wait(timeout=60).rc, 17)
        for name in names:
            os.mkdir(os.path.join(self.bed.path(LOCKS), name))
        for kind in ("1", "2"):
            with self.subTest(restore_type=kind):
                since = len(self.platform.log)
                r = self.restore("restore_type:" + kind, record="rec2")
                self.assertRun(r, 2)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": the VM 101 cannot be locked "
                                          "against other backups and restores of it; nothing "
                                          "was changed"), r)
                changes = [q for q in self.requests(since) if q[0] in ("POST", "DELETE")
                           and q[1] != "/auth/v4/public/token"]
                self.assertEqual(changes, [], r)
                self.assertIn(101, self.platform.hosts)


class LockRelease(ExclusionBed):
    def test_the_machine_is_free_after_every_end_of_a_restore(self):
        def refused(p):
            p.add_rule("/vm/v3/host/101/stop", status=500, method="POST")

        def completed(p):
            pass

        for end in (completed, refused):
            with self.subTest(end.__name__):
                self.setUp()
                end(self.platform)
                self.restore("restore_type:2")
                self.assertEqual(os.listdir(self.bed.path(LOCKS)), [])
                self.assertRun(self.restore("restore_type:2", record="rec2"), 0)
                self.assertEqual(self.restored(101), self.expected(self.other))

    def test_shutdown_inside_a_task_frees_the_machine(self):
        run = self.hold_with_a_restore()
        run.signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=60).rc, 17)
        self.assertEqual(os.listdir(self.bed.path(LOCKS)), [])
        self.let_tasks_end("restore")
        self.assertRun(self.restore("restore_type:2", record="rec2"), 0)
        self.assertEqual(self.restored(101), self.expected(self.other))


if __name__ == "__main__":
    kvbed.main()
