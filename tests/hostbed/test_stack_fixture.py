#!/usr/bin/env python3
"""The host stack's fixture API itself: data written in the guest through the real agent is
read back from the disk images and from Ceph; stand-ins fail, hang or pass calls on."""

import os
import shutil
import sys
import tempfile
import time
import unittest.mock

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import stack_testcase  # noqa: E402
from stack_testcase import hostbed  # noqa: E402
import host_tool_standins  # noqa: E402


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


if __name__ == "__main__":
    stack_testcase.main()
