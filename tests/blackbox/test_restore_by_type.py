"""Restore of a virtual machine against the stand-in platform and the stand-in archiver: the
restore parameters (-o and their reading), and the deployment by restore type with the platform
tasks it follows, its failures and the wake-up of the restored machine."""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
import platform_standin  # noqa: E402
from restore_bed import (  # noqa: E402
    ADDRESS_LINES, DEPLOY_SIG, LOGIN, PARAMS_SIG, RestoreBed, TYPE_LINE, UPDATE_SIG, WAKE_LINE,
    storage_line, task_path)


class RestoreParameters(RestoreBed):
    def test_listing_shows_this_nodes_storages(self):
        r = self.bed.run(["-o"])
        self.assertRun(r, 0, TYPE_LINE + ADDRESS_LINES +
                       storage_line("11 - local-hdd##SEP##12 - ceph-pool##SEP##") + WAKE_LINE)

    def test_storage_names_are_shown_unchanged(self):
        self.platform.nodes[0]["storages"] = [{"id": 7, "name": "a##SEP##b:c"}]
        r = self.bed.run(["-o"])
        self.assertRun(r, 0, TYPE_LINE + ADDRESS_LINES + storage_line("7 - a##SEP##b:c##SEP##") +
                       WAKE_LINE)

    def test_listing_prints_nothing_on_failure(self):
        def no_configuration():
            os.remove(self.bed.path(kvbed.MODULE_CONFIG))

        def wrong_password():
            self.bed.write_module_config(self.url, password="wrong")

        def no_storages():
            self.platform.nodes[0]["storages"] = []

        def node_request_fails():
            self.platform.add_rule("/vm/v3/node", status=500)

        cases = [(no_configuration, "Unable to load configuration from config file."),
                 (wrong_password, "Unable to login to platform. See logs"),
                 (no_storages, "Unable to find any storages attached to current node"),
                 (node_request_fails, "Unable to find any storages attached to current node")]
        for spoil, error in cases:
            with self.subTest(spoil.__name__):
                self.setUp()
                spoil()
                r = self.bed.run(["-o"])
                self.assertRun(r, 0, "")
                self.assertTrue(r.log_has("Error", error), r)

    def test_unusable_parameters_end_the_restore_before_the_archiver(self):
        cases = [
            ("restore_type:3,ip_address:10.0.0.9", PARAMS_SIG +
             ": IP and MAC addresses should be specified for this restore type: 3"),
            ("wake_up_on_restore:TRUE", PARAMS_SIG + "Failed to recognize wake_up_on_restore "
             "option, its value: TRUE. Available values to set: true/false, yes/no"),
        ]
        for params, error in cases:
            with self.subTest(params):
                r = self.restore(params)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", error), r)
                self.assertTrue(r.log_has(
                    "Error", "virtual bool KvModuleIspVmmanager::before_restore(): "
                    "failed to get restore options"), r)
                self.assertEqual(self.bed.kvfd_calls(), [])
                self.assertFalse(os.path.exists(self.rest))

    def test_defaults_are_announced(self):
        r = self.restore(last=False)
        self.assertRun(r, 0)
        for text in ("restore_type option is not specified. Using default: 1",
                     "wake_up_on_restore option is not specified. Using default: 0"):
            self.assertTrue(r.log_has("Warning", PARAMS_SIG + ": " + text), r)
        self.assertEqual(sorted(os.listdir(self.rest)), ["vda", "vdb", "vm.config", "vm.disks"],
                         "without the last step the unpacked files wait for it")
        self.assertEqual(self.changes(), [])

    def test_only_1_2_and_3_are_restore_types(self):
        for value in ("12", "0", "x", "4 - other"):
            with self.subTest(value):
                self.platform.clear_log()
                r = self.restore("restore_type:" + value)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", UPDATE_SIG + ": unexpected restore type"), r)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": failed to update config"), r)
                self.assertEqual(self.changes(), [])
                self.assertIn(101, self.platform.hosts)


