#!/usr/bin/env python3
"""Disk discovery (curlAPI::get_real_disk_path) against a running domain of the real stack:
real virsh, real qemu-img, real image files and a Ceph disk."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import stack_testcase  # noqa: E402
from stack_testcase import hostbed  # noqa: E402
import host_tool_standins  # noqa: E402

DOMAIN = "kvtb-disks"
HOSTILE_DOMAIN = "kvtb it's $(touch pwned);&|\"q\"`id`"
# Shell metacharacters in a disk name; paths with blanks are backed up in test_backup.py.
HOSTILE_NAME = "a'b;$(touch${IFS}pwned2)|&`id`*"


def qemu_img(*args, cwd=None):
    subprocess.run([hostbed.QEMU_IMG, *args], check=True, cwd=cwd, capture_output=True)


class DiskDiscovery(stack_testcase.StackTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.d = os.path.realpath(tempfile.mkdtemp(prefix="discovery-", dir=cls.stack.dir))
        os.chmod(d, 0o755)
        j = lambda *p: os.path.join(d, *p)
        hostbed.make_chain(d, "41_chain")
        hostbed.make_qcow2(j("42_single.qcow2"))
        hostbed.make_qcow2(j("43_rel.base.qcow2"))
        qemu_img("create", "-q", "-f", "qcow2", "-b", "43_rel.base.qcow2", "-F", "qcow2",
                 "43_rel.qcow2", cwd=d)
        for sub in ("real", "links"):
            hostbed.disk_folder(j(sub))
        hostbed.make_qcow2(j("real", "44_target.qcow2"))
        os.symlink("../real/44_target.qcow2", j("links", "44_link.qcow2"))
        hostbed.make_raw(j("45_raw.raw"))
        # a raw disk whose first bytes the guest made a qcow2 header naming a host file
        cls.host_file = hostbed.make_raw(j("host-secret.raw"), 1)
        with open(hostbed.make_raw(j("48_guest.raw")), "r+b") as f:
            f.write(hostbed.qcow2_header_naming(cls.host_file))
        for name in ("2_data.qcow2", "12_data.qcow2", "46_dup.qcow2", "46_dup.copy.qcow2"):
            hostbed.make_qcow2(j(name))
        disks = [hostbed.FileDisk("vda", j("41_chain.qcow2")),
                 hostbed.FileDisk("vdb", j("42_single.qcow2")),
                 hostbed.FileDisk("vdc", j("43_rel.qcow2")),
                 hostbed.FileDisk("vdd", j("links", "44_link.qcow2")),
                 hostbed.FileDisk("vde", j("45_raw.raw"), fmt="raw"),
                 hostbed.FileDisk("vdf", j("2_data.qcow2")),
                 hostbed.FileDisk("vdg", j("12_data.qcow2")),
                 hostbed.FileDisk("vdh", j("46_dup.qcow2")),
                 hostbed.FileDisk("vdi", j("46_dup.copy.qcow2")),
                 hostbed.RbdDisk("vdj"),
                 hostbed.FileDisk("vdk", j("48_guest.raw"), fmt="raw"),
                 hostbed.CdromDisk("hdc")]
        cls.domain = cls.stack.start_domain(DOMAIN, disks, agent=False)

    @classmethod
    def tearDownClass(cls):
        cls.domain.stop()
        shutil.rmtree(cls.d, ignore_errors=True)
        super().tearDownClass()

    def j(self, *parts):
        return os.path.join(self.d, *parts)

    def assertDisk(self, got, result, source_type, device_type, target, source, chain):
        self.assertEqual(got, {"result": result, "source_type": source_type,
                               "device_type": device_type, "target_dev": target,
                               "source": source, "backing_chain": chain})

    def test_running_domain(self):
        self.assertEqual(self.domain.state(), "running")

    def test_disks_of_the_running_domain(self):
        j = self.j
        rows = [
            # id, name, type, device, target, source, chain
            ("41", "chain", 1, 2, "vda", j("41_chain.qcow2"),
             [j("41_chain.qcow2"), j("41_chain.base.raw")]),
            ("42", "single", 1, 2, "vdb", j("42_single.qcow2"), [j("42_single.qcow2")]),
            ("43", "rel", 1, 2, "vdc", j("43_rel.qcow2"),
             [j("43_rel.qcow2"), j("43_rel.base.qcow2")]),
            # a link is resolved in the chain; the source keeps what virsh printed
            ("44", "link", 1, 2, "vdd", j("links", "44_link.qcow2"),
             [j("real", "44_target.qcow2")]),
            ("45", "raw", 1, 2, "vde", j("45_raw.raw"), [j("45_raw.raw")]),
            # disk 2 never takes disk 12's line, nor the other way round
            ("2", "data", 1, 2, "vdf", j("2_data.qcow2"), [j("2_data.qcow2")]),
            ("12", "data", 1, 2, "vdg", j("12_data.qcow2"), [j("12_data.qcow2")]),
            # read as the raw disk the domain declares, whatever its bytes claim
            ("48", "guest", 1, 2, "vdk", j("48_guest.raw"), [j("48_guest.raw")]),
            # a network disk: codes and source only, no chain
            ("31", "ceph", 4, 2, "vdj", "vmpool/31_ceph", []),
        ]
        for disk_id, name, st, dt, target, source, chain in rows:
            with self.subTest(disk=disk_id + "_" + name):
                got, r = self.probe("disk", DOMAIN, disk_id, name)
                self.assertDisk(got, 1, st, dt, target, source, chain)
                self.assertNotIn("Error", r.stderr)

    def test_two_disks_named_alike_are_an_error(self):
        got, r = self.probe("disk", DOMAIN, "46", "dup")
        self.assertEqual(got["result"], 0)
        self.assertIn("curlAPI::get_real_disk_path: 2 disks of kvtb-disks have a source named "
                      "46_dup, command: LANG=C /usr/bin/virsh domblklist kvtb-disks --details | "
                      "grep 46_dup", r.stderr)
        self.assertIn(self.j("46_dup.copy.qcow2"), r.stderr)  # the output follows

    def test_cdrom_without_source_is_never_taken(self):
        self.assertRegex(self.domain.block_list(), r"(?m)^\s*file\s+cdrom\s+hdc\s+-\s*$")
        got, r = self.probe("disk", DOMAIN, "47", "cd")
        self.assertEqual(got["result"], 0)
        self.assertEqual(got["backing_chain"], [])
        self.assertIn("curlAPI::get_real_disk_path: command: LANG=C /usr/bin/virsh domblklist "
                      "kvtb-disks --details | grep 47_cd", r.stderr)

    def test_unknown_domain(self):
        got, r = self.probe("disk", "kvtb-none", "41", "chain")
        self.assertEqual(got["result"], 0)
        self.assertIn("curlAPI::get_real_disk_path: command: LANG=C /usr/bin/virsh domblklist "
                      "kvtb-none --details | grep 41_chain", r.stderr)

    def test_command_texts_seen_by_the_tools(self):
        virsh = host_tool_standins.install(self.bed, "virsh")
        qimg = host_tool_standins.install(self.bed, "qemu-img")
        got, r = self.probe("disk", DOMAIN, "41", "chain", env={"LANG": "kvtb.marker"})
        self.assertEqual(got["result"], 1, r)
        self.assertEqual([(c["argv"], c["lang"]) for c in virsh.calls()],
                         [(["domblklist", DOMAIN, "--details"], "C"), (["dumpxml", DOMAIN], "C")])
        self.assertEqual(virsh.commands(), [
            "LANG=C /usr/bin/virsh domblklist kvtb-disks --details | grep 41_chain 2>&1",
            "LANG=C /usr/bin/virsh dumpxml kvtb-disks 2>&1"])
        # the top in the domain's driver type, the base in the format the top records; each
        # image is asked for its backing file, then read whole (without the locale prefix), so
        # that a failing qemu-img cannot end the chain early
        chain = [(self.j("41_chain.qcow2"), "qcow2"), (self.j("41_chain.base.raw"), "raw")]
        self.assertEqual([(c["argv"], c["lang"]) for c in qimg.calls()],
                         [(["info", "-f", f, "--force-share", p, "--output=json"], "kvtb.marker")
                          for p, f in chain for _ in range(2)])
        self.assertEqual(qimg.commands(), [
            text % (f, p) for p, f in chain for text in (
                "/usr/bin/qemu-img info -f %s --force-share '%s' --output=json | /bin/grep "
                "'full-backing-filename' 2>&1",
                "/usr/bin/qemu-img info -f %s --force-share '%s' --output=json 2>&1")])

        got, r = self.probe("disk", DOMAIN, "31", "ceph")
        self.assertEqual(got["result"], 1, r)
        self.assertEqual(len(qimg.calls()), 4)  # none for the network disk
        self.assertEqual(len(virsh.calls()), 3)  # and no look at its format

    def test_failing_qemu_img_fails_instead_of_cutting_the_chain(self):
        qimg = host_tool_standins.install(self.bed, "qemu-img")
        base = self.j("41_chain.base.raw")
        qimg.add_rule(["info", base], rc=1, stderr="qemu-img: Could not open image\n")
        got, r = self.probe("disk", DOMAIN, "41", "chain")
        self.assertEqual(got["result"], 0, r)
        self.assertEqual(got["backing_chain"], [self.j("41_chain.qcow2"), base])
        self.assertIn("curlAPI::get_real_disk_path: qemu-img can't read image: " + base, r.stderr)
        self.assertIn("qemu-img: Could not open image", r.stderr)

    def test_odd_backing_answer_fails(self):
        qimg = host_tool_standins.install(self.bed, "qemu-img")
        qimg.add_rule(["info"], rc=0, stdout='    "full-backing-filename",\n')
        got, r = self.probe("disk", DOMAIN, "42", "single")
        self.assertEqual(got["result"], 0)
        self.assertEqual(got["backing_chain"], [self.j("42_single.qcow2")])
        self.assertIn("Can't find backing filename. Command: /usr/bin/qemu-img info -f qcow2 "
                      "--force-share '%s' --output=json | /bin/grep 'full-backing-filename' "
                      "Result: full-backing-filename" % self.j("42_single.qcow2"), r.stderr)

    def test_hostile_names_reach_the_tools_as_one_argument(self):
        d = hostbed.disk_folder(self.j("hostile"))
        stem = "51_" + HOSTILE_NAME
        top = hostbed.make_chain(d, stem, size_mb=8, ext4=False)
        base = os.path.join(d, stem + ".base.raw")
        dom = self.stack.start_domain(HOSTILE_DOMAIN, [hostbed.FileDisk("vda", top)],
                                      agent=False)
        self.addCleanup(dom.stop)
        virsh = host_tool_standins.install(self.bed, "virsh")
        qimg = host_tool_standins.install(self.bed, "qemu-img")
        got, r = self.probe("disk", HOSTILE_DOMAIN, "51", HOSTILE_NAME)
        self.assertDisk(got, 1, 1, 2, "vda", top, [top, base])
        self.assertEqual([c["argv"] for c in virsh.calls()],
                         [["domblklist", HOSTILE_DOMAIN, "--details"],
                          ["dumpxml", HOSTILE_DOMAIN]])
        self.assertEqual([c["argv"][4] for c in qimg.calls()], [top, top, base, base])
        self.assertTrue(virsh.commands()[0].endswith(
            "grep -F -e '51_a'\\''b;$(touch${IFS}pwned2)|&`id`*' 2>&1"), virsh.commands())
        for left in ("pwned", "pwned2"):
            self.assertFalse(os.path.exists(os.path.join(self.bed.work, left)))


if __name__ == "__main__":
    stack_testcase.main()
