#!/usr/bin/env python3
"""The host stack's fixture API itself: data written in the guest through the real agent is
read back from the disk images and from Ceph; stand-ins fail, hang or pass calls on; a test that
leaves its machine wrong fails and the next finds it right; a commit is not waited for when its
virsh never returns."""

import os
import shutil
import sys
import tempfile
import time
import unittest.mock

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
import stack_testcase  # noqa: E402
from stack_testcase import hostbed  # noqa: E402
import host_tool_standins  # noqa: E402
from signal_bed import kill_if_alive, process_state  # noqa: E402


class Fixture(stack_testcase.StackTestCase):
    def setUp(self):
        super().setUp()
        self.dom = self.stack.standard_domain()
        self.disks = self.stack.st["standard_domain"]["disks"]

    def test_agent_answers(self):
        self.assertEqual(self.dom.state(), "running")
        self.assertEqual(self.dom.agent("guest-ping"), {})
        rc, out, _ = self.dom.exec(["/usr/bin/test", "-f", "/opt/korvessa/scripts/isp_vmmanager.sh"])
        self.assertEqual(rc, 0)

    def test_guest_scripts_and_the_freeze_hook_record_their_calls(self):
        self.dom.clear_script_log()
        self.addCleanup(self.dom.clear_script_log)
        self.assertEqual(self.dom.exec([hostbed.DEFAULT_SCRIPT, "before"])[0], 0)
        self.dom.agent("guest-fsfreeze-freeze")
        self.dom.agent("guest-fsfreeze-thaw")
        self.dom.steer("after", "fail 3")
        self.assertEqual(self.dom.exec([hostbed.STEERED_SCRIPT, "after"])[0], 3)
        self.dom.steer("after", "sleep 2")
        start = time.monotonic()
        self.assertEqual(self.dom.exec([hostbed.STEERED_SCRIPT, "after"])[0], 0)
        self.assertGreaterEqual(time.monotonic() - start, 2)
        log = self.dom.script_log()
        self.assertEqual([line[0] for line in log], ["before", "freeze", "thaw", "after", "after"])
        self.assertEqual(log[3][2], hostbed.STEERED_SCRIPT)
        uptimes = [float(line[1]) for line in log]
        self.assertEqual(uptimes, sorted(uptimes))
        self.assertIn("before", hostbed.read_ext4_file(self.disks["vda"], "/script.log"))

    def test_bytes_written_in_the_guest_reach_the_image(self):
        data = os.urandom(4096)
        self.dom.write_disk("/dev/vdb", 1 << 20, data)
        self.assertEqual(hostbed.read_image(self.disks["vdb"], 1 << 20, len(data)), data)

    def test_a_file_written_in_the_guest_reaches_the_chain(self):
        text = "written at %f\n" % time.time()
        self.dom.write_file("/mnt/kvtb-fixture.txt", text.encode())
        self.assertEqual(self.dom.read_file("/mnt/kvtb-fixture.txt"), text.encode())
        self.assertEqual(hostbed.read_ext4_file(self.disks["vda"], "/kvtb-fixture.txt"), text)

    def test_bytes_written_to_the_ceph_disk(self):
        if "vdc" not in self.disks:
            self.fail("the stack runs without Ceph")
        data = os.urandom(8192)
        self.dom.write_disk("/dev/vdc", 4096, data)
        got = hostbed.read_image("rbd:" + self.disks["vdc"], 4096, len(data), bed=self.stack)
        self.assertEqual(got, data)

    def run_virsh(self, *args):
        start = time.monotonic()
        r = self.bed.run(["-c", '/usr/bin/virsh "$@"', "sh", *args], program="/bin/sh")
        return r, time.monotonic() - start

    def test_standins_fail_hang_and_pass_on(self):
        sv = host_tool_standins.install(self.bed, "virsh")
        sv.add_rule(["domstate"], rc=3, stdout="odd\n", times=1)
        sv.add_rule(["guest-ping"], sleep=1, rc=1, stderr="error: agent is not connected\n")
        sv.add_rule(["dominfo"], sleep=0.5, pass_on=True)

        r, _ = self.run_virsh("domstate", self.dom.name)
        self.assertEqual((r.rc, r.stdout), (3, "odd\n"))
        r, _ = self.run_virsh("domstate", self.dom.name)  # the rule was for one call only
        self.assertEqual((r.rc, r.stdout.strip()), (0, "running"))
        r, took = self.run_virsh("qemu-agent-command", self.dom.name,
                                 '{"execute":"guest-ping"}')
        self.assertEqual((r.rc, r.stderr), (1, "error: agent is not connected\n"))
        self.assertGreaterEqual(took, 1)
        r, took = self.run_virsh("dominfo", self.dom.name)
        self.assertEqual(r.rc, 0)
        self.assertIn("running", r.stdout)
        self.assertGreaterEqual(took, 0.5)
        self.assertEqual([c["rule"] for c in sv.calls()], [0, None, 1, 2])
        self.assertEqual(sv.calls()[0]["argv"], ["domstate", self.dom.name])