class DeploymentByType(RestoreBed):
    def test_disks_only(self):
        r = self.restore("restore_type:2 - Restore disks only,target_storage:12 - ceph-pool")
        self.assertDeployed(r)
        self.assertEqual(self.requests(), [
            LOGIN, ("GET", "/vm/v3/version"), LOGIN,
            ("GET", "/vm/v3/host/101/metadata"),
            ("GET", "/vm/v3/host/101"), ("POST", "/vm/v3/host/101/stop"), ("GET", task_path("9001")),
            ("GET", "/vm/v3/host/101/metadata"), ("POST", "/vm/v3/disk/1001/from_image"),
            ("GET", task_path("9002")),
            ("GET", "/vm/v3/host/101/metadata"), ("POST", "/vm/v3/disk/1002/from_image"),
            ("GET", task_path("9003"))])
        bodies = [json.loads(q["body"]) for q in self.platform.log if "from_image" in q["path"]]
        self.assertEqual(bodies, [{"path": os.path.join(self.rest, "vda")},
                                  {"path": os.path.join(self.rest, "vdb")}])
        self.assertEqual(self.restored(101), self.expected())
        self.assertEqual(self.platform.hosts[101]["state"], "stopped")
        self.assertEqual(self.platform.disks[1001]["storage"]["id"], 11, "storage is kept")
        self.assertIn("Task: 9001 status: complete\nTask 9001 was completed\n"
                      "Task 9002 was completed\nTask 9003 was completed\n", r.stdout)
        for text in ("Stopping VM_id: 101", "Restoring disks",
                     "Selected timeout for disk's size 20 is 385",
                     "Selected timeout for disk's size 50 is 813"):
            self.assertTrue(r.log_has("Info", text + "\n"), text + "\n" + repr(r))

    def test_stopped_machine_is_not_stopped_again(self):
        self.store(103, record="rec3")
        r = self.restore("restore_type:2", record="rec3")
        self.assertRun(r, 0)
        self.assertEqual(self.changes(), [("POST", "/vm/v3/disk/1004/from_image")])

    def test_delete_and_create_again(self):
        r = self.restore("restore_type:1,target_storage:12")
        self.assertDeployed(r)
        self.assertEqual(self.changes(), [
            ("DELETE", "/vm/v3/host/101?keep_ip_busy=true"), ("POST", "/vm/v3/host/metadata"),
            ("POST", "/vm/v3/host/104/stop"), ("POST", "/vm/v3/disk/1005/from_image"),
            ("POST", "/vm/v3/disk/1006/from_image")])
        self.assertNotIn(101, self.platform.hosts)
        created = json.loads(self.platform.requests_to("/vm/v3/host/metadata")[0]["body"])
        stored = self.platform._metadata_of(self.platform.hosts[104])  # for the shape only
        self.assertEqual(created["id"], 101)
        self.assertEqual([a["without_allocation"] for a in created["ipv4"]], [True])
        self.assertEqual([d["storage"]["id"] for d in created["disks"]], [12, 12])
        self.assertEqual([d["id"] for d in created["disks"]], [1001, 1002])
        self.assertEqual(sorted(created), sorted(stored))
        self.assertEqual(self.restored(104), self.expected())
        self.assertEqual(self.platform.hosts[104]["ipv4"][0]["ip_addr"],
                         created["ipv4"][0]["ip_addr"], "the address is kept")
        for text in ("Deletion type of restore", "Deletion of existing VM with ID: 101",
                     "Creation of a new VM"):
            self.assertTrue(r.log_has("Info", text + "\n"), text + "\n" + repr(r))

    def test_new_machine_beside_the_old_one(self):
        r = self.restore("restore_type:3 - Create new VM,ip_address:10.9.9.9,"
                         "mac_address:52:54:00:12:34:56,wake_up_on_restore:no")
        self.assertDeployed(r)
        self.assertEqual(self.changes(), [
            ("POST", "/vm/v3/host/metadata"), ("POST", "/vm/v3/host/104/stop"),
            ("POST", "/vm/v3/disk/1005/from_image"), ("POST", "/vm/v3/disk/1006/from_image")])
        new = self.platform.hosts[104]
        self.assertEqual(new["ipv4"], [{"ip_addr": "10.9.9.9"}])
        self.assertEqual(new["interfaces"], [{"mac_address": "52:54:00:12:34:56"}])
        self.assertEqual(new["node"]["ip_addr"], platform_standin.LOCAL_NODE_IP)
        self.assertEqual(self.restored(104), self.expected())
        self.assertEqual(self.restored(101), {"vda": None, "vdb": None}, "the old one is kept")
        self.assertEqual(self.platform.hosts[101]["state"], "active")

    def test_replica_is_deployed_from_its_directory(self):
        work = os.path.join(self.bed.work, "replica")
        os.makedirs(work)
        meta = os.path.join(work, "r.meta")
        open(meta, "w").close()
        r = self.bed.run(["-R", "rec1", "-d", work, "-m", "media", "-T", "42", "-M", meta,
                          "-e", "restore_type:2"])
        self.assertRun(r, 0)
        self.assertEqual(self.restored(101), self.expected())

    def test_a_replica_of_an_old_archive_keeps_no_record_of_this_run(self):
        # A type 1 deployment of an archive without a record writes the record of the images it
        # chose before the deletion; once it succeeded the record goes, also from a replica's
        # lasting directory, which holds only what the archiver put there.
        self.store(101, disk_record=None)
        work = os.path.join(self.bed.work, "replica")
        os.makedirs(work)
        meta = os.path.join(work, "r.meta")
        open(meta, "w").close()
        r = self.bed.run(["-R", "rec1", "-d", work, "-m", "media", "-T", "42", "-M", meta,
                          "-e", "restore_type:1"])
        self.assertRun(r, 0)
        self.assertNotIn("vm.disks", os.listdir(work), r)
        self.assertEqual(self.restored(104), self.expected())


