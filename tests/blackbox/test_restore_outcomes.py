"""What a restore leaves and says when it ends: a restore that exits 0 wrote every disk from its
own image, a kept backup survives the runs after it, and a restore that fails or is stopped
midway names what it changed. Against the stand-in platform, with each stored image of bytes of
its own and qemu-img reading the images."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
import test_restore_disk_record as records  # noqa: E402
from restore_bed import DEPLOY_SIG, image_bytes, record_text, task_path  # noqa: E402

sha = records.sha
params = records.params


def creation_refused(p):
    p.add_rule("/vm/v3/host/metadata", method="POST", status=400,
               body={"error": {"code": 2004, "msg": "refused"}})


class OutcomeBed(records.RecordBed):
    def outside(self, name, data=b"a file outside the restore directory\n"):
        path = os.path.join(self.bed.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def metadata_text(self, metadata=None):
        return json.dumps(metadata or self.stored_metadata(), separators=(",", ":"))

    def listing(self):
        """{name: bytes} of the restore directory."""
        found = {}
        for name in sorted(os.listdir(self.rest)):
            with open(os.path.join(self.rest, name), "rb") as f:
                found[name] = f.read()
        return found

    def start(self, kind_params):
        run = self.bed.start(["-r", "rec1", "-d", self.tmp, "-m", "media", "-T", "42",
                              "-e", "last:true," + kind_params])
        self.addCleanup(run.kill)
        return run

    def failed_deletion_run(self):
        """An archive without a record, the platform reporting the targets swapped since the
        backup; a type 1 run deletes 101, its creation is refused: the directory is kept with
        the record of the images it chose."""
        creation_refused(self.platform)
        r = self.restore("restore_type:1")
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", records.deleted_notice(self.rest)), r)
        self.platform.clear_rules()
        with open(os.path.join(self.rest, "vm.disks")) as f:
            return [(d["id"], d["name"], d["image"], d["virtual_size"])
                    for d in json.load(f)["disks"]]


class OldArchiveKeptAfterTheDeletion(OutcomeBed):
    def never_written_qcow2(self):
        path = os.path.join(self.bed.work, "fresh.qcow2")
        subprocess.run(["qemu-img", "create", "-f", "qcow2", path, "1M"], check=True,
                       capture_output=True)
        with open(path, "rb") as f:
            return f.read()

    def raw_size(self, data):
        """The virtual size qemu-img reads for these bytes as raw."""
        path = self.outside("measured", data)
        info = subprocess.run(["qemu-img", "info", "-f", "raw", "--output=json", path],
                              check=True, capture_output=True, text=True).stdout
        return json.loads(info)["virtual-size"]

    def test_images_of_any_size_are_recorded_as_read(self):
        # The record written before the deletion holds the sizes the advised run reads.
        qcow2 = self.never_written_qcow2()
        cases = [
            ("raw images not of whole sectors", b"s" * 34096, b"d" * 1000),
            ("a never-written qcow2 image", qcow2, b"d" * 34096),
        ]
        for name, vda, vdb in cases:
            with self.subTest(name):
                self.setUp()
                self.swap_targets()
                self.put_in_store("rec1", {"vm.config": self.metadata_text(), "vda": vda,
                                           "vdb": vdb})
                chosen = self.failed_deletion_run()
                self.assertEqual(chosen, [(1001, "sys", "vdb", self.raw_size(vdb)),
                                          (1002, "data", "vda", self.raw_size(vda))])
                r = self.restore(params("3"))
                self.assertRun(r, 0)  # the log holds the runs before it too
                self.assertFalse(os.path.exists(self.rest))
                self.assertEqual(self.by_name(104), {"sys": sha(vdb), "data": sha(vda)})

    def test_a_later_run_that_fails_before_any_change_keeps_it(self):
        # Run 1 deletes 101 and keeps the directory with the record of the images it chose;
        # run 2 fails before any change; run 3, after the archive is unpacked again, must still
        # go by that record.
        def no_mac(p):
            return self.restore("restore_type:3,ip_address:10.9.9.9"), 7

        def node_list_fails(p):
            p.add_rule("/vm/v3/node", status=500, body={"error": {"code": 1, "msg": "down"}},
                       times=None)
            return self.restore(params("3")), 7

        def shutdown_in_the_node_list(p):
            # Only a directory that this run made goes with a shutdown.
            p.add_rule("/vm/v3/node", status=None, delay=30)
            run = self.start(params("3"))
            deadline = time.time() + 60
            while ("GET", "/vm/v3/node") not in self.requests() and time.time() < deadline:
                time.sleep(0.05)
            run.signal(signal.SIGTERM)
            return run.wait(timeout=60), 17

        cases = [("a missing mac_address", no_mac),
                 ("the node list answering 500", node_list_fails),
                 ("a shutdown while the node list is read", shutdown_in_the_node_list)]
        for name, second_run in cases:
            with self.subTest(name):
                self.setUp()
                self.swap_targets()
                self.images = self.store(101, disk_record=None)
                self.failed_deletion_run()
                found = self.listing()
                r, rc = second_run(self.platform)
                self.assertRun(r, rc)
                self.platform.clear_rules()
                self.assertEqual(self.listing(), found, r)
                r = self.restore(params("3"))
                self.assertRun(r, 0)  # the log holds the runs before it too
                self.assertFalse(os.path.exists(self.rest))
                self.assertEqual(self.by_name(104), {"sys": sha(self.images["vdb"]),
                                                     "data": sha(self.images["vda"])})


class FailureInAFoundDirectory(OutcomeBed):
    """An archive without a record, restored as type 1 into a restore directory that an earlier
    step of a chain unpacked and left (last:false), the platform reporting the targets swapped
    since the backup. A failed run leaves that directory as it found it: the record of the
    images it chose stays only once the deletion may have been carried out."""

    def delete_answered(self, status, delay=0.0):
        self.platform.add_rule("/vm/v3/host/101", method="DELETE", status=status, delay=delay,
                               body={"error": {"code": 2004, "msg": "refused"}})

    def test_left_as_found(self):
        refused = (DEPLOY_SIG + ": the platform refused the deletion of the VM 101: the VM 101 "
                   "is unchanged")
        other = record_text(self.record_of(101)).encode()

        def refusal(found):
            self.delete_answered(400)
            return self.restore("restore_type:1"), refused, found

        def failure(found):
            # The deletion may have been carried out: the next run must go by the same choice.
            self.delete_answered(500)
            chosen = record_text([
                {"id": 1001, "name": "sys", "image": "vdb", "format": "raw",
                 "virtual_size": len(self.images["vdb"])},
                {"id": 1002, "name": "data", "image": "vda", "format": "raw",
                 "virtual_size": len(self.images["vda"])}]).encode()
            return (self.restore("restore_type:1"), records.deleted_notice(
                self.rest, requested=True), dict(found, **{"vm.disks": chosen}))

        def refusal_after_a_record_put_in_its_place(found):
            # Someone else's file at the record's path is not this run's to remove.
            self.delete_answered(400, delay=5)
            run = self.start("restore_type:1")
            deadline = time.time() + 60
            while records.DELETE not in self.requests() and time.time() < deadline:
                time.sleep(0.05)
            path = os.path.join(self.rest, "vm.disks")
            os.unlink(path)
            with open(path, "wb") as f:
                f.write(other)
            return run.wait(timeout=120), refused, dict(found, **{"vm.disks": other})

        for run in (refusal, failure, refusal_after_a_record_put_in_its_place):
            with self.subTest(run.__name__):
                self.setUp()
                self.images = self.store(101, disk_record=None)
                self.assertRun(self.restore(last=False), 0)
                found = self.listing()
                self.swap_targets()
                r, notice, left = run(found)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", notice), r)
                self.assertEqual(self.read_records(self.listing()), self.read_records(left), r)

    @staticmethod
    def read_records(listing):
        return {name: json.loads(data) if name == "vm.disks" else data
                for name, data in listing.items()}

    def test_a_later_run_goes_by_the_targets_then(self):
        # The record that a refused run chose from the swapped targets is not taken for the
        # backup's own by the next run, after the platform reports the targets right again.
        self.images = self.store(101, disk_record=None)
        self.assertRun(self.restore(last=False), 0)
        self.swap_targets()
        self.delete_answered(400)
        self.assertRun(self.restore("restore_type:1"), 7)
        self.platform.disks[1001]["target_dev"] = "vda"
        self.platform.disks[1002]["target_dev"] = "vdb"
        r = self.restore("restore_type:1")
        self.assertRun(r, 0)
        self.assertTrue(r.log_has("Warning", records.NO_RECORD), r)
        self.assertEqual(self.by_name(104), {"sys": self.sys, "data": self.data})


class DisksOnlyStoppedMidway(OutcomeBed):
    """Type 2: 101 stopped, disk 1001 written from the backup, then disk 1002's task fails or
    the run is stopped while it runs."""

    def notice(self, kept=False):
        text = (DEPLOY_SIG + ": the VM 101 was stopped by this restore; the disks ID: 1001 were "
                "written from the backup; the disk ID: 1002 was under way and may be written "
                "in part; its disks may now come from different points in time")
        if kept:
            text += (". The restore directory is kept while the restoration of the disk ID: "
                     "1002 may still read from it: " + self.rest)
        return text

    def test_second_disk_task_fails(self):
        self.platform.after_task(
            "restore", lambda p: p.set_task_script("restore", ["running", "failed"]))
        r = self.restore("restore_type:2")
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", self.notice()), r)
        self.assertFalse(os.path.exists(self.rest))

    def test_second_disk_request_answered(self):
        def refused(p):
            p.add_rule("/vm/v3/disk/1002/from_image", method="POST", status=400,
                       body={"error": {"code": 2006, "msg": "refused"}})

        def late_after_a_refused_poll(p):
            # A poll of the stop task refused (404) says nothing of the disk request after it,
            # which the platform carries out and answers after the module's time-out.
            self.bed.write_module_config(self.url, timeout=6)
            p.add_rule(task_path("9001"), status=404, body={"error": {"code": 404, "msg": "no"}})
            p.add_rule("/vm/v3/disk/1002/from_image", method="POST", status=None, delay=20)

        refused_notice = (DEPLOY_SIG + ": the VM 101 was stopped by this restore; the disks ID: "
                          "1001 were written from the backup; its disks may now come from "
                          "different points in time")
        # (the platform, the Error, the directory kept while the disk's task may read it)
        cases = [(refused, lambda: refused_notice, False),
                 (late_after_a_refused_poll, lambda: self.notice(kept=True), True)]
        for spoil, notice, kept in cases:
            with self.subTest(spoil.__name__):
                self.setUp()
                spoil(self.platform)
                r = self.restore("restore_type:2")
                self.assertRun(r, 7)
                notice = notice()
                self.assertTrue(r.log_has("Error", notice), r)
                self.assertEqual("under way" in r.log, kept, r)
                self.assertEqual(os.path.exists(self.rest), kept, r)

    def test_shutdown_in_the_second_disk_task(self):
        self.platform.after_task("restore", lambda p: p.set_task_script("restore", ["running"]))
        run = self.start("restore_type:2")
        run.wait_for_stdout("Task: 9003 status: running", 60)
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=60)
        self.assertEqual(r.rc, 17, r)
        self.assertTrue(r.log_has("Error", self.notice(kept=True)), r)
        self.assertKept()


class OneDiskTwice(OutcomeBed):
    def test_refused_before_any_change(self):
        def twice(disks):
            return [disks[0], dict(disks[0])]

        def as_number_and_text(disks):
            return [disks[0], dict(disks[0], id="1001")]

        for kind in ("1", "2", "3"):
            for change in (twice, as_number_and_text):
                with self.subTest(kind=kind, disks=change.__name__):
                    self.setUp()
                    metadata = self.stored_metadata()
                    metadata["disks"] = change(metadata["disks"])
                    self.put_in_store("rec1", {
                        "vm.config": self.metadata_text(metadata), "vda": image_bytes(101, "vda"),
                        "vm.disks": record_text(self.record_of(101)[:1])})
                    before = self.state()
                    r = self.restore(params(kind))
                    self.assertRefusedBeforeAnyChange(
                        r, DEPLOY_SIG + ": disk ID: 1001 appears twice in the VM metadata", before)


class RefusedDeletion(OutcomeBed):
    def test_said_as_it_was_answered(self):
        refused = (DEPLOY_SIG + ": the platform refused the deletion of the VM 101: the VM 101 "
                   "is unchanged")
        # (HTTP status of the DELETE, the directory kept)
        for status, kept in ((400, False), (500, True)):
            with self.subTest(status=status):
                self.setUp()
                notice = records.deleted_notice(self.rest, requested=True) if kept else refused
                self.platform.add_rule("/vm/v3/host/101", method="DELETE", status=status,
                                       body={"error": {"code": 2004, "msg": "refused"}})
                r = self.restore("restore_type:1")
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", notice), r)
                self.assertEqual("may have been carried out" in r.log, kept, r)
                self.assertEqual(os.path.exists(self.rest), kept, r)
                self.assertIn(101, self.platform.hosts)


class CreationAnswered(OutcomeBed):
    def test_said_as_it_was_answered(self):
        # Only a creation refused at its first attempt did nothing; any other failure may have
        # created the machine, and the Error says so.
        def may_be_created(kind):
            if kind == "3":
                return (DEPLOY_SIG + ": the creation of a new VM was requested by this restore "
                        "and may have been carried out")
            return (DEPLOY_SIG + ": the VM 101 was deleted; the creation of a VM in its place "
                    "was requested and may have been carried out; the backup can be restored "
                    "with restore_type 3. The restore directory is kept: " + self.rest)

        def refused(kind):
            return records.deleted_notice(self.rest) if kind == "1" else None

        # (the statuses of the creation's attempts, what the Error says)
        cases = [([400], refused), ([500], may_be_created), ([504], may_be_created),
                 ([503, 400], may_be_created)]
        for kind in ("1", "3"):
            for statuses, said in cases:
                with self.subTest(kind=kind, statuses=statuses):
                    self.setUp()
                    for status in statuses:
                        self.platform.add_rule("/vm/v3/host/metadata", method="POST",
                                               status=status,
                                               body={"error": {"code": 2004, "msg": "no"}})
                    r = self.restore(params(kind))
                    self.assertRun(r, 7)
                    self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": creation of a new VM has "
                                              "failed"), r)
                    notice = said(kind)
                    if notice:
                        self.assertTrue(r.log_has("Error", notice), r)
                    self.assertEqual("may have been carried out" in r.log,
                                     said is may_be_created, r)
                    self.assertEqual(len(self.platform.requests_to("/vm/v3/host/metadata",
                                                                   method="POST")),
                                     len(statuses))


class CreatedDisksWithoutBootOrder(OutcomeBed):
    def test_null_boot_order_is_none(self):
        # The stored disks have boot orders; the platform lists the created ones with null.
        def no_boot_order(p):
            for disk in p.hosts[104]["disks"]:
                p.disks[disk]["boot_order"] = None

        for kind in ("1", "3"):
            with self.subTest(kind=kind):
                self.setUp()
                self.platform.after_task("create", no_boot_order)
                r = self.restore(params(kind))
                self.assertDeployed(r)
                self.assertEqual(self.by_name(104), {"sys": self.sys, "data": self.data})


class CreationAnswerWithoutTask(OutcomeBed):
    def test_the_machine_is_named(self):
        # The platform gave the new machine's id but no task: the machine may exist.
        self.platform.add_rule("/vm/v3/host/metadata", method="POST", body={"id": 104})
        r = self.restore(params("3"))
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", records.new_machine_notice(104, "did not finish")), r)


class ReplicaRecordReplaced(OutcomeBed):
    def small_inodes_ext4(self, directory):
        """An ext4 file system with 128-byte inodes (no birth time, and a freed inode given to
        the next new file at once) on a loop device, mounted on directory until the test ends;
        the loop device goes with it."""
        image = os.path.join(self.bed.work, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        device = subprocess.run(["losetup", "--find", "--show", image], check=True,
                                capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "--detach", device], capture_output=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", device], check=True,
                       capture_output=True)
        subprocess.run(["mount", "-t", "ext4", "-o", "nodev,nosuid", device, directory],
                       check=True, capture_output=True)
        self.addCleanup(self.unmount, directory)

    @staticmethod
    def unmount(directory):
        if subprocess.run(["umount", directory], capture_output=True).returncode != 0:
            subprocess.run(["umount", "--lazy", directory], capture_output=True)

    def test_a_record_put_in_its_place_stays(self):
        # The record of the images this run chose goes after its success only while it is
        # the file this run wrote.
        for file_system in ("the bed's own", "ext4 with 128-byte inodes"):
            with self.subTest(file_system):
                self.setUp()
                self.store(101, disk_record=None)
                work = os.path.join(self.bed.work, "replica")
                os.makedirs(work)
                if file_system.startswith("ext4"):
                    self.small_inodes_ext4(work)
                meta = os.path.join(work, "r.meta")
                open(meta, "w").close()
                other = record_text(self.record_of(101)).encode()
                inodes = []

                def replaced(p, work=work, other=other, inodes=inodes):
                    path = os.path.join(work, "vm.disks")
                    inodes.append(os.lstat(path).st_ino)
                    os.unlink(path)
                    with open(path, "wb") as f:
                        f.write(other)
                    inodes.append(os.lstat(path).st_ino)

                self.platform.after_task("delete", replaced)
                r = self.bed.run(["-R", "rec1", "-d", work, "-m", "media", "-T", "42", "-M",
                                  meta, "-e", "restore_type:1"])
                self.assertRun(r, 0)
                with open(os.path.join(work, "vm.disks"), "rb") as f:
                    self.assertEqual(f.read(), other)
                # The file system may give a freed inode to the next file at once, and a birth
                # time within one tick of its clock may be the same, or none is kept: only a
                # record still held open keeps the file put in its place from standing on the
                # record's inode, where nothing would tell them apart.
                self.assertEqual(len(inodes), 2, inodes)
                self.assertNotEqual(inodes[0], inodes[1])


class NewMachineByItsOwnTargets(OutcomeBed):
    def test_images_are_checked(self):
        # The platform no longer knows the stored disks: the new machine's disks go by their
        # own targets, and each image is checked before its disk is written.
        self.put_in_store("rec1", {"vm.config": self.metadata_text(),
                                   "vda": image_bytes(101, "vda"),
                                   "vdb": {"symlink": self.outside("elsewhere")}})
        with self.platform.lock:
            for disk in self.platform.hosts.pop(101)["disks"]:
                self.platform.disks.pop(disk)
        r = self.restore(params("3"))
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": image of disk ID: 1006 (target device "
                                  "vdb) in the restore directory: " +
                                  os.path.join(self.rest, "vdb") + " is a symbolic link"), r)
        self.assertEqual(self.from_image(), [])


class MetadataRefusedUnread(OutcomeBed):
    def test_refused(self):
        def hard_link_outside():
            return {"hardlink": self.outside("metadata", self.metadata_text().encode())}

        def beyond_the_bound():
            # Valid metadata beyond 16 MiB: a bound raised would read and accept it.
            return self.metadata_text() + " " * (16 << 20)

        cases = [("a hard link of a file outside", hard_link_outside,
                  "has other names (hard links)"),
                 ("beyond 16 MiB", beyond_the_bound, "is larger than 16777216 bytes")]
        for name, make, problem in cases:
            with self.subTest(name):
                self.setUp()
                config = os.path.join(self.rest, "vm.config")
                metadata = make()
                self.put_in_store("rec1", {"vm.config": metadata,
                                           "vda": image_bytes(101, "vda"),
                                           "vdb": image_bytes(101, "vdb"),
                                           "vm.disks": record_text(self.record_of(101))})
                before = self.state()
                r = self.restore("restore_type:2")
                self.assertRefusedBeforeAnyChange(
                    r, DEPLOY_SIG + ": failed to open VM config: " + config + " " + problem,
                    before)


if __name__ == "__main__":
    kvbed.main()
