"""What a restore's deployment checks before it changes anything on the platform, and that every
disk of the restored machine comes from the image of the disk it replaces: stored metadata and
platform answers that are possible but unusual, against the stand-in platform."""

import json
import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
import platform_standin  # noqa: E402
from restore_bed import DEPLOY_SIG, NEW_MACHINE, SafetyBed, UPDATE_SIG, move_disk, sha  # noqa: E402


class RefusedBeforeAnyChange(SafetyBed):
    """Each case spoils the platform or the stored metadata; the restore must end with exit 7
    before it deletes, creates, stops or restores anything."""

    def metadata_text(self, change):
        metadata = self.stored_metadata()
        text = change(metadata) if change else None
        return text if isinstance(text, str) else json.dumps(metadata, separators=(",", ":"))

    def test_platform_answers_the_restore_cannot_rely_on(self):
        def shared_target(p):
            p.disks[1002]["target_dev"] = "vda"

        def disk_moved_to_a_running_machine(p):
            move_disk(p, 1002, 103)

        def negative_size(p):
            p.disks[1001]["size_mib"] = -5

        def absurd_size(p):
            p.disks[1002]["size_mib"] = 2 ** 62

        def target_outside_the_directory(p):
            p.disks[1002]["target_dev"] = "../rec1.rest/vda"

        def no_disk_list(p):
            p.add_rule("/vm/v3/disk", status=500, times=None,
                       body=platform_standin.error_object(1, "down"))

        def machine_unknown(p):
            p.add_rule("/vm/v3/host/101/metadata", status=404, times=None,
                       body=platform_standin.error_object(404, "no such machine"))

        same = DEPLOY_SIG + ": disks ID: 1001 and 1002 have the same target device vda"
        moved = DEPLOY_SIG + ": disk ID: 1002 is not a disk of the VM 101"
        # Rows whose spoil is a target device hold an archive without a disk record: the
        # record, not the platform, names the images otherwise.
        cases = [
            ("2", shared_target, same),
            ("1", shared_target, same),
            ("2", disk_moved_to_a_running_machine, moved),
            ("1", disk_moved_to_a_running_machine, moved),
            ("2", negative_size, DEPLOY_SIG + ": disk ID: 1001 has a size that is not a "
             "plausible number of MiB: -5"),
            ("2", absurd_size, DEPLOY_SIG + ": disk ID: 1002 has a size that is not a "
             "plausible number of MiB: 4611686018427387904"),
            ("2", target_outside_the_directory, DEPLOY_SIG + ": disk ID: 1002 has a target "
             "device that is no file name: ../rec1.rest/vda"),
            ("2", no_disk_list, DEPLOY_SIG + ": no target device found for disk ID: 1001. "
             "Restore cannot be complited"),
            ("1", machine_unknown, DEPLOY_SIG + ": can't get VM configuration of VM with ID 101"),
        ]
        for kind, spoil, error in cases:
            with self.subTest(kind=kind, spoil=spoil.__name__):
                self.setUp()
                if spoil in (shared_target, target_outside_the_directory, no_disk_list):
                    self.store(101, disk_record=None)
                spoil(self.platform)
                before = self.state()
                r = self.restore("restore_type:" + kind)
                self.assertRefusedBeforeAnyChange(r, error, before)
                self.assertFalse(os.path.exists(self.rest))

    def test_stored_metadata_the_restore_cannot_use(self):
        def disks_object(m):
            m["disks"] = {"first": m["disks"][0], "second": m["disks"][1]}

        def disks_text(m):
            m["disks"] = "vda vdb"

        def disks_twice(m):
            text = json.dumps(m, separators=(",", ":"))
            return text[:-1] + ',"disks":[' + json.dumps(m["disks"][1]) + "]}"

        def disk_not_an_object(m):
            m["disks"][1] = 1002

        def disk_without_id(m):
            del m["disks"][1]["id"]

        def disk_without_name(m):
            del m["disks"][0]["name"]

        def negative_stored_size(m):
            m["disks"][1]["size_mib"] = -1

        def size_as_text(m):
            m["disks"][0]["size_mib"] = "20480"

        def no_node(m):
            del m["node"]

        def no_id(m):
            del m["id"]

        def interfaces_object(m):
            m["interfaces"] = {"mac_address": "52:54:00:00:00:01"}

        def ipv4_entry_text(m):
            m["ipv4"] = ["10.20.0.12"]

        not_array = DEPLOY_SIG + ": disks in VM metadata is not an array"
        cases = [
            ("1", disks_object, not_array),
            ("2", disks_object, not_array),
            ("2", disks_text, not_array),
            ("1", disks_twice, DEPLOY_SIG +
             ': exception: the key "disks" appears twice in one object of the VM metadata'),
            ("2", disk_not_an_object, DEPLOY_SIG + ": disk entry 2 in VM metadata is not an object"),
            ("2", disk_without_id, DEPLOY_SIG + ": disk object in VM metadatashould contain id"),
            ("1", disk_without_name, DEPLOY_SIG + ": disk ID: 1001 in VM metadata has no name"),
            ("3", negative_stored_size, DEPLOY_SIG + ": disk ID: 1002 has a size that is not a "
             "plausible number of MiB: -1"),
            ("1", size_as_text, DEPLOY_SIG + ': disk ID: 1001 has a size that is not a '
             'plausible number of MiB: "20480"'),
            ("1", no_node, DEPLOY_SIG + ": node in VM metadata is not an object with an id"),
            ("2", no_id, DEPLOY_SIG + ": VM metadata has no id of the VM"),
            ("3", interfaces_object, UPDATE_SIG + ": interfaces is not an array"),
            ("1", ipv4_entry_text, UPDATE_SIG + ": ipv4 array entry is not an object"),
        ]
        for kind, change, error in cases:
            with self.subTest(kind=kind, change=change.__name__):
                self.setUp()
                self.store(101, record="odd", metadata=self.metadata_text(change))
                before = self.state()
                r = self.restore("restore_type:%s,%s" % (kind, NEW_MACHINE), record="odd")
                self.assertRefusedBeforeAnyChange(r, error, before)