class MissingFiles(RestoreBed):
    """Before anything changes on the platform, every disk must have its image."""

    def test_nothing_changes_without_every_image(self):
        def image(kind, name, device):
            return os.path.join(self.tmp, record_of(kind, name) + ".rest", device)

        def record_of(kind, name):
            return "rec-" + kind + "-" + name.replace(" ", "-")

        def recorded(kind, name, disk_id, device):
            return (DEPLOY_SIG + ": image of disk ID: %s in the restore directory: %s can't be "
                    "read: No such file or directory" % (disk_id, image(kind, name, device)))

        old = dict(disk_record=None)  # an archive of an earlier version
        cases = [
            ("no metadata file", dict(metadata=False), "1", DEPLOY_SIG + ": failed to open VM config"),
            ("type 2 without vdb", dict(devices=["vda"]), "2",
             recorded("2", "type 2 without vdb", 1002, "vdb")),
            ("type 1 without vda", dict(devices=["vdb"]), "1",
             recorded("1", "type 1 without vda", 1001, "vda")),
            ("type 3 with one image", dict(devices=["vda"]), "3",
             recorded("3", "type 3 with one image", 1002, "vdb")),
            ("old type 2 without vdb", dict(devices=["vda"], **old), "2", DEPLOY_SIG +
             ": no image of disk ID: 1002 (target device vdb) in the restore directory: " +
             image("2", "old type 2 without vdb", "vdb")),
            ("old type 1 without vda", dict(devices=["vdb"], **old), "1", DEPLOY_SIG +
             ": no image of disk ID: 1001 (target device vda) in the restore directory: " +
             image("1", "old type 1 without vda", "vda")),
            ("old type 3 with one image", dict(devices=["vda"], **old), "3", DEPLOY_SIG +
             ": the restore directory holds 1 disk images for 2 disks; no image for disk ID: 1002"),
        ]
        for name, stored, kind, error in cases:
            with self.subTest(name):
                self.platform.clear_log()
                record = record_of(kind, name)
                self.store(101, record=record, **stored)
                r = self.restore("restore_type:%s,ip_address:10.9.9.9,mac_address:m" % kind,
                                 record=record)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", error), r)
                self.assertEqual(self.changes(), [])
                self.assertFalse(os.path.exists(os.path.join(self.tmp, record + ".rest")))

    def test_disk_of_a_new_machine_without_its_image(self):
        # As many images as disks, but not under the devices the new machine gets; the platform
        # no longer knows the stored disks, so only the new machine's devices are left to go by.
        self.store(101, record="odd", devices=["vdx", "vdy"], disk_record=None)
        for disk in self.platform.hosts.pop(101)["disks"]:
            self.platform.disks.pop(disk)
        r = self.restore("restore_type:3,ip_address:10.9.9.9,mac_address:m", record="odd")
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": no image of disk ID: 1005 (target device"
                                  " vda) in the restore directory: " +
                                  os.path.join(self.tmp, "odd.rest", "vda")), r)
        self.assertNotIn(("POST", "/vm/v3/disk/1005/from_image"), self.requests())


