#!/usr/bin/env python3
"""The round trip on the real stack: a running machine with data written through its agent is
backed up, written again, and restored by each restore type through the stand-in platform
acting on real domains; every disk as restored equals the backed-up state byte for byte
(qemu-img compare), and the machine, started with wake_up_on_restore, gives back through its
agent the data of the backup and not what was written after it. A machine whose disks' targets
are not in the order of its disk list gets each disk back from the image of that same disk."""

import json
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
from backup_testcase import hostbed  # noqa: E402
import domain_platform  # noqa: E402

DOMAIN = "kvtb-restore"
VM = 801
BEFORE = b"written before the backup\n"
DATA_BEFORE = b"DATA BEFORE THE BACKUP"
DATA_AFTER = b"DATA AFTER THE BACKUP!"


class RoundTrip(backup_testcase.BackupCase):
    def setUp(self):
        super().setUp()
        self.d = hostbed.disk_folder(tempfile.mkdtemp(prefix="restore-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, self.d, ignore_errors=True)
        self.platform = domain_platform.DomainPlatform(self.stack, os.path.join(self.d, "platform"))
        self.server.httpd.platform = self.platform
        self.platform.set_task_plan(polls=0)
        self.bed.write_module_config(self.server.url, timeout=600)
        top = hostbed.make_chain(self.d, "81_sys")
        data = hostbed.make_qcow2(os.path.join(self.d, "82_data.qcow2"))
        self.dom = self.stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", top),
                                                    hostbed.FileDisk("vdb", data)],
                                           wait_agent=True)
        self.addCleanup(self.stop_domains)
        self.platform.add_real_vm("round-trip", DOMAIN, [(81, "sys"), (82, "data")], host_id=VM)

    def stop_domains(self):
        self.dom.stop()
        for host in list(self.platform.hosts.values()):
            if str(host.get("live_domain", "")).startswith("kvtb-rt"):
                self.stack.domain(host["live_domain"]).stop()

    def read_vdb(self, dom):
        rc, out, err = dom.exec(["/bin/dd", "if=/dev/vdb", "bs=4096", "skip=1", "count=1"])
        self.assertEqual(rc, 0, err)
        return out[:len(DATA_BEFORE)]

    def round_trip(self, params):
        self.dom.write_file("/mnt/before.txt", BEFORE)
        self.dom.write_disk("/dev/vdb", 4096, DATA_BEFORE)
        r = self.backup(VM, name="rt")
        self.assertRun(r, 0)
        expected = domain_platform.backed_up_images(self.bed.kvfd_stored("rt"), self.d)
        self.dom.write_file("/mnt/after.txt", b"written after the backup\n")
        self.dom.write_disk("/dev/vdb", 4096, DATA_AFTER)

        r = self.bed.run(["-r", "rt", "-d", self.tmp, "-m", "media", "-T", "42", "-e",
                          "last:true,wake_up_on_restore:yes," + params], timeout=900)
        self.assertRun(r, 0)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "rt.rest")), repr(r))
        host = self.platform.hosts[max(self.platform.hosts)]
        for disk_id in host["disks"]:
            target = self.platform.disks[disk_id]["target_dev"]
            hostbed.run([hostbed.QEMU_IMG, "compare", "-q", "-f", "raw", "-F", "raw",
                         self.platform.restored_copies[disk_id], expected[target]], timeout=600)
        self.assertEqual(sorted(self.platform.disks[d]["target_dev"] for d in host["disks"]),
                         sorted(expected))
        restored = self.stack.domain(host["live_domain"])
        self.assertEqual(restored.state(), "running")
        restored.wait_agent()
        self.assertEqual(restored.read_file("/mnt/before.txt"), BEFORE)
        rc, _, _ = restored.exec(["/bin/sh", "-c", "test -e /mnt/after.txt"])
        self.assertNotEqual(rc, 0, "what was written after the backup is gone")
        self.assertEqual(self.read_vdb(restored), DATA_BEFORE)
        return host, r

    def test_disks_only(self):
        host, r = self.round_trip("restore_type:2")
        self.assertEqual(host["id"], VM)
        self.assertEqual(host["live_domain"], DOMAIN)

    def test_delete_and_create_again(self):
        host, r = self.round_trip("restore_type:1")
        self.assertNotIn(VM, self.platform.hosts)
        self.assertEqual(self.dom.state(), "undefined")
        self.assertEqual(host["live_domain"], "kvtb-rt%d" % host["id"])

    def test_new_machine_beside_the_old_one(self):
        host, r = self.round_trip("restore_type:3,ip_address:10.9.9.9,"
                                  "mac_address:52:54:00:12:34:56")
        self.assertNotEqual(host["id"], VM)
        self.assertEqual(self.dom.state(), "running", "the old machine stays")
        self.assertEqual(self.read_vdb(self.dom), DATA_AFTER)


