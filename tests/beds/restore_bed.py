"""The bed of the restore suites: the stand-in platform with tasks that end at their first poll,
the stand-in archiver holding a backup of machine 101 (its metadata, one image per disk and the
disk record), the restore's command line and what the platform saw (RestoreBed); SafetyBed adds
the platform's state before and after a refused restore."""

import copy
import hashlib
import json
import os
import shutil

import kvbed

DEPLOY_SIG = "virtual bool KvModuleIspVmmanager::deployment(const bool&)"
PARAMS_SIG = "int KvModuleIspVmmanager::get_special_parameters()"
UPDATE_SIG = ("int KvModuleIspVmmanager::update_config_new_VM(boost::json::object*, "
              "std::shared_ptr<curlAPI>)")
TYPE_LINE = ("restore_type: string :1 - Delete current VM##SEP##2 - Restore disks only##SEP##"
             "3 - Create new VM##SEP##:Type of VM restore:\n")
ADDRESS_LINES = ("ip_address: string ::IP address for the new VM:\n"
                 "mac_address: string ::MAC address for the new VM:\n")
WAKE_LINE = "wake_up_on_restore: bool :false:If set, VM will be turned on after restore:\n"
LOGIN = ("POST", "/auth/v4/public/token")
CHANGING = ("POST", "DELETE")


def storage_line(choices):
    return ("target_storage: string :0 - Same as source##SEP##" + choices +
            ":Storage where new VM's disks should be created:\n")


def image_bytes(host_id, device):
    """The bytes of a stored image: each disk's its own."""
    return ("image of %s of machine %d\n" % (device, host_id)).encode() * 512


def record_text(entries):
    """The text of a disk record (vm.disks) as the backup writes it."""
    return json.dumps({"version": 1, "disks": entries}, separators=(",", ":")) + "\n"


def task_path(task):
    return "/vm/v3/task?where=consul_id%20EQ%20'" + task + "'"


class RestoreBed(kvbed.PlatformTestCase):
    """A platform whose tasks end at their first poll, the stand-in archiver and a backup of
    machine 101 (disks 1001 vda and 1002 vdb) in its store under the record "rec1"."""

    def setUp(self):
        super().setUp()
        self.platform.set_task_plan(polls=0)
        self.bed.install_kvfd()
        self.bed.write_task_secret("42")
        self.tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(self.tmp)
        self.rest = os.path.join(self.tmp, "rec1.rest")
        self.images = self.store(101)

    def store(self, host_id, record="rec1", devices=None, metadata=None, disk_record=True):
        """The backup of a machine as the archiver keeps it: its metadata as vm.config, one
        image per target device (all of the machine's unless given) and the record of which
        image holds which disk as vm.disks (disk_record True: the machine's disks as the
        platform lists them now, each a raw image of its own bytes; None: no record, as an
        archive of an earlier version; a list of entries or a text: that record). Returns
        {device: bytes}."""
        host = self.platform.hosts[host_id]
        if devices is None:
            devices = [self.platform.disks[d]["target_dev"] for d in host["disks"]]
        if metadata is None:
            metadata = json.dumps(self.platform._metadata_of(host), separators=(",", ":"))
        files = {} if metadata is False else {"vm.config": metadata.encode()}
        images = {}
        for device in devices:
            images[device] = image_bytes(host_id, device)
            files[device] = images[device]
        if disk_record is True:
            disk_record = self.record_of(host_id)
        if isinstance(disk_record, list):
            disk_record = record_text(disk_record)
        if disk_record is not None:
            files["vm.disks"] = disk_record.encode()
        self.put_in_store(record, files)
        return images

    def record_of(self, host_id):
        """The record entries of a machine's disks as the platform lists them now."""
        entries = []
        for disk_id in self.platform.hosts[host_id]["disks"]:
            disk = self.platform.disks[disk_id]
            entries.append({"id": str(disk_id), "name": disk["name"],
                            "image": disk["target_dev"], "format": "raw",
                            "virtual_size": len(image_bytes(host_id, disk["target_dev"]))})
        return entries

    def put_in_store(self, record, files):
        """Files {name: bytes} as the stand-in archiver keeps a backup (kvfd_standin.stored); a
        dict {"symlink": text} or {"hardlink": path} instead of bytes is a link the archive
        holds under that name, {"fifo": True} a named pipe."""
        store = self.bed.path(os.path.join("var/kvfd/store", record))
        shutil.rmtree(store, ignore_errors=True)
        manifest = []
        for name, data in files.items():
            os.makedirs(os.path.join(store, name))
            entry = {"path": "/backed/up/" + name, "name": name, "stored": os.path.join(name, "1")}
            if isinstance(data, dict):
                entry.update(data, size=0)
                data = b""
            elif isinstance(data, str):
                data = data.encode()
            with open(os.path.join(store, name, "1"), "wb") as f:
                f.write(data)
            entry.setdefault("size", len(data))
            manifest.append(entry)
        with open(os.path.join(store, "manifest.json"), "w") as f:
            json.dump(manifest, f)

    def restore(self, params="", record="rec1", last=True, timeout=120):
        extra = ",".join(p for p in ("last:true" if last else "", params) if p)
        args = ["-r", record, "-d", self.tmp, "-m", "media", "-T", "42"]
        return self.bed.run(args + (["-e", extra] if extra else []), timeout=timeout)

    def requests(self, since=0):
        return [(q["method"], q["path"]) for q in self.platform.log[since:]]

    def changes(self):
        """The requests that change something on the platform."""
        return [r for r in self.requests() if r[0] in CHANGING and r != LOGIN]

    def restored(self, host_id):
        """{target device: sha256 of the image the disk was restored from} of a machine."""
        host = self.platform.hosts[host_id]
        return {self.platform.disks[d]["target_dev"]: self.platform.disks[d].get("restored_sha256")
                for d in host["disks"]}

    def expected(self, images=None):
        import hashlib
        return {dev: hashlib.sha256(data).hexdigest()
                for dev, data in (images or self.images).items()}

    def assertDeployed(self, r):
        self.assertRun(r, 0)
        self.assertFalse(os.path.exists(self.rest), "the restore directory is removed")
        self.assertNotIn("Error", r.log, r)


NEW_MACHINE = "ip_address:10.9.9.9,mac_address:52:54:00:12:34:56"


def sha(data):
    return hashlib.sha256(data).hexdigest()


class SafetyBed(RestoreBed):
    def stored_metadata(self, host_id=101):
        return self.platform._metadata_of(self.platform.hosts[host_id])

    def state(self):
        with self.platform.lock:
            return copy.deepcopy((self.platform.hosts, self.platform.disks))

    def assertRefusedBeforeAnyChange(self, r, error, before):
        """Exit 7 with the Error, no changing request sent and the platform as it was."""
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", error), error + "\n" + repr(r))
        self.assertEqual(self.changes(), [], repr(r))
        self.assertEqual(self.state(), before)
        self.assertEqual(self.platform.tasks, {})


def move_disk(platform, disk_id, host_id, state="active"):
    """The platform moved a disk to another machine (which runs)."""
    old = platform.disks[disk_id]["host"]["id"]
    platform.hosts[old]["disks"].remove(disk_id)
    platform.hosts[host_id]["disks"].append(disk_id)
    platform.hosts[host_id]["state"] = state
    platform.disks[disk_id]["host"] = {"id": host_id}