# virsh as the test process calls it, but a guest-exec's answer is lost: after the real call
# ("passes") or instead of it, as when the agent or the guest goes away first.
LOST_ANSWER = """#!/bin/sh
case "$*" in
  *guest-exec*) [ "$KVTB_PASSES" = 1 ] && /usr/bin/virsh "$@" >/dev/null 2>&1
    echo "error: Guest agent is not responding: Guest agent disappeared while executing command" >&2
    exit 1 ;;
esac
exec /usr/bin/virsh "$@"
"""


class PowerOff(stack_testcase.StackTestCase):
    def test_a_lost_answer_to_the_power_off_is_judged_by_the_machine_state(self):
        d = hostbed.disk_folder(tempfile.mkdtemp(prefix="fixture-poweroff-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, d, True)
        dom = self.stack.start_domain("kvtb-fixture-poweroff", [hostbed.FileDisk(
            "vda", hostbed.make_qcow2(os.path.join(d, "96_solo.qcow2")))], wait_agent=True,
            acpi=True)
        self.addCleanup(dom.stop)
        virsh = os.path.join(self.bed.tmp, "virsh")
        with open(virsh, "w") as f:
            f.write(LOST_ANSWER)
        os.chmod(virsh, 0o755)
        with unittest.mock.patch.object(hostbed, "VIRSH", virsh):
            # never asked: the machine runs on, and the error gives the agent's answer
            with unittest.mock.patch.dict(os.environ, KVTB_PASSES="0"):
                with self.assertRaisesRegex(hostbed.HostbedError, "(?s)timed out.*rc 1: .*"
                                            "Guest agent disappeared while executing command"):
                    dom.power_off_from_guest(timeout=5)
            self.assertEqual(dom.state(), "running")
            with unittest.mock.patch.dict(os.environ, KVTB_PASSES="1"):
                dom.power_off_from_guest()
        self.assertEqual(dom.state(), "shut off")


def small_domain(test, name, prefix):
    """A running domain of the test's own: vda a chain over an ext4 base file, vdb a qcow2; the
    domain and its folder go with the test. (domain, folder, own sources)"""
    d = hostbed.disk_folder(tempfile.mkdtemp(prefix=prefix, dir=test.stack.dir))
    test.addCleanup(shutil.rmtree, d, True)
    dom = test.stack.start_domain(name, [
        hostbed.FileDisk("vda", hostbed.make_chain(d, "97_sys")),
        hostbed.FileDisk("vdb", hostbed.make_qcow2(os.path.join(d, "98_data.qcow2")))])
    test.addCleanup(dom.stop)
    return dom, d, dom.sources()


def onto_overlay(dom, folder, target, name):
    """Puts the disk onto a new overlay (a disk-only snapshot without metadata); its path."""
    overlay = os.path.join(folder, name)
    other = "vda" if target == "vdb" else "vdb"
    hostbed.virsh("snapshot-create-as", dom.name, "--disk-only", "--no-metadata", "--atomic",
                  "--diskspec", "%s,snapshot=no" % other,
                  "--diskspec", "%s,file=%s" % (target, overlay), timeout=120)
    return overlay


def tests_leaving_the_machine_wrong(dom, folder, own):
    """A suite of its own (made here, so that the suite's loader does not run it): each test
    leaves the domain wrong in another way; each records what it found first."""

    class LeavingTheMachineWrong(stack_testcase.StackTestCase):
        found = []

        def record(self):
            self.found.append((self.id().rsplit(".", 1)[1], dom.wrongs(), dom.state()))

        def test_1_disk_on_an_overlay(self):
            self.record()
            onto_overlay(dom, folder, "vdb", "left-1.qcow2")

        def test_2_commit_job_left_ready(self):
            self.record()
            onto_overlay(dom, folder, "vda", "left-2.qcow2")
            # started, never pivoted: the job stays, ready, with vda on the overlay
            hostbed.virsh("blockcommit", dom.name, "vda", "--active", "--base", own["vda"],
                          timeout=120)

        def test_3_overlay_of_a_stopped_machine(self):
            self.record()
            hostbed.virsh("destroy", dom.name, timeout=120)
            onto_overlay(dom, folder, "vdb", "left-3.qcow2")

        def test_4_finds_it_right(self):
            self.record()

    return LeavingTheMachineWrong


class OneFaultOneFailedTest(stack_testcase.StackTestCase):
    def test_a_test_that_leaves_the_machine_wrong_fails_and_the_next_finds_it_right(self):
        dom, folder, own = small_domain(self, "kvtb-fixture-frame", "fixture-frame-")
        inner = tests_leaving_the_machine_wrong(dom, folder, own)
        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(inner).run(result)
        self.assertEqual(result.errors, [])
        failed = {test.id().rsplit(".", 1)[1]: text for test, text in result.failures}
        self.assertEqual(sorted(failed), ["test_1_disk_on_an_overlay",
                                          "test_2_commit_job_left_ready",
                                          "test_3_overlay_of_a_stopped_machine"], failed)
        for name, wanted in [
                ("test_1", ["vdb on %s/left-1.qcow2, not on its own file %s" % (folder,
                                                                                own["vdb"]),
                            "vdb: virsh blockcommit: rc 0"]),
                ("test_2", ["vda: a block job (Active Block Commit: [100 %])",
                            "vda: the ready block job pivoted"]),
                ("test_3", ["vdb on %s/left-3.qcow2" % folder,
                            "defined again from its definition"])]:
            text = next(t for n, t in failed.items() if n.startswith(name))
            self.assertIn("the test left the machine wrong; put right for the next test: "
                          "kvtb-fixture-frame: found ", text)
            for part in wanted:
                self.assertIn(part, text)
        # each test began on the machine as defined: on its own files, no block job
        self.assertEqual([(n, w) for n, w, _ in inner.found],
                         [(n, []) for n in ("test_1_disk_on_an_overlay",
                                            "test_2_commit_job_left_ready",
                                            "test_3_overlay_of_a_stopped_machine",
                                            "test_4_finds_it_right")])
        self.assertEqual(inner.found[-1][2], "shut off")  # as the test had left it
        self.assertEqual(dom.sources(), own)


# virsh whose blockcommit starts the real commit, and never returns: after starting it (the
# job then waits, ready, for a pivot that this virsh never makes), or after the real virsh
# completed the commit with its pivot.
HANGING_COMMIT = """#!%s
import os, subprocess, sys, time
args = sys.argv[1:]
if args[:1] == ["blockcommit"]:
    with open(os.environ["KVTB_PID_FILE"], "w") as f:
        f.write(str(os.getpid()))
    pivot = os.environ["KVTB_PIVOT"] == "1"
    subprocess.run(["/usr/bin/virsh"] + [a for a in args if pivot or a != "--pivot"],
                   stdout=subprocess.DEVNULL)
    time.sleep(3600)
os.execv("/usr/bin/virsh", ["virsh"] + args)
""" % sys.executable


class CommitBack(stack_testcase.StackTestCase):
    def test_a_commit_whose_virsh_never_returns(self):
        dom, d, own = small_domain(self, "kvtb-fixture-commit", "fixture-commit-")
        virsh = os.path.join(self.bed.tmp, "virsh")
        with open(virsh, "w") as f:
            f.write(HANGING_COMMIT)
        os.chmod(virsh, 0o755)
        pid_file = os.path.join(self.bed.tmp, "virsh.pid")
        rows = [("0", "the job was ready for 2 s and virsh had not returned: pivoted here "
                      "(rc 0"),
                ("1", "no block job for 2 s and virsh had not returned: virsh ended")]
        for pivot, how in rows:
            with self.subTest(pivot=pivot):
                onto_overlay(dom, d, "vdb", "overlay-%s.qcow2" % pivot)
                with unittest.mock.patch.object(hostbed, "VIRSH", virsh), \
                        unittest.mock.patch.object(hostbed, "READY_BOUND", 2), \
                        unittest.mock.patch.dict(os.environ, KVTB_PID_FILE=pid_file,
                                                 KVTB_PIVOT=pivot):
                    said = backup_testcase.restore_commit(dom, "vdb", own["vdb"])
                hung = int(open(pid_file).read())
                self.addCleanup(kill_if_alive, hung)
                self.assertTrue(said.startswith(how), said)
                self.assertEqual(dom.sources(), own)
                self.assertIsNone(dom.block_job("vdb"))
                self.assertIsNone(process_state(hung), "the hung virsh still runs")


if __name__ == "__main__":
    stack_testcase.main()