class EachDiskFromItsOwnImage(SafetyBed):
    """The stored disks' targets are not in list order: 1001 "sys" is vdb, 1002 "data" vda. A
    new machine's disks get their targets in list order (vda, vdb)."""

    def setUp(self):
        super().setUp()
        self.platform.disks[1001]["target_dev"] = "vdb"
        self.platform.disks[1002]["target_dev"] = "vda"
        self.images = self.store(101, record="swapped")
        self.sys, self.data = sha(self.images["vdb"]), sha(self.images["vda"])

    def assertFromOwnImages(self, new_id):
        new = self.platform.hosts[new_id]
        names = {self.platform.disks[d]["name"]: self.platform.disks[d]["restored_sha256"]
                 for d in new["disks"]}
        self.assertEqual(names, {"sys": self.sys, "data": self.data})

    def test_existing_machine(self):
        r = self.restore("restore_type:2", record="swapped")
        self.assertDeployed(r)
        self.assertEqual(self.platform.disks[1001]["restored_sha256"], self.sys)
        self.assertEqual(self.platform.disks[1002]["restored_sha256"], self.data)

    def test_machine_created_again(self):
        r = self.restore("restore_type:1", record="swapped")
        self.assertDeployed(r)
        self.assertEqual([self.platform.disks[d]["target_dev"] for d in (1005, 1006)],
                         ["vda", "vdb"])
        self.assertFromOwnImages(104)

    def test_new_machine_while_the_platform_knows_the_stored_disks(self):
        r = self.restore("restore_type:3," + NEW_MACHINE, record="swapped")
        self.assertDeployed(r)
        self.assertFromOwnImages(104)

    def test_new_machine_when_the_stored_disks_are_gone(self):
        # An archive without a record: without the stored disks only the new machine's own
        # targets are left to go by.
        self.images = self.store(101, record="swapped", disk_record=None)
        with self.platform.lock:
            for disk in self.platform.hosts.pop(101)["disks"]:
                self.platform.disks.pop(disk)
        r = self.restore("restore_type:3," + NEW_MACHINE, record="swapped")
        self.assertRun(r, 0)
        self.assertEqual(self.platform.disks[1005]["restored_sha256"], sha(self.images["vda"]))
        self.assertTrue(r.log_has(
            "Warning", "The platform no longer knows the disks of the VM 101: the disks of the "
            "new VM 104 are restored from the images named after their own target devices"), r)

    def test_created_disks_in_another_order_or_of_another_name(self):
        # The platform lists the new machine's disks in another order than they were asked
        # for: each is matched to the stored disk it was made from by name, size and boot
        # order. A disk of a name that was not asked for fails the restore before any disk.
        def reordered(disks):
            return [dict(disks[1], id=1005), dict(disks[0], id=1006)]

        def renamed(disks):
            return [dict(disks[1], id=1005, name="other"), dict(disks[0], id=1006)]

        for change in (reordered, renamed):
            with self.subTest(change.__name__):
                self.setUp()
                created = self.stored_metadata()
                created["id"] = 104
                created["disks"] = change(created["disks"])
                self.platform.add_rule("/vm/v3/host/104/metadata", body={"metadata": created},
                                       times=None)
                r = self.restore("restore_type:3," + NEW_MACHINE, record="swapped")
                restored = [c for c in self.changes() if "from_image" in c[1]]
                if change is reordered:
                    self.assertRun(r, 0)
                    self.assertEqual(self.platform.disks[1005]["restored_sha256"], self.data)
                    self.assertEqual(self.platform.disks[1006]["restored_sha256"], self.sys)
                    continue
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ': the created VM 104 has the '
                                          'disk ID: 1005 named "other" where the disk "sys" was '
                                          'asked for'), r)
                self.assertEqual(restored, [])