class Failures(RestoreBed):
    def test_failed_tasks_stop_the_deployment(self):
        """(action whose task fails, restore type, Error, the last change made)"""
        cases = [
            ("delete", "1", "deletion of the VM 101 failed", ("DELETE", "/vm/v3/host/101?keep_ip_busy=true")),
            ("create", "1", "creation of the VM 104 failed", ("POST", "/vm/v3/host/metadata")),
            ("stop", "2", "stopping of the VM 101 failed", ("POST", "/vm/v3/host/101/stop")),
            ("restore", "2", "restoration of the disk with ID 1001 failed",
             ("POST", "/vm/v3/disk/1001/from_image")),
            ("start", "2", "start of the VM 101 failed", ("POST", "/vm/v3/host/101/start")),
        ]
        for action, kind, error, last in cases:
            with self.subTest(action):
                self.setUp()
                self.platform.set_task_script(action, ["running", "failed"])
                r = self.restore("restore_type:%s,wake_up_on_restore:yes" % kind)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": " + error), r)
                self.assertEqual(self.changes()[-1], last)
                self.assertIn("status: failed\n", r.stdout)
                # Once the deletion has been asked for, a failure keeps the unpacked backup.
                self.assertEqual(os.path.exists(self.rest), kind == "1")

    def test_failed_requests_stop_the_deployment(self):
        # (method, path answering 500, restore type, Error, the restore directory kept): a
        # failure of the platform may have carried the request out, so the directory stays
        # once the deletion was asked for, or while a disk's task may read its image.
        cases = [
            ("DELETE", "/vm/v3/host/101", "1", "failed to delete existing VM", True),
            ("POST", "/vm/v3/host/metadata", "1", "creation of a new VM has failed", True),
            ("POST", "/vm/v3/host/101/stop", "2", "can't stop VM with ID 101", False),
            ("POST", "/vm/v3/disk/1002/from_image", "2",
             "restoration of disk image with ID: 1002has failed", True),
            ("POST", "/vm/v3/host/101/start", "2", "failed to start VM 101", False),
        ]
        for method, path, kind, error, kept in cases:
            with self.subTest(path):
                self.setUp()
                self.platform.add_rule(path, status=500, method=method,
                                       body=platform_standin.error_object(1, "refused"))
                r = self.restore("restore_type:%s,wake_up_on_restore:yes" % kind)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": " + error), r)
                self.assertEqual(os.path.exists(self.rest), kept)

    def test_metadata_that_is_not_an_object(self):
        self.store(101, record="arr", metadata="[1, 2]")
        r = self.restore("restore_type:2", record="arr")
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": metadata is not an object"), r)
        self.assertEqual(self.changes(), [])

    def test_metadata_that_cannot_be_read_back_changes_nothing(self):
        # A file nested far beyond any machine's must be refused, not overflow the stack of the
        # reader; a number beyond the range of a double could only be sent back as a text that
        # is no JSON, after the machine has been deleted. The Error names the problem, never
        # the place in the JSON library's sources that found it.
        stored = json.dumps(self.platform._metadata_of(self.platform.hosts[101]),
                            separators=(",", ":"))
        unreadable = "exception: the VM metadata cannot be read as JSON: "
        cases = [
            ("deep", '{"id":101,"disks":' + "[" * 300000 + "]" * 300000 + "}",
             "ptree exception: <unspecified file>(1): nesting deeper than 1000 levels"),
            ("deeper", '{"id":101,"disks":' + "[" * 40 + "]" * 40 + "}", unreadable + "too deep"),
            ("syntax", stored[:-1] + ',"ram_limit":}', unreadable + "syntax error"),
            ("huge", stored[:-1] + ',"ram_limit":2041e4008}', unreadable + "exponent overflow"),
        ]
        for record, metadata, error in cases:
            with self.subTest(record):
                self.setUp()
                self.store(101, record=record, metadata=metadata)
                r = self.restore("restore_type:1", record=record)
                self.assertRun(r, 7)
                self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": " + error), r)
                self.assertNotIn("/usr/include", r.log)
                self.assertNotIn("boost/", r.log)
                self.assertEqual(self.changes(), [])

    def test_task_running_for_a_while(self):
        self.platform.set_task_script("stop", ["running", "running", "complete"])
        r = self.restore("restore_type:2")
        self.assertRun(r, 0)
        self.assertIn("Task: 9001 status: running\nTask: 9001 status: complete\n"
                      "Task 9001 was completed\n", r.stdout)
        self.assertEqual(len(self.platform.requests_to("/vm/v3/task")), 5)


