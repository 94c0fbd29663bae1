"""A restore writes every disk from the image that the backup recorded for that same disk (the
disk record, vm.disks), whatever the platform reports since, checks every image before it
changes anything, confirms each disk right before its restoration, and, once it has asked for
the deletion of the machine, never loses the unpacked backup without saying so. Against the
stand-in platform, with each stored image of bytes of its own: the tests look at the requests
the platform saw, in order, and at the bytes each of its disks was restored from."""

import hashlib
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from restore_bed import (  # noqa: E402
    DEPLOY_SIG, NEW_MACHINE, SafetyBed, image_bytes, move_disk, record_text)

DELETE = ("DELETE", "/vm/v3/host/101?keep_ip_busy=true")
NO_RECORD = ("The backup holds no disk record: its disk images are matched by the target "
             "devices that the platform reports now")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def params(kind):
    return "restore_type:%s,%s" % (kind, NEW_MACHINE)


def creation_state(creation):
    """What an Error says of a machine whose creation task did not complete ("did not finish"
    or "failed"); nothing once it completed."""
    return " (created; its creation task %s)" % creation if creation else ""


def deleted_notice(rest, created=None, requested=False, creation=None, restored=False):
    """The Error of a restore of type 1 that stops after it asked for the deletion of VM 101."""
    if requested:
        text = "the deletion of the VM 101 was requested and may have been carried out"
    else:
        text = "the VM 101 was deleted"
    if created:
        text += "; the VM %d created in its place%s %s" % (
            created, creation_state(creation),
            "has every disk restored" if restored else "is not restored")
    elif not requested:
        text += " and could not be created again"
    return (DEPLOY_SIG + ": " + text + "; the backup can be restored with restore_type 3. The "
            "restore directory is kept: " + rest)


def new_machine_notice(created, creation=None, restored=False):
    return DEPLOY_SIG + ": the new VM %d created by this restore%s %s" % (
        created, creation_state(creation),
        "has every disk restored" if restored else "is not restored")


class RecordBed(SafetyBed):
    """The backup "rec1" of machine 101: sys 1001 on vda, data 1002 on vdb, as recorded."""

    def setUp(self):
        super().setUp()
        self.sys = sha(self.images["vda"])
        self.data = sha(self.images["vdb"])

    def by_name(self, host_id):
        """{disk name: sha256 of what it was restored from} of a machine's disks."""
        return {self.platform.disks[d]["name"]: self.platform.disks[d].get("restored_sha256")
                for d in self.platform.hosts[host_id]["disks"]}

    def from_image(self):
        return [r for r in self.requests() if r[1].endswith("/from_image")]

    def swap_targets(self):
        """The platform gives the two disks each other's target device."""
        self.platform.disks[1001]["target_dev"] = "vdb"
        self.platform.disks[1002]["target_dev"] = "vda"

    def assertKept(self, rest=None):
        self.assertEqual(sorted(os.listdir(rest or self.rest)),
                         ["vda", "vdb", "vm.config", "vm.disks"])


class TargetsChangedSinceTheBackup(RecordBed):
    def test_each_disk_from_the_image_recorded_for_it(self):
        for kind, host_id in (("1", 104), ("2", 101), ("3", 104)):
            with self.subTest(kind=kind):
                self.setUp()
                self.swap_targets()
                r = self.restore(params(kind))
                self.assertDeployed(r)
                self.assertEqual(self.by_name(host_id), {"sys": self.sys, "data": self.data})
                self.assertEqual(self.platform.requests_to("/vm/v3/disk"), [],
                                 "the record, not the platform, names the images")
                self.assertNotIn(NO_RECORD, r.log, r)

    def test_disks_only_request_order(self):
        # Each disk is confirmed, and its time allowed read, right before its restoration.
        self.swap_targets()
        r = self.restore("restore_type:2")
        self.assertDeployed(r)
        self.assertEqual(self.requests()[3:], [
            ("GET", "/vm/v3/host/101/metadata"), ("GET", "/vm/v3/host/101"),
            ("POST", "/vm/v3/host/101/stop"), ("GET", "/vm/v3/task?where=consul_id%20EQ%20'9001'"),
            ("GET", "/vm/v3/host/101/metadata"), ("POST", "/vm/v3/disk/1001/from_image"),
            ("GET", "/vm/v3/task?where=consul_id%20EQ%20'9002'"),
            ("GET", "/vm/v3/host/101/metadata"), ("POST", "/vm/v3/disk/1002/from_image"),
            ("GET", "/vm/v3/task?where=consul_id%20EQ%20'9003'")])

    def test_archive_without_a_record(self):
        # An archive of an earlier version: the images go by the targets the platform reports,
        # read in one request, and the log says so.
        for kind in ("1", "2", "3"):
            with self.subTest(kind=kind):
                self.setUp()
                self.store(101, disk_record=None)
                r = self.restore(params(kind))
                self.assertDeployed(r)
                self.assertTrue(r.log_has("Warning", NO_RECORD), r)
                self.assertEqual(len(self.platform.requests_to("/vm/v3/disk")), 1)
                self.assertEqual(self.by_name(101 if kind == "2" else 104),
                                 {"sys": self.sys, "data": self.data})


