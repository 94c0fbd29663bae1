#!/usr/bin/env python3
"""Backups that go wrong on the real stack: the archiver failing, dying or flagging a defect,
a shutdown while a commit hangs or the guest freezes, a blockcommit that fails, guest-agent
requests that fail, a guest agent that is missing or hangs (the shutdown in each phase of a
backup: test_backup_shutdown.py). Each must leave the domain on its own files with nothing of the backup behind, and the
next backup must succeed at once."""

import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
from backup_testcase import ARCHIVE, hostbed  # noqa: E402
import host_tool_standins  # noqa: E402
import marked_processes  # noqa: E402

DOMAIN = "kvtb-backup-faults"
VM = 601

# A guest's "before" script that stops the guest agent for 25 s, one second after it began (the
# agent has answered the request that started it by then), and ends once the agent runs again.
OWN_BEFORE = "/run/kv-before.sh"
STOPS_THE_AGENT = """#!/bin/sh
echo "$1 $(cut -d' ' -f1 /proc/uptime)" >> /run/script.log
sleep 1
agent=$(pidof qemu-ga)
kill -STOP $agent
sleep 25
kill -CONT $agent
"""


class Faults(backup_testcase.FaultCase):
    DOMAIN, VM, NAME, IDS = DOMAIN, VM, "faults", (91, 92, 93)

    def test_archiver_failures(self):
        rows = [({"exit": 1}, 6), ({"exit": 100}, 100), ({"die": signal.SIGKILL}, 6)]
        for control, rc in rows:
            with self.subTest(control=control):
                self.new_round()
                self.bed.kvfd_control(**control)
                r = self.backup(self.vm)
                self.assertEqual(r.rc, rc, repr(r))
                self.assertIn("Blockcommited: vdb\n", r.stdout)
                self.assertReleased(self.dom, self.own, r)
                self.assertNextBackupSucceeds()

    def test_guest_agent_requests_that_fail(self):
        # A failed request tells nothing of the script: a status of "before" that cannot be read
        # is asked for again until its bound, and "after" stays owed while no process id came
        # back, nor when the guest could not be asked whether it has a default "after" script.
        # Each row: the stand-in's rules (match, times, whether the call passes on), what
        # "before" does (steered.sh's steering, or a script of the row's own), the time-out (None: the guest's default scripts), the exit code, what
        # the guest ran, the least and most seconds from the start of "before" to that of
        # "after", and the log statements ({pid}: that of "before") that must and must not be
        # there.
        status = ["guest-exec-status"]
        after = ['"arg":["after"]']
        test = ['"-f"']
        everything = ["before", "freeze", "thaw", "after"]
        unread = ("Warning", "The guest's \"before\" script (pid {pid}) has an end that could not "
                  "be read from the guest agent by its bound; the \"after\" script runs all the "
                  "same")
        still = "is still running at its bound"
        runs_now = ("Info", "The backup ends without the guest's \"after\" script having run: "
                    "it runs now, as \"before\" did")
        may_hold = ("Error", "The guest's \"after\" script failed (see above): what \"before\" "
                    "did in the guest may still hold")
        rows = [
            # two status requests fail while an 8 s "before" runs: "after" follows its end
            ("status of before fails twice", [(status, 2, False)], "sleep 8", 30, 6,
             ["before", "after"], (7.5, 30), [], [unread, still]),
            # "before" stops the guest agent for 25 s: its state cannot be read meanwhile
            ("before stops the agent", [], STOPS_THE_AGENT, 40, 6, ["before", "after"],
             (25, 42), [], [unread, still]),
            # none can be read: "after" waits out the bound (1 s and 2 s) and says why
            ("status never read", [(status, None, False)], "sleep 6", 1, 6, ["before", "after"],
             (2.5, 5.5), [unread], [still]),
            # the request that starts "after" fails once: the release runs it
            ("after's request fails once", [(after, 1, False)], None, 5, 6, everything, None,
             [runs_now], [may_hold]),
            # and twice: the release says what that means
            ("after's request fails twice", [(after, 2, False)], None, 5, 6, everything[:3],
             None, [runs_now, may_hold], []),
            # the default scripts: the test for the script before "after" fails (the one before
            # "before" passes on): "after" is not taken for absent, the release runs it
            ("the test before after fails", [(test, 1, True), (test, 1, False)], None, None, 0,
             everything, None, [runs_now], [may_hold]),
        ]
        steered = hostbed.STEERED_SCRIPT
        for what, rules, before, timeout, rc, ran, gap, present, absent in rows:
            with self.subTest(what=what):
                self.new_round()
                self.dom.clear_script_log()
                own_before = before is not None and before.startswith("#!")
                self.dom.steer("before", None if own_before else before)
                if own_before:
                    self.dom.write_file(OWN_BEFORE, before.encode())
                    self.dom.sh("chmod 755 " + OWN_BEFORE)
                virsh = host_tool_standins.install(self.bed, "virsh")
                for match, times, pass_on in rules:
                    virsh.add_rule(match, rc=1, stderr="error: Guest agent is not responding\n",
                                   times=times, pass_on=pass_on)
                params = None
                if timeout is not None:
                    params = ("script_before_snapshot:%s,script_after_snapshot:%s,"
                              "execution_script_timeout:%d"
                              % (OWN_BEFORE if own_before else steered, steered, timeout))
                r = self.bed.run(self.backup_args(self.vm, params), timeout=300)
                self.assertEqual(r.rc, rc, repr(r))
                self.assertReleased(self.dom, self.own, r)
                self.assertGuestRan(ran, gap, r)
                pid = re.search(r"'\"before\"' inside VM: .*, pid: (\d+)$", r.stdout, re.M)
                for level, text in present:
                    self.assertTrue(r.log_has(level, text.format(pid=pid.group(1))), repr(r))
                for statement in absent:
                    text = statement if isinstance(statement, str) else statement[1]
                    self.assertNotIn(text.format(pid=pid.group(1)), r.log, repr(r))
                if timeout is None:
                    self.assertEqual(r.stdout.count("Default script exists in VM"), 2, r.stdout)
                virsh.clear_rules()
                self.dom.steer("before", None)
                self.assertNextBackupSucceeds()

    def test_shutdown_while_the_guest_takes_its_time_to_freeze(self):
        # libvirt goes on with a snapshot whose virsh was ended: it freezes the guest (the hook
        # sleeps), then puts the disks onto their overlays seconds after the release began
        self.dom.steer("freeze", "sleep 30")
        virsh = host_tool_standins.install(self.bed, "virsh")
        run = self.start_backup(self.vm)
        self.wait_until("the snapshot command",
                        lambda: any("snapshot-create-as" in c["argv"] for c in virsh.calls()))
        # the shutdown comes once libvirt works on the snapshot, while the guest freezes
        self.wait_until("libvirt's snapshot job", self.dom.in_job)
        run.signal(signal.SIGTERM)
        # a second one does not cut the release short
        time.sleep(1)
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=600)
        self.assertEqual(r.rc, 17, repr(r))
        # libvirt answers a job query once its job on the domain has ended
        hostbed.virsh("domjobinfo", DOMAIN, timeout=120)
        self.assertReleased(self.dom, self.own, r)
        for target in self.own:
            self.assertIn("Blockcommited: %s\n" % target, r.stdout)
        # the shutdown came before the "after" script, which runs once the snapshot has ended
        self.assertEqual([line[0] for line in self.dom.script_log()],
                         ["before", "freeze", "thaw", "after"])
        after = self.calls_after_snapshot(virsh)
        for query in ("domjobinfo", "domblklist", "blockjob"):
            self.assertTrue(any(query in c["argv"] for c in after), query)
        self.dom.steer("freeze", None)
        self.assertNextBackupSucceeds()

    def calls_after_snapshot(self, virsh):
        calls = virsh.calls()
        first = next(i for i, c in enumerate(calls) if "snapshot-create-as" in c["argv"])
        return calls[first + 1:]

    def test_normal_release_commits_without_queries(self):
        virsh = host_tool_standins.install(self.bed, "virsh")
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertReleased(self.dom, self.own, r)
        # the snapshot was made in this run and nothing interrupted it
        after = [c["argv"] for c in self.calls_after_snapshot(virsh)]
        self.assertEqual(sum(1 for a in after if a[0] == "blockcommit"), 3, after)
        self.assertFalse([a for a in after if a[0] in ("domblklist", "blockjob")], after)

    def test_a_planted_overlay_path_stops_the_backup(self):
        planted = self.overlay("vdb")
        with open(planted, "wb") as f:
            f.write(b"the overlay of another backup")
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has("Error", "The overlay path %s of disk vdb of %s is taken "
                                  "already: the snapshot is not taken, and the file there is "
                                  "left as it is" % (planted, DOMAIN)), repr(r))
        with open(planted, "rb") as f:
            self.assertEqual(f.read(), b"the overlay of another backup")
        self.assertEqual(self.sources(self.dom), self.own, repr(r))
        self.assertNotIn("Remove obsoleted file", r.stdout)
        # nothing happened in the guest either
        self.assertEqual(self.dom.script_log(), [])
        os.unlink(planted)
        self.assertNextBackupSucceeds()

    def test_two_machines_at_once_into_one_work_directory(self):
        # the lock is per machine: both run, with one work directory and one archive name, so
        # their overlays of vda and vdb have the same paths
        d = hostbed.disk_folder(tempfile.mkdtemp(prefix="backup-other-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, d, True)
        other_own = {"vda": hostbed.make_qcow2(os.path.join(d, "87_one.qcow2")),
                     "vdb": hostbed.make_qcow2(os.path.join(d, "88_two.qcow2"))}
        other = self.stack.start_domain("kvtb-backup-other", [
            hostbed.FileDisk(t, path) for t, path in sorted(other_own.items())], wait_agent=True)
        self.addCleanup(other.stop)
        other_vm = self.platform.add_real_vm("other", other.name, [(87, "one"), (88, "two")])
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + backup_testcase.GO)
        first = self.start_backup(self.vm)
        first.wait_for_stdout("KVFD PID: ", timeout=180)
        self.assertTrue(self.on_overlays())
        second = self.fresh_bed().run(self.backup_args(other_vm), timeout=300)
        self.assertEqual(second.rc, 6, repr(second))
        # the second finds the first's metadata file and leaves every file of the first alone
        self.assertIn("can't create the VM configuration file: %s/arch1.vm.config: File exists"
                      % self.tmp, second.log, repr(second))
        self.assertNotIn("Remove obsoleted file", second.stdout)
        self.assertNotIn("Delete obsoleted file", second.stdout)
        self.assertEqual(other.sources(), other_own, repr(second))
        # the first machine goes on writing into its overlays
        self.assertTrue(self.on_overlays())
        self.dom.write_disk("/dev/vdb", 1 << 20, b"written during the other backup")
        self.release_archiver()
        r = first.wait(timeout=300)
        self.assertEqual(r.rc, 0, repr(r))
        # the first archive holds the first machine's metadata, whole
        stored = {e["name"]: e for e in self.bed.kvfd_stored(ARCHIVE)}
        with open(stored["vm.config"]["stored"]) as f:
            self.assertEqual(json.load(f)["id"], self.vm)
        for target in self.own:
            self.assertIn("Blockcommited: %s\nRemove obsoleted file: %s\n"
                          % (target, self.overlay(target)), r.stdout)
        self.assertEqual(self.sources(self.dom), self.own, repr(r))
        self.assertEqual(hostbed.read_image(self.data, 1 << 20, 31),
                         b"written during the other backup")
        self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".qcow2")], [])

    def job_ready(self, target):
        """Whether libvirt holds a block job of the disk that is ready to pivot."""
        p = hostbed.virsh("dumpxml", DOMAIN, check=False)
        return p.returncode == 0 and bool(re.search(
            r"<target dev='%s'" % target, p.stdout)) and bool(re.search(
                r"<mirror [^>]*ready='yes'[^>]*>(?:(?!</disk>).)*<target dev='%s'" % target,
                p.stdout, re.S))

    def assertNoProcessLeft(self):
        self.assertEqual([(pid, marked_processes.command_line(pid)) for pid in
                          marked_processes.marked(marked_processes.BED_MARK, self.bed.mark)], [])

    def test_a_commit_whose_virsh_never_returns(self):
        # libvirt's job gets ready, but the virsh that started it never returns, as when its
        # event of the ready job is lost: the backup completes the job itself
        virsh = host_tool_standins.install(self.bed, "virsh")
        virsh.add_rule(["blockcommit", DOMAIN, "vda"], start_then_hang=True)
        run = self.start_backup(self.vm)
        r = run.wait(timeout=240)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertReleased(self.dom, self.own, r)
        for target in self.own:
            self.assertIn("Blockcommited: %s\nRemove obsoleted file: %s\n"
                          % (target, self.overlay(target)), r.stdout)
        self.assertTrue(r.log_has(
            "Warning", "virsh did not return although the commit of disk vda of %s had been "
            "ready for 30 seconds: the job was pivoted without it, the disk is on its own file "
            "%s again, and that virsh was ended" % (DOMAIN, self.own["vda"])), repr(r))
        self.assertEqual(hostbed.virsh("blockjob", DOMAIN, "vda", "--info").stdout.strip(),
                         "No current block job for vda")
        self.assertNoProcessLeft()
        virsh.clear_rules()
        self.assertNextBackupSucceeds()

    def test_shutdown_while_a_commit_hangs(self):
        virsh = host_tool_standins.install(self.bed, "virsh")
        virsh.add_rule(["blockcommit", DOMAIN, "vda"], start_then_hang=True)
        run = self.start_backup(self.vm)
        self.wait_until("the ready commit of vda", lambda: any(
            "blockcommit" in c["argv"] for c in virsh.calls()) and self.job_ready("vda"))
        run.signal(signal.SIGTERM)
        # the shutdown does not wait for the commit's virsh either
        r = run.wait(timeout=120)
        self.assertEqual(r.rc, 17, repr(r))
        self.assertTrue(r.log_has("Info", "Module was terminated. PID: %d" % run.pid), repr(r))
        self.assertReleased(self.dom, self.own, r)
        self.assertEqual(hostbed.virsh("blockjob", DOMAIN, "vda", "--info").stdout.strip(),
                         "No current block job for vda")
        self.assertNoProcessLeft()
        virsh.clear_rules()
        self.assertNextBackupSucceeds()

    def test_blockcommit_that_keeps_failing(self):
        virsh = host_tool_standins.install(self.bed, "virsh")
        virsh.add_rule(["blockcommit", DOMAIN, "vdb"], rc=1,
                       stdout="error: internal error: commit refused\n")
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 6, repr(r))
        overlay = self.overlay("vdb")
        self.assertTrue(r.log_has("Error", "The disk vdb of %s stays on its overlay %s after 3 "
                                  "failed commits" % (DOMAIN, overlay)), repr(r))
        self.assertEqual(len([c for c in virsh.calls() if "blockcommit" in c["argv"] and
                              "vdb" in c["argv"]]), 3)
        # the other disks are committed; the machine writes into the overlay it keeps
        self.assertEqual(self.sources(self.dom), dict(self.own, vdb=overlay))
        self.assertTrue(os.path.exists(overlay))
        self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)

    def test_blockcommit_that_fails_once(self):
        virsh = host_tool_standins.install(self.bed, "virsh")
        virsh.add_rule(["blockcommit", DOMAIN, "vdb"], rc=1, stdout="error: busy\n", times=1)
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertReleased(self.dom, self.own, r)

    def test_failed_ceph_export_never_shows_the_key(self):
        key = self.stack.ceph()["key"]
        qemu_img = host_tool_standins.install(self.bed, "qemu-img")
        # the key as a key= value and bare, as a tool might print it
        qemu_img.add_rule(["dd", "rbd:"], rc=1, stdout="qemu-img: Could not open 'rbd:%s:id=vmuser"
                          ":key=%s:mon_host=127.0.0.1': error connecting\nauth failure for %s\n"
                          % (self.ceph_image, key, key))
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 6, repr(r))
        export = self.tmp + "/arch1.ceph.export.vdc"
        self.assertTrue(r.log_has("Error", "Can't export: vdc to: " + export), repr(r))
        self.assertIn("key=******", r.log)
        self.assertIn("auth failure for ******", r.log)
        for text in (r.stdout, r.stderr, r.log):
            self.assertNotIn(key, text)
        self.assertReleased(self.dom, self.own, r)

    def test_agent_that_hangs_on_the_script_test(self):
        virsh = host_tool_standins.install(self.bed, "virsh")
        virsh.add_rule(["qemu-agent-command", "guest-exec"], sleep=5, rc=1,
                       stderr="error: Guest agent is not responding\n", times=1)
        r = self.backup(self.vm)
        # the test for the default script failed: no "before" script, the snapshot follows; the
        # agent answers again for "after"
        self.assertEqual(r.rc, 0, repr(r))
        self.assertEqual(r.stdout.count("Default script exists in VM"), 1, r.stdout)
        self.assertTrue(r.log_has("Error", "Can't execute script inside VM. /usr/bin/virsh "
                                  "returned: 1"), repr(r))
        self.assertEqual([line[0] for line in self.dom.script_log()], ["freeze", "thaw", "after"])
        self.assertReleased(self.dom, self.own, r)


