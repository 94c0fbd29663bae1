#!/usr/bin/env python3
"""A running machine whose disks an earlier backup left on overlays: the backup refuses with an
Error for each disk that names the command taking the overlay back, and that command, pasted
into a shell as it is printed, puts the disk back on its own image, a file disk as well as a
Ceph disk."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
from backup_testcase import hostbed  # noqa: E402

DOMAIN = "kvtb-way-back"
SIG = "curlAPI::get_real_disk_path: "
# The command an Error names, between "(" and "), remove the overlay files".
COMMAND = re.compile(r"commit it into the disk \((virsh blockcommit .*)\), remove the overlay "
                     r"files, then back up again")


def live_index(dom, target, own):
    """The index that the running domain's XML gives the disk's own image in the backing chain
    of target; None when it gives none."""
    root = ElementTree.fromstring(hostbed.virsh("dumpxml", dom.name).stdout)
    for disk in root.iter("disk"):
        if disk.find("target").get("dev") != target:
            continue
        for store in disk.iter("backingStore"):
            source = store.find("source")
            if source is not None and own in (source.get("file"), source.get("name")):
                return store.get("index")
    return None


class DisksLeftOnOverlays(backup_testcase.OwnDomainCase):
    """vda a qcow2 151_data, vdb the Ceph image vmpool/152_ceph of the class's own."""

    DOMAIN = DOMAIN
    FOLDER = "way-back-"

    @classmethod
    def make_domain(cls, d):
        cls.data = hostbed.make_qcow2(os.path.join(d, "151_data.qcow2"))
        cls.ceph_image = "vmpool/152_ceph"
        backup_testcase.rbd(cls.stack, "create", "--size", "16M", cls.ceph_image)
        cls.dom = cls.stack.start_domain(cls.DOMAIN, [
            hostbed.FileDisk("vda", cls.data), hostbed.RbdDisk("vdb", cls.ceph_image)],
            wait_agent=True)
        cls.own = {"vda": cls.data, "vdb": cls.ceph_image}

    def leave_on_overlays(self):
        """Puts each disk on an overlay in a folder of the test's own, as a backup that did not
        finish leaves it, and writes a marker into each through the overlay; returns target ->
        (overlay, marker)."""
        folder = hostbed.disk_folder(tempfile.mkdtemp(prefix="overlays-", dir=self.d))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # before the folder goes: a disk the test left on an overlay is committed back first
        self.addCleanup(self.dom.put_right)
        overlays = {t: os.path.join(folder, "%s.earlier.qcow2" % t) for t in self.own}
        hostbed.virsh("snapshot-create-as", self.DOMAIN, "earlier", "--disk-only",
                      "--no-metadata", "--atomic",
                      *[a for t, path in sorted(overlays.items())
                        for a in ("--diskspec", "%s,file=%s" % (t, path))], timeout=120)
        self.assertEqual(self.sources(self.dom), overlays)
        left = {}
        for target, overlay in overlays.items():
            marker = ("written on the overlay of %s" % target).encode()
            self.dom.write_disk("/dev/" + target, 1 << 20, marker)
            left[target] = (overlay, marker)
        return left

    def read_own(self, target, length):
        source = self.own[target]
        if target == "vdb":
            return hostbed.read_image("rbd:" + source, 1 << 20, length, bed=self.stack)
        return hostbed.read_image(source, 1 << 20, length)

    def test_the_command_of_each_error_puts_the_disk_back_on_its_own_image(self):
        vm = self.platform.add_real_vm("way-back", self.DOMAIN, [(151, "data"), (152, "ceph")])
        left = self.leave_on_overlays()
        names = {"vda": "151_data", "vdb": "152_ceph"}
        # one backup names the first disk it cannot find: each run after one is put back
        for target in ("vda", "vdb"):
            overlay, marker = left[target]
            index = live_index(self.dom, target, self.own[target])
            self.assertIsNotNone(index, "libvirt gives the own image of %s no index" % target)
            r = self.backup(vm)
            self.assertEqual(r.rc, 6, repr(r))
            commands = COMMAND.findall(r.log)
            self.assertEqual(len(commands), 1, "%s: %r" % (target, r))
            said = subprocess.run(["sh", "-c", commands[0]], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=300)
            self.assertEqual(said.returncode, 0, "%s: %s: %s%s" % (
                target, commands[0], said.stdout, said.stderr))
            self.assertEqual(self.sources(self.dom)[target], self.own[target])
            self.assertNotIn(overlay, hostbed.virsh("dumpxml", self.DOMAIN).stdout)
            self.assertEqual(self.read_own(target, len(marker)), marker)
            os.remove(overlay)
            with self.subTest(error_text=target):  # after the command: a wrong text still
                self.assertTrue(r.log_has("Error", (  # lets the next disk be tried
                    "%sthe disk %s (target %s) of %s is not on its own file %s but on the "
                    "overlay %s, a snapshot that was not committed (an earlier backup that did "
                    "not finish leaves one): commit it into the disk (virsh blockcommit %s %s "
                    "--base '%s[%s]' --active --pivot), remove the overlay files, then back up "
                    "again") % (SIG, names[target], target, self.DOMAIN, self.own[target],
                                overlay, self.DOMAIN, target, target, index)), repr(r))
        r = self.backup(vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertEqual(self.sources(self.dom), self.own)
        self.assertEqual(self.leftovers(), [], repr(r))


if __name__ == "__main__":
    backup_testcase.main()