class TargetsOutOfListOrder(backup_testcase.BackupCase):
    """A machine whose first disk in the platform's list, "sys", is vdb and whose second, "data",
    is vda. Re-created, it gets its disks' targets in list order (sys vda, data vdb): each disk
    must still come from the image of the disk of the same name, not of the same target."""

    STORED_TARGETS = {"sys": "vdb", "data": "vda"}

    def setUp(self):
        super().setUp()
        self.d = hostbed.disk_folder(tempfile.mkdtemp(prefix="targets-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, self.d, ignore_errors=True)
        self.platform = domain_platform.DomainPlatform(self.stack, os.path.join(self.d, "platform"))
        self.server.httpd.platform = self.platform
        self.platform.set_task_plan(polls=0)
        self.bed.write_module_config(self.server.url, timeout=600)
        sys_top = hostbed.make_chain(self.d, "91_sys")
        data = hostbed.make_qcow2(os.path.join(self.d, "92_data.qcow2"))
        self.dom = self.stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", data),
                                                    hostbed.FileDisk("vdb", sys_top)],
                                           wait_agent=True)
        self.addCleanup(self.stop_domains)
        self.platform.add_real_vm("targets", DOMAIN, [(91, "sys"), (92, "data")], host_id=VM)
        for disk_id, target in ((91, "vdb"), (92, "vda")):
            self.platform.disks[disk_id]["target_dev"] = target

    def stop_domains(self):
        self.dom.stop()
        for host in list(self.platform.hosts.values()):
            if str(host.get("live_domain", "")).startswith("kvtb-rt"):
                self.stack.domain(host["live_domain"]).stop()

    def restore_and_compare(self, params):
        self.dom.write_disk("/dev/vda", 4096, b"ON THE DATA DISK")
        self.dom.write_disk("/dev/vdb", 4096, b"ON THE SYS DISK")
        r = self.backup(VM, name="targets")
        self.assertRun(r, 0)
        expected = domain_platform.backed_up_images(self.bed.kvfd_stored("targets"), self.d)
        self.assertEqual(sorted(expected), ["vda", "vdb"])
        r = self.bed.run(["-r", "targets", "-d", self.tmp, "-m", "media", "-T", "42", "-e",
                          "last:true," + params], timeout=900)
        self.assertRun(r, 0)
        host = self.platform.hosts[max(self.platform.hosts)]
        names = {}
        for disk_id in host["disks"]:
            name = self.platform.disks[disk_id]["name"]
            names[name] = self.platform.disks[disk_id]["target_dev"]
            hostbed.run([hostbed.QEMU_IMG, "compare", "-q", "-f", "raw", "-F", "raw",
                         self.platform.restored_copies[disk_id],
                         expected[self.STORED_TARGETS[name]]], timeout=600)
        return host, names

    def test_disks_only(self):
        host, names = self.restore_and_compare("restore_type:2")
        self.assertEqual(host["id"], VM)
        self.assertEqual(names, self.STORED_TARGETS)

    def test_delete_and_create_again(self):
        host, names = self.restore_and_compare("restore_type:1")
        self.assertNotIn(VM, self.platform.hosts)
        self.assertEqual(names, {"sys": "vda", "data": "vdb"}, "the targets the new machine got")