class WakeUp(RestoreBed):
    def test_agent_that_answers_late(self):
        self.platform.set_agent_plan(reads=3)
        r = self.restore("restore_type:2,wake_up_on_restore:true")
        self.assertDeployed(r)
        self.assertEqual(self.platform.hosts[101]["state"], "active")
        self.assertEqual(self.changes()[-1], ("POST", "/vm/v3/host/101/start"))
        self.assertTrue(r.log_has("Info", "Starting a VM 101\n"), r)
        self.assertEqual(r.log.count("Waiting until VM 101 becomes fully operational..."), 3, r)
        self.assertNotIn("Guest agent on VM", r.log)

    def test_agent_that_never_answers(self):
        self.platform.set_agent_plan(reads=None)
        started = time.time()
        r = self.restore("restore_type:2,wake_up_on_restore:y")
        self.assertRun(r, 0)
        self.assertGreaterEqual(time.time() - started, 30)
        self.assertEqual(r.log.count("Waiting until VM 101 becomes fully operational..."), 30, r)
        self.assertTrue(r.log_has("Warning", "Guest agent on VM 101 didn't start for 30 seconds"),
                        r)
        self.assertEqual(len(self.platform.requests_to("/vm/v3/host/101", method="GET")), 32,
                         "one read of the state and 31 of the agent")


class Interruption(RestoreBed):
    def test_shutdown_while_a_task_is_never_answered(self):
        self.platform.set_task_script("restore", [None])
        run = self.bed.start(["-r", "rec1", "-d", self.tmp, "-m", "media", "-T", "42",
                              "-e", "last:true,restore_type:2"])
        self.addCleanup(run.kill)
        run.wait_for_stdout("Task: 9002 status: ", timeout=60)
        time.sleep(1)
        sent = time.time()
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=60)
        # The task would be followed for minutes; the signal ends it at once (wide margin).
        self.assertLess(time.time() - sent, 15)
        self.assertEqual(r.rc, 17, r)
        # The disk's task may still read its image: the directory stays, and the Error says so.
        self.assertTrue(os.path.exists(self.rest))
        self.assertIn("The restore directory is kept while the restoration of the disk ID: 1001 "
                      "may still read from it: " + self.rest, r.log)


if __name__ == "__main__":
    kvbed.main()