class NoAgent(backup_testcase.BackupCase):
    """A running machine whose guest has no agent channel at all."""

    def test_no_agent_fails_the_snapshot_and_leaves_the_machine_as_it_was(self):
        d = hostbed.disk_folder(tempfile.mkdtemp(prefix="backup-noagent-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, d, True)
        disk = hostbed.make_qcow2(os.path.join(d, "95_solo.qcow2"))
        dom = self.stack.start_domain("kvtb-backup-noagent", [hostbed.FileDisk("vda", disk)],
                                      agent=False)
        self.addCleanup(dom.stop)
        vm = self.platform.add_real_vm("noagent", dom.name, [(95, "solo")])
        r = self.backup(vm)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has("Error", "Can't create snapshot"), repr(r))
        self.assertReleased(dom, {"vda": disk}, r)
        self.assertEqual(self.bed.kvfd_calls(), [])


class PoweredOff(backup_testcase.BackupCase):
    """A guest that powers its machine off while the archiver reads the disks."""

    def test_release_names_what_it_could_not_commit(self):
        d = hostbed.disk_folder(tempfile.mkdtemp(prefix="backup-poweroff-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, d, True)
        disks = {"vda": hostbed.make_qcow2(os.path.join(d, "97_one.qcow2")),
                 "vdb": hostbed.make_qcow2(os.path.join(d, "98_two.qcow2"))}
        dom = self.stack.start_domain("kvtb-backup-poweroff", [
            hostbed.FileDisk(t, path) for t, path in sorted(disks.items())], wait_agent=True,
            acpi=True)
        self.addCleanup(dom.stop)
        vm = self.platform.add_real_vm("poweroff", dom.name, [(97, "one"), (98, "two")])
        self.bed.kvfd_control(wait_for="/opt/korvessa/" + backup_testcase.GO)
        run = self.start_backup(vm)
        run.wait_for_stdout("KVFD PID: ", timeout=180)
        dom.power_off_from_guest()
        self.release_archiver()
        r = run.wait(timeout=300)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertNotIn("Blockcommited", r.stdout)
        for target in disks:
            overlay = self.overlay(target)
            self.assertTrue(r.log_has(
                "Error", "The machine kvtb-backup-poweroff is not running (shut off): its disk "
                "%s was not committed and stays on its overlay %s" % (target, overlay)), repr(r))
            # the machine's definition names the overlay now: it holds the guest's last writes
            self.assertTrue(os.path.exists(overlay))
        self.assertEqual(dom.sources(), {t: self.overlay(t) for t in disks})
        self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)


if __name__ == "__main__":
    backup_testcase.main()