class UnusableRecordsAndImages(RecordBed):
    """Records that disagree with the stored metadata and images that are not what the record
    says: exit 7 before any change."""

    def outside(self, name, data=b"a file outside the restore directory\n" * 300):
        path = os.path.join(self.bed.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def qcow2(self, name, *extra):
        path = os.path.join(self.bed.work, name)
        subprocess.run(["qemu-img", "create", "-f", "qcow2"] + list(extra) + [path, "1M"],
                       check=True, capture_output=True)
        with open(path, "rb") as f:
            return f.read()

    def test_refused_before_any_change(self):
        for kind in ("1", "2", "3"):
            for index in range(len(self.refusals())):
                self.setUp()
                name, files, error = self.refusals()[index]
                with self.subTest(kind=kind, case=name):
                    stored = {"vm.config": self.metadata_text(), "vda": image_bytes(101, "vda"),
                              "vdb": image_bytes(101, "vdb"),
                              "vm.disks": record_text(self.record_of(101))}
                    stored.update(files)
                    self.put_in_store("rec1", stored)
                    before = self.state()
                    r = self.restore(params(kind))
                    self.assertRun(r, 7)
                    self.assertIn("Error: " + DEPLOY_SIG + ": " + error, r.log, r)
                    self.assertEqual(self.changes(), [], r)
                    self.assertEqual(self.state(), before)

    def refusals(self):
        """(name, files of the archive beside vm.config and the two images, Error after the
        signature) of this test's bed."""
        entries = self.record_of(101)
        vdb = os.path.join(self.rest, "vdb")

        def record(change):
            copy = [dict(e) for e in entries]
            change(copy)
            return copy

        def without_data(e):
            del e[1]

        def extra_disk(e):
            e.append(dict(e[1], id="1003", image="vdc"))

        def other_image(e):
            e[1]["image"] = "vdc"

        def other_name(e):
            e[0]["name"] = "data"

        def as_qcow2(e):
            e[1]["format"] = "qcow2"

        def bigger(e):
            e[1]["virtual_size"] += 512

        backing = self.qcow2("with-backing.qcow2", "-b", self.outside("base.raw"), "-F", "raw")
        image = "image of disk ID: 1002 in the restore directory: " + vdb
        config = os.path.join(self.rest, "vm.config")
        shared = self.outside("shared")
        vmdk, vmdk_size = self.vmdk_with_an_extent_outside()
        # (name, files of the archive beside vm.config and vda, Error after the signature)
        cases = [
            ("record without a disk", {"vm.disks": record_text(record(without_data))},
             "disk ID: 1002 of the VM metadata is not in the disk record"),
            ("record with a disk more", {"vm.disks": record_text(record(extra_disk))},
             "disk ID: 1003 of the disk record is not a disk of the VM metadata"),
            ("record naming another file", {"vm.disks": record_text(record(other_image))},
             "image of disk ID: 1002 in the restore directory: " +
             os.path.join(self.rest, "vdc") + " can't be read: No such file or directory"),
            ("record naming the disk otherwise", {"vm.disks": record_text(record(other_name))},
             'disk ID: 1001 is named "sys" in the VM metadata and "data" in the disk record'),
            ("record that is no JSON", {"vm.disks": "vda=1001\n"},
             "the disk record is no JSON: syntax error"),
            ("record as a link", {"vm.disks": {"symlink": self.outside(
                "record", record_text(entries).encode())}},
             "the disk record " + os.path.join(self.rest, "vm.disks") + " is a symbolic link"),
            ("image as a link to another image", {"vdb": {"symlink": "vda"}},
             image + " is a symbolic link"),
            ("image as a link outside", {"vdb": {"symlink": self.outside("elsewhere")}},
             image + " is a symbolic link"),
            ("image as a hard link outside", {"vdb": {"hardlink": self.outside("other")}},
             image + " has other names (hard links)"),
            ("empty image", {"vdb": b""}, image + " has the virtual size 0 bytes read as raw "
             "where the backup recorded 14336"),
            ("image larger than recorded", {"vdb": image_bytes(101, "vdb") + b"x" * 512},
             image + " has the virtual size 14848 bytes read as raw where the backup recorded "
             "14336"),
            ("image smaller than recorded", {"vm.disks": record_text(record(bigger))},
             image + " has the virtual size 14336 bytes read as raw where the backup recorded "
             "14848"),
            ("raw image recorded as qcow2", {"vm.disks": record_text(record(as_qcow2))},
             image + " can't be read by qemu-img as qcow2: "),
            ("image with a backing file", {"vdb": backing, "vm.disks": record_text(
                record(lambda e: e[1].update(format="qcow2", virtual_size=1 << 20)))},
             image + " has a backing file"),
            ("images as two names of a file outside", {"vda": {"hardlink": shared},
                                                       "vdb": {"hardlink": shared}},
             "image of disk ID: 1001 in the restore directory: " +
             os.path.join(self.rest, "vda") + " has other names (hard links)"),
            ("image in a format that names files of its own", {"vdb": vmdk, "vm.disks": record_text(
                record(lambda e: e[1].update(format="vmdk", virtual_size=vmdk_size)))},
             "disk ID: 1002 has an image format that a restore does not accept: vmdk (only raw "
             "and qcow2 are)"),
            ("metadata as a link", {"vm.config": {"symlink": self.outside(
                "metadata", self.metadata_text().encode())}},
             "failed to open VM config: " + config + " is a symbolic link"),
            ("metadata as a named pipe", {"vm.config": {"fifo": True}},
             "failed to open VM config: " + config + " is not a regular file"),
        ]
        return cases

    def vmdk_with_an_extent_outside(self):
        """A vmdk descriptor whose extent is a file outside the restore directory, and its
        virtual size as qemu-img reads it."""
        import json
        extent = self.outside("extent.raw", image_bytes(101, "vdb"))
        text = ('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
                'createType="monolithicFlat"\n\nRW %d FLAT "%s" 0\n\n'
                'ddb.virtualHWVersion = "4"\n' % (len(image_bytes(101, "vdb")) // 512, extent))
        path = self.outside("descriptor.vmdk", text.encode())
        info = subprocess.run(["qemu-img", "info", "-f", "vmdk", "--output=json", path],
                              check=True, capture_output=True, text=True).stdout
        return text.encode(), json.loads(info)["virtual-size"]

    def metadata_text(self):
        import json
        return json.dumps(self.stored_metadata(), separators=(",", ":"))

    def test_raw_image_is_never_probed(self):
        # The guest wrote a qcow2 header at the start of its raw disk: read as raw, the image
        # has the size recorded; probed, it would seem a 1 MiB qcow2 image.
        header = self.qcow2("guest.qcow2")
        data = header + b"\0" * (512 - len(header) % 512)
        entries = self.record_of(101)
        entries[1]["virtual_size"] = len(data)
        self.put_in_store("rec1", {"vm.config": self.metadata_text(),
                                   "vda": image_bytes(101, "vda"), "vdb": data,
                                   "vm.disks": record_text(entries)})
        r = self.restore("restore_type:2")
        self.assertDeployed(r)
        self.assertEqual(self.by_name(101), {"sys": self.sys, "data": sha(data)})


class LinkedImages(RecordBed):
    def test_identical_disks_as_two_names_of_one_file(self):
        # A deduplicating archiver hands two identical images back as two names of one file,
        # both in the restore directory.
        same = image_bytes(101, "vda")
        self.put_in_store("rec1", {"vm.config": self.metadata_text(), "vda": same,
                                   "vdb": {"hardlink": os.path.join(self.rest, "vda")},
                                   "vm.disks": record_text(self.record_of(101))})
        r = self.restore("restore_type:2")
        self.assertDeployed(r)
        self.assertEqual(self.by_name(101), {"sys": sha(same), "data": sha(same)})

    def metadata_text(self):
        import json
        return json.dumps(self.stored_metadata(), separators=(",", ":"))


class OldArchiveThenTheAdvisedNewMachine(RecordBed):
    def test_the_kept_backup_records_the_images_chosen(self):
        # The backup saw sys 1001 on vdb and data 1002 on vda and holds no record. Type 1 takes
        # the images by the targets the platform reports, deletes 101 and cannot create it
        # again, or is stopped while 101 is deleted; the type 3 run it advises finds the stored
        # disks gone from the platform, and its own disks get vda and vdb in list order: only
        # the record written before the deletion tells them apart.
        def creation_refused(p):
            p.add_rule("/vm/v3/host/metadata", method="POST", status=400,
                       body={"error": {"code": 2004, "msg": "refused"}})

        def deletion_endless(p):
            p.set_task_script("delete", ["running"])

        def failed(run):
            return run.wait(timeout=120), 7, deleted_notice(self.rest)

        def stopped_in_the_deletion(run):
            run.wait_for_stdout("Task: 9001 status: running", 60)
            run.signal(signal.SIGTERM)
            return run.wait(timeout=60), 17, deleted_notice(self.rest, requested=True)

        # (the platform, how the type 1 run ends: its result, exit code and Error)
        cases = [("creation refused", creation_refused, failed),
                 ("shutdown in the deletion task", deletion_endless, stopped_in_the_deletion)]
        for name, spoil, end in cases:
            with self.subTest(name):
                self.setUp()
                self.swap_targets()
                self.images = self.store(101, disk_record=None)
                spoil(self.platform)
                run = self.bed.start(["-r", "rec1", "-d", self.tmp, "-m", "media", "-T", "42",
                                      "-e", "last:true,restore_type:1"])
                self.addCleanup(run.kill)
                r, rc, notice = end(run)
                self.assertEqual(r.rc, rc, r)
                self.assertTrue(r.log_has("Error", notice), r)
                self.assertKept()
                import json
                with open(os.path.join(self.rest, "vm.disks")) as f:
                    record = json.load(f)
                self.assertEqual([(d["id"], d["name"], d["image"]) for d in record["disks"]],
                                 [(1001, "sys", "vdb"), (1002, "data", "vda")])
                # The platform carries out a deletion that the stopped run left running.
                with self.platform.lock:
                    for task in self.platform.tasks.values():
                        if task["name"] == "delete" and task["status"] == "running":
                            task["_done"]()
                self.assertNotIn(101, self.platform.hosts)
                r = self.restore(params("3"))
                self.assertRun(r, 0)
                self.assertFalse(os.path.exists(self.rest))
                self.assertEqual(self.by_name(104), {"sys": sha(self.images["vdb"]),
                                                     "data": sha(self.images["vda"])})


class CreatedDisksListedInAnotherOrder(RecordBed):
    """Two stored disks of one name and one size: only their boot order tells them apart, and
    the created machine lists them the other way round."""

    def setUp(self):
        super().setUp()
        self.platform.disks[1002].update(name="sys", size_mib=self.platform.disks[1001]["size_mib"])
        self.images = self.store(101)

    def test_each_created_disk_from_the_image_of_its_stored_disk(self):
        def listed_backwards(p):
            p.hosts[104]["disks"].reverse()

        for kind in ("1", "3"):
            with self.subTest(kind=kind):
                self.setUp()
                self.platform.after_task("create", listed_backwards)
                r = self.restore(params(kind))
                self.assertDeployed(r)
                # 1005 was created from 1001 (boot order 1), 1006 from 1002.
                self.assertEqual({d: self.platform.disks[d].get("restored_sha256")
                                  for d in (1005, 1006)},
                                 {1005: sha(self.images["vda"]), 1006: sha(self.images["vdb"])})


class CreatedMachineUnlikeTheStored(RecordBed):
    """The platform creates a machine other than the one asked for: its disks in another
    order, one too many, one too few. No disk is restored; type 1 has deleted the machine and
    says so, type 3 names the machine it created."""

    def setUp(self):
        super().setUp()
        # Two disks of one name: only their sizes tell them apart.
        for disk_id in (1001, 1002):
            self.platform.disks[disk_id]["name"] = "disk"
        self.images = self.store(101)

    def created(self, disks):
        metadata = self.stored_metadata()
        metadata["id"] = 104
        metadata["disks"] = disks(metadata["disks"])
        self.platform.add_rule("/vm/v3/host/104/metadata", body={"metadata": metadata},
                               times=None)

    def test_no_disk_is_restored(self):
        def swapped(d):
            # the sizes swapped, each in the other's place in the boot order
            return [dict(d[1], id=1005, boot_order=1), dict(d[0], id=1006, boot_order=2)]

        def one_more(d):
            return [dict(d[0], id=1005), dict(d[1], id=1006), dict(d[1], id=1007)]

        def only_the_first(d):
            return [dict(d[0], id=1005)]

        cases = [
            (swapped, "the created VM 104 has the disk ID: 1005 of 51200 MiB where the disk "
             "ID: 1001 of 20480 MiB was asked for"),
            (one_more, "the created VM 104 has 3 disks where 2 were asked for"),
            (only_the_first, "the created VM 104 has 1 disks where 2 were asked for"),
        ]
        for kind in ("1", "3"):
            for disks, error in cases:
                with self.subTest(kind=kind, disks=disks.__name__):
                    self.setUp()
                    self.created(disks)
                    r = self.restore(params(kind))
                    self.assertRun(r, 7)
                    self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": " + error), r)
                    self.assertEqual(self.from_image(), [])
                    if kind == "1":
                        self.assertTrue(r.log_has("Error", deleted_notice(self.rest, 104)), r)
                        self.assertKept()
                    else:
                        self.assertTrue(r.log_has("Error", new_machine_notice(104)), r)
                        self.assertFalse(os.path.exists(self.rest))


class DiskLeavesBeforeItsRestoration(RecordBed):
    def test_disk_moved_away_after_the_check(self):
        def away(disk_id, state="active"):
            return lambda p: move_disk(p, disk_id, 103, state)

        # (restore type, the task after which the disk leaves, the disk, disks restored)
        cases = [
            ("2", "stop", 1002, ["1001"]),
            ("2", "restore", 1002, ["1001"]),
            ("2", "stop", 1001, []),
            ("1", "stop", 1006, ["1005"]),
        ]
        for kind, action, disk_id, restored in cases:
            with self.subTest(kind=kind, action=action, disk=disk_id):
                self.setUp()
                self.platform.after_task(action, away(disk_id))
                r = self.restore(params(kind))
                self.assertRun(r, 7)
                vm = 101 if kind == "2" else 104
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": disk ID: %d is no longer a "
                                          "disk of the VM %d" % (disk_id, vm)), r)
                self.assertEqual(self.from_image(), [
                    ("POST", "/vm/v3/disk/%s/from_image" % d) for d in restored])
                self.assertNotIn("restored_sha256", self.platform.disks[disk_id])
                if kind == "1":
                    self.assertTrue(r.log_has("Error", deleted_notice(self.rest, 104)), r)
                    self.assertKept()