class TargetsSwappedAfterTheBackup(backup_testcase.BackupCase):
    """Between the backup and the restore, the machine's two disks swap their target devices
    (sys 81 was vda and is vdb, data 82 was vdb and is vda), on the domain and in what the
    platform reports. Each disk must come back from its own backup, by the record the backup
    wrote, whatever target it has now or gets in a created machine."""

    def setUp(self):
        super().setUp()
        self.d = hostbed.disk_folder(tempfile.mkdtemp(prefix="swapped-", dir=self.stack.dir))
        self.addCleanup(shutil.rmtree, self.d, ignore_errors=True)
        self.platform = domain_platform.DomainPlatform(self.stack, os.path.join(self.d, "platform"))
        self.server.httpd.platform = self.platform
        self.platform.set_task_plan(polls=0)
        self.bed.write_module_config(self.server.url, timeout=600)
        self.sys = hostbed.make_chain(self.d, "81_sys")
        self.data = hostbed.make_qcow2(os.path.join(self.d, "82_data.qcow2"))
        self.dom = self.stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", self.sys),
                                                    hostbed.FileDisk("vdb", self.data)],
                                           wait_agent=True)
        self.addCleanup(self.stop_domains)
        self.platform.add_real_vm("swapped", DOMAIN, [(81, "sys"), (82, "data")], host_id=VM)

    def stop_domains(self):
        self.stack.domain(DOMAIN).stop()
        for host in list(self.platform.hosts.values()):
            if str(host.get("live_domain", "")).startswith("kvtb-rt"):
                self.stack.domain(host["live_domain"]).stop()

    def back_up_and_swap(self):
        """The backup "sw" with bytes of each disk's own; then the targets swap. Returns the
        backed-up images by disk name."""
        self.dom.write_disk("/dev/vda", 4096, b"ON THE SYS DISK")
        self.dom.write_disk("/dev/vdb", 4096, b"ON THE DATA DISK")
        r = self.backup(VM, name="sw")
        self.assertRun(r, 0)
        stored = self.bed.kvfd_stored("sw")
        with open(next(e["stored"] for e in stored if e["name"] == "vm.disks")) as f:
            record = json.load(f)
        self.assertEqual([(d["id"], d["name"], d["image"]) for d in record["disks"]],
                         [(81, "sys", "vda"), (82, "data", "vdb")])
        expected = domain_platform.backed_up_images(stored, self.d)
        self.dom.stop()
        self.dom = self.stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", self.data),
                                                    hostbed.FileDisk("vdb", self.sys)])
        self.platform.disks[81]["target_dev"] = "vdb"
        self.platform.disks[82]["target_dev"] = "vda"
        return {"sys": expected["vda"], "data": expected["vdb"]}

    def restore_args(self, params):
        return ["-r", "sw", "-d", self.tmp, "-m", "media", "-T", "42", "-e", "last:true," + params]

    def assertEachDiskFromItsOwnBackup(self, host, expected):
        self.assertEqual(sorted(self.platform.disks[d]["name"] for d in host["disks"]),
                         ["data", "sys"])
        for disk_id in host["disks"]:
            name = self.platform.disks[disk_id]["name"]
            hostbed.run([hostbed.QEMU_IMG, "compare", "-q", "-f", "raw", "-F", "raw",
                         self.platform.restored_copies[disk_id], expected[name]], timeout=600)

    def restore_swapped(self, params):
        expected = self.back_up_and_swap()
        r = self.bed.run(self.restore_args(params), timeout=900)
        self.assertRun(r, 0)
        self.assertNotIn("no disk record", r.log)
        host = self.platform.hosts[max(self.platform.hosts)]
        self.assertEachDiskFromItsOwnBackup(host, expected)
        return host

    def test_disks_only(self):
        host = self.restore_swapped("restore_type:2")
        self.assertEqual(host["id"], VM)

    def test_delete_and_create_again(self):
        host = self.restore_swapped("restore_type:1")
        self.assertNotIn(VM, self.platform.hosts)
        self.assertEqual({self.platform.disks[d]["name"]: self.platform.disks[d]["target_dev"]
                          for d in host["disks"]}, {"sys": "vda", "data": "vdb"})

    def test_new_machine_beside_the_old_one(self):
        host = self.restore_swapped("restore_type:3,ip_address:10.9.9.9,"
                                    "mac_address:52:54:00:12:34:56")
        self.assertNotEqual(host["id"], VM)

    def test_shutdown_after_the_deletion_then_a_new_machine(self):
        expected = self.back_up_and_swap()
        self.platform.set_task_script("stop", ["running"])
        run = self.bed.start(self.restore_args("restore_type:1"))
        self.addCleanup(run.kill)
        run.wait_for_stdout("Task: 9003 status: running", timeout=600)
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=120)
        self.assertEqual(r.rc, 17, r)
        self.assertNotIn(VM, self.platform.hosts)
        rest = os.path.join(self.tmp, "sw.rest")
        self.assertEqual(sorted(os.listdir(rest)), ["vda", "vdb", "vm.config", "vm.disks"])
        self.assertIn("restore_type 3. The restore directory is kept: " + rest, r.log)
        self.platform.set_task_script("stop", [])
        r = self.bed.run(self.restore_args(
            "restore_type:3,ip_address:10.9.9.9,mac_address:52:54:00:12:34:56"), timeout=900)
        self.assertRun(r, 0)
        self.assertEachDiskFromItsOwnBackup(self.platform.hosts[max(self.platform.hosts)],
                                            expected)


if __name__ == "__main__":
    backup_testcase.main()
