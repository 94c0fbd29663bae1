"""The stand-in platform acting on real domains of the host stack, for restores.

A machine added with add_real_vm describes a running libvirt domain. Besides what the stand-in
platform does, each task carries its change out on the stack when it completes:
  create    a new domain "kvtb-rt<id>" is defined and started on new disk files
            "<disk id>_<name>.qcow2" (empty, of the disk's size) in the platform's folder;
  delete    the machine's domain is destroyed and undefined (files made here are removed);
  stop      virsh destroy; start: virsh start;
  restore   the image is written into the domain's disk file with qemu-img convert (in the
            file's own format), and (unless keep_restored_copies is False) a flattened raw
            copy of the disk as restored is kept in restored_copies[disk id] for byte-wise
            comparison before the guest touches it.
The guest agent of a machine on a domain answers when the real agent answers guest-ping.
Every task's change is timed (action_seconds, per action), for the benchmark. With acting set
to False the tasks change only the stand-in's own state, not the stack (for a benchmark's floor,
which sends a run's requests again).
"""

import json
import os
import tempfile
import time

import backup_testcase
import hostbed
import kvfd_standin
import platform_standin


class DomainPlatform(platform_standin.Platform):
    def __init__(self, stack, folder):
        super().__init__()
        self.stack = stack
        self.folder = hostbed.disk_folder(folder)
        self.restored_copies = {}
        self.keep_restored_copies = True
        self.action_seconds = {}
        self.acting = True
        self.made_files = {}  # host id -> disk files made for a created machine

    # ---- tasks carry their change out on the stack ---------------------------------------

    def _new_task(self, action, host_id, on_complete):
        def complete():
            started = time.monotonic()
            acting = self.acting
            if acting and action == "delete":
                self._remove_domain(host_id)
            outcome = on_complete()
            if acting and action == "create":
                self._start_new_domain(host_id)
            elif acting and action in ("stop", "start"):
                self._power_domain(host_id, action)
            self.action_seconds[action] = (self.action_seconds.get(action, 0.0) +
                                           time.monotonic() - started)
            return outcome

        return super()._new_task(action, host_id, complete)

    def _image_restored(self, disk, image):
        if not self.acting:
            return
        host = self.hosts[disk["host"]["id"]]
        source = self.disk_file(host, disk["target_dev"])
        fmt = json.loads(hostbed.run([hostbed.QEMU_IMG, "info", "--output=json", "-U",
                                      source]).stdout)["format"]
        hostbed.run([hostbed.QEMU_IMG, "convert", "-O", fmt, image, source], timeout=1200)
        if not self.keep_restored_copies:
            return
        copy = os.path.join(self.folder, "restored-%d.raw" % disk["id"])
        hostbed.run([hostbed.QEMU_IMG, "convert", "-O", "raw", source, copy], timeout=1200)
        self.restored_copies[disk["id"]] = copy

    # ---- the guest agent answers when the real one does ----------------------------------

    def _host_read(self, host_id):
        host = self._host(host_id)
        if host.get("live_domain"):
            host["guest_agent"] = agent_answers(host["live_domain"])
        return super()._host_read(host_id)

    # ---- the stack ----------------------------------------------------------------------

    def disk_file(self, host, target):
        for line in hostbed.virsh("domblklist", host["live_domain"], "--details").stdout.splitlines():
            fields = line.split(None, 3)
            if len(fields) == 4 and fields[2] == target:
                return fields[3]
        raise KeyError("no disk %s in domain %s" % (target, host["live_domain"]))

    def _start_new_domain(self, host_id):
        host = self.hosts[host_id]
        name = "kvtb-rt%d" % host_id
        disks, files = [], []
        for disk_id in host["disks"]:
            disk = self.disks[disk_id]
            path = os.path.join(self.folder, "%d_%s.qcow2" % (disk_id, disk["name"]))
            hostbed.make_qcow2(path, "%dM" % disk["size_mib"])
            disks.append(hostbed.FileDisk(disk["target_dev"], path))
            files.append(path)
        self.made_files[host_id] = files
        self.stack.start_domain(name, disks)
        host["domain"] = host["live_domain"] = name
        self.list_cache = None

    def _remove_domain(self, host_id):
        host = self.hosts.get(host_id)
        if host and host.get("live_domain"):
            self.stack.domain(host["live_domain"]).stop()
        for path in self.made_files.pop(host_id, []):
            if os.path.exists(path):
                os.remove(path)

    def _power_domain(self, host_id, action):
        domain = self.hosts[host_id].get("live_domain")
        if domain:
            hostbed.virsh("destroy" if action == "stop" else "start", domain, timeout=120,
                          check=False)


def agent_answers(domain):
    ping = json.dumps({"execute": "guest-ping"})
    p = hostbed.virsh("qemu-agent-command", domain, ping, "--timeout", "2", check=False,
                      timeout=30)
    return p.returncode == 0


# The module's own files in an archive, beside the disk images: the metadata and the record of
# which image holds which disk.
MODULE_FILES = ("vm.config", "vm.disks")


def backed_up_images(stored, folder):
    """{name: raw image} of the backed-up state of each disk, put together from the copies the
    stand-in archiver stored (kvbed.Bed.kvfd_stored), independently of its restore."""
    images = {}
    for name in dict.fromkeys(e["name"] for e in stored if e["name"] not in MODULE_FILES):
        chain = kvfd_standin.chain_order([e for e in stored if e["name"] == name])
        top = backup_testcase.flatten_chain(chain, tempfile.mkdtemp(dir=folder))
        images[name] = os.path.join(folder, name + ".expected.raw")
        hostbed.run([hostbed.QEMU_IMG, "convert", "-O", "raw", top, images[name]],
                    timeout=600)
    return images