class AfterTheDeletion(RecordBed):
    """Once type 1 has asked for the deletion, every failure keeps the unpacked backup, the
    record included, and says what became of the machine."""

    def test_failures(self):
        def refused(method, path):
            def spoil(p):
                p.add_rule(path, method=method, status=400,
                           body={"error": {"code": 2004, "msg": "refused"}})
            return spoil

        def task_fails(action):
            return lambda p: p.set_task_script(action, ["running", "failed"])

        # A deletion the platform refused changed nothing: test_restore_outcomes.
        cases = [
            (task_fails("delete"), "deletion of the VM 101 failed", None, True),
            (refused("POST", "/vm/v3/host/metadata"), "creation of a new VM has failed", None,
             False),
            (task_fails("create"), "creation of the VM 104 failed", (104, "failed"), False),
            (refused("POST", "/vm/v3/host/104/stop"), "can't stop VM with ID 104", 104, False),
            (task_fails("stop"), "stopping of the VM 104 failed", 104, False),
            (refused("POST", "/vm/v3/disk/1006/from_image"),
             "restoration of disk image with ID: 1006has failed", 104, False),
            (task_fails("restore"), "restoration of the disk with ID 1005 failed", 104, False),
        ]
        for spoil, error, created, requested in cases:
            with self.subTest(error):
                self.setUp()
                spoil(self.platform)
                r = self.restore("restore_type:1")
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": " + error), r)
                created, creation = created if isinstance(created, tuple) else (created, None)
                self.assertTrue(r.log_has("Error", deleted_notice(
                    self.rest, created, requested, creation)), r)
                self.assertKept()

    def test_start_that_fails_after_every_disk(self):
        # Every disk was restored before the start failed: the Error says so, for the machine
        # created in place of the deleted one as for a new one.
        for kind in ("1", "3"):
            with self.subTest(kind=kind):
                self.setUp()
                self.platform.set_task_script("start", ["running", "failed"])
                r = self.restore(params(kind) + ",wake_up_on_restore:yes")
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": start of the VM 104 failed"),
                                r)
                if kind == "1":
                    self.assertTrue(r.log_has("Error", deleted_notice(
                        self.rest, 104, restored=True)), r)
                    self.assertKept()
                else:
                    self.assertTrue(r.log_has("Error", new_machine_notice(104, restored=True)), r)
                    self.assertFalse(os.path.exists(self.rest))
                self.assertEqual(self.by_name(104), {"sys": self.sys, "data": self.data})

    def test_new_machine_that_fails_after_its_creation(self):
        self.platform.set_task_script("stop", ["running", "failed"])
        r = self.restore(params("3"))
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": stopping of the VM 104 failed"), r)
        self.assertTrue(r.log_has("Error", new_machine_notice(104)), r)
        self.assertFalse(os.path.exists(self.rest))

    def start(self, kind):
        run = self.bed.start(["-r", "rec1", "-d", self.tmp, "-m", "media", "-T", "42",
                              "-e", "last:true," + params(kind)])
        self.addCleanup(run.kill)
        return run

    def test_shutdown(self):
        def slow_delete(p):
            p.add_rule("/vm/v3/host/101", method="DELETE", status=None, delay=30)

        def endless(action):
            return lambda p: p.set_task_script(action, ["running"])

        def delete_sent(run):
            deadline = time.time() + 60
            while DELETE not in self.requests() and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)

        def task_running(task):
            return lambda run: run.wait_for_stdout("Task: %d status: running" % task, 60)

        # (the platform, when to send SIGTERM, the machine created, deletion confirmed)
        cases = [
            ("delete request", slow_delete, delete_sent, None, False),
            ("delete task", endless("delete"), task_running(9001), None, False),
            ("create task", endless("create"), task_running(9002), (104, "did not finish"),
             True),
            ("stop task", endless("stop"), task_running(9003), 104, True),
            ("first disk", endless("restore"), task_running(9004), 104, True),
        ]
        for name, spoil, moment, created, deleted in cases:
            with self.subTest(name):
                self.setUp()
                spoil(self.platform)
                run = self.start("1")
                moment(run)
                run.signal(signal.SIGTERM)
                r = run.wait(timeout=60)
                self.assertEqual(r.rc, 17, r)
                created, creation = created if isinstance(created, tuple) else (created, None)
                self.assertTrue(r.log_has("Error", deleted_notice(
                    self.rest, created, not deleted, creation)), r)
                self.assertKept()

    def test_new_machine_whose_creation_is_cut_short(self):
        # The platform gave the new machine's id before its creation task ended: the machine
        # exists with the addresses the user gave, and the Error must name it.
        def shutdown(run):
            run.wait_for_stdout("Task: 9001 status: running", 60)
            run.signal(signal.SIGTERM)
            return run.wait(timeout=60), 17

        def task_failure(run):
            return run.wait(timeout=120), 7

        cases = [("shutdown in the creation task", ["running"], shutdown, "did not finish"),
                 ("creation task failing", ["running", "failed"], task_failure, "failed")]
        for name, script, end, creation in cases:
            with self.subTest(name):
                self.setUp()
                self.platform.set_task_script("create", script)
                r, rc = end(self.start("3"))
                self.assertEqual(r.rc, rc, r)
                self.assertTrue(r.log_has("Error", new_machine_notice(104, creation)), r)
                self.assertEqual(self.from_image(), [])

    def test_shutdown_then_the_advised_new_machine(self):
        # The backup recorded sys 1001 on vdb and data 1002 on vda; the machines the restores
        # create get vda and vdb in list order. Once 101 is deleted, only the record knows.
        self.swap_targets()
        self.images = self.store(101)
        self.platform.set_task_script("stop", ["running"])
        run = self.start("1")
        run.wait_for_stdout("Task: 9003 status: running", 60)
        run.signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=60).rc, 17)
        self.platform.set_task_script("stop", [])
        r = self.restore(params("3"))
        self.assertRun(r, 0)
        self.assertEqual(self.by_name(105), {"sys": sha(self.images["vdb"]),
                                             "data": sha(self.images["vda"])})


class DisksTheBackupDoesNotHold(RecordBed):
    def test_type_1_names_each_before_the_deletion(self):
        with self.platform.lock:
            self.platform._new_disk(self.platform.hosts[101], "added", 1024, None, 2)
        r = self.restore("restore_type:1")
        self.assertDeployed(r)
        warning = ('The disk ID: 1005 "added" of the VM 101 is not in the backup: it is '
                   "deleted with the VM")
        self.assertTrue(r.log_has("Warning", warning), r)
        self.assertLess(r.log.index(warning), r.log.index("Deletion of existing VM"))


if __name__ == "__main__":
    kvbed.main()