class CreationAfterTheDeletion(SafetyBed):
    def test_failed_creation_keeps_the_backup_and_says_how_to_restore_it(self):
        def request_refused(p):
            p.add_rule("/vm/v3/host/metadata", method="POST", status=400,
                       body=platform_standin.error_object(2004, "refused"))

        def task_failed(p):
            p.set_task_script("create", ["running", "failed"])

        cases = [(request_refused, "creation of a new VM has failed",
                  "the VM 101 was deleted and could not be created again"),
                 (task_failed, "creation of the VM 104 failed",
                  "the VM 101 was deleted; the VM 104 created in its place (created; its "
                  "creation task failed) is not restored")]
        for spoil, error, notice in cases:
            with self.subTest(spoil.__name__):
                self.setUp()
                spoil(self.platform)
                r = self.restore("restore_type:1")
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": " + error), r)
                self.assertTrue(r.log_has(
                    "Error", DEPLOY_SIG + ": " + notice + "; the backup can be restored with "
                    "restore_type 3. The restore directory is kept: " + self.rest), r)
                self.assertNotIn(101, self.platform.hosts)
                self.assertEqual(sorted(os.listdir(self.rest)),
                                 ["vda", "vdb", "vm.config", "vm.disks"])


class MetadataAnswers(SafetyBed):
    def test_created_machine_read_back_from_an_indented_answer(self):
        for kind in ("1", "3"):
            with self.subTest(kind):
                self.setUp()
                self.platform.set_metadata_style("pretty")
                r = self.restore("restore_type:%s,%s" % (kind, NEW_MACHINE))
                self.assertDeployed(r)
                self.assertEqual(self.restored(104), self.expected())

    def test_created_machine_that_cannot_be_read_back(self):
        self.platform.add_rule("/vm/v3/host/104/metadata", status=500, times=None,
                               body=platform_standin.error_object(1, "down"))
        r = self.restore("restore_type:3," + NEW_MACHINE)
        self.assertRun(r, 7)
        self.assertTrue(r.log_has(
            "Error", DEPLOY_SIG + ": can't get VM configuration of created VM with ID 104"), r)
        self.assertEqual(self.changes(), [("POST", "/vm/v3/host/metadata")])


class DeploymentSetup(SafetyBed):
    def test_client_check_and_login(self):
        def unsupported_panel(p):
            p.set_panel("other")

        def second_login_refused(p):
            p.add_rule(platform_standin.TOKEN_PATH, status=None)  # the client check's login
            p.add_rule(platform_standin.TOKEN_PATH, status=400,
                       body=platform_standin.error_object(3001, "Invalid email or password"))

        cases = [(unsupported_panel, DEPLOY_SIG + ": unable to run module on this client.See logs"),
                 (second_login_refused, DEPLOY_SIG + ": can't login to url: " + self.url)]
        for spoil, error in cases:
            with self.subTest(spoil.__name__):
                self.setUp()
                spoil(self.platform)
                before = self.state()
                r = self.restore("restore_type:1")
                self.assertRefusedBeforeAnyChange(r, error, before)


class WakeUpAtTheLastRead(SafetyBed):
    def test_agent_that_answers_only_at_the_last_read(self):
        self.platform.set_agent_plan(reads=30)
        r = self.restore("restore_type:2,wake_up_on_restore:yes")
        self.assertRun(r, 0)
        self.assertEqual(r.log.count("Waiting until VM 101 becomes fully operational..."), 30, r)
        self.assertTrue(r.log_has("Warning", "Guest agent on VM 101 didn't start for 30 seconds"),
                        r)
        self.assertTrue(self.platform.hosts[101]["guest_agent"])


if __name__ == "__main__":
    kvbed.main()
