#!/usr/bin/env python3
"""Backups of virtual machines on the real stack: a running machine with guest scripts, one
quiesced atomic snapshot, a Ceph disk exported and every overlay committed back; a stopped
machine as it is; the reference snapshot of an incremental and a differential backup."""

import hashlib
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
import domain_platform  # noqa: E402
from backup_testcase import ARCHIVE, hostbed  # noqa: E402
import platform_standin  # noqa: E402
import host_tool_standins  # noqa: E402

DOMAIN = "kvtb-backup"
VM = 501
NODE = os.uname().nodename
PREPARE_SIG = "virtual bool KvModuleIspVmmanager::prepare_resource_before_backup(const bool&)"


def file_state(path):
    """What a backup must not change of a file: its size, its times and its bytes."""
    st = os.stat(path)
    with open(path, "rb") as f:
        return st.st_size, st.st_mtime_ns, st.st_ctime_ns, hashlib.sha256(f.read()).hexdigest()


def image_size(path, fmt):
    p = hostbed.run([hostbed.QEMU_IMG, "info", "-f", fmt, "-U", "--output=json", path])
    return json.loads(p.stdout)["virtual-size"]


class RunningMachine(backup_testcase.RunningDomainCase):
    DOMAIN, VM, NAME, IDS = DOMAIN, VM, "backup-run", (61, 62, 71)

    def expected_stdout(self):
        t = self.tmp
        files = sorted([(self.chain[0], "vda"), (self.chain[1], "vda"), (self.data, "vdb"),
                        (t + "/arch1.ceph.export.vdc", "vdc"), (t + "/arch1.vm.config",
                                                               "vm.config"),
                        (t + "/arch1.vm.disks", "vm.disks")])
        script = re.escape(hostbed.DEFAULT_SCRIPT)
        lines = [r"MODULE PID:\d+",
                 re.escape("VM ID: %d, internal name: %s is active and run on this host: %s"
                           % (VM, DOMAIN, NODE))]
        for word in ("before", None, "after"):
            if word is None:
                lines.append("Snapshots created")
                continue
            lines += ["Default script exists in VM: " + script,
                      r"Run command '%s' with argument '\"%s\"' inside VM: %s, pid: \d+"
                      % (script, word, DOMAIN)]
        lines += [re.escape(x) for x in [
            "   Disk: sys, target: vda, real files: ", "       " + self.chain[0],
            "       " + self.chain[1], "   Disk: data, target: vdb, real files: ",
            "       " + self.data,
            "   Disk: ceph, target: vdc, Ceph rados block device: " + self.ceph_image,
            "Ceph RADOS block device was exported to: %s/arch1.ceph.export.vdc" % t,
            "File list to backup: "] + ["%s : %s" % f for f in files]]
        lines += [r"KVFD PID: \d+"] + [r"Packed: %d of 6 .*" % n for n in range(1, 7)]
        lines += ["Transferred: 6 files"]
        lines += [re.escape("Delete obsoleted file: %s/arch1.%s" % (t, f))
                  for f in ("vm.config", "ceph.export.vdc", "vm.disks", "kvfd.list")]
        for target in ("vda", "vdb", "vdc"):
            lines += ["Blockcommited: " + target,
                      re.escape("Remove obsoleted file: " + self.overlay(target))]
        lines += [re.escape(x % (t, ARCHIVE)) for x in (
            "MAIN ARCHIVE FILENAME:%s/%s.snap", "MAIN SNAPSHOT FILENAME:%s/%s.snap",
            "MAIN ARCHIVE SIGN FILENAME:%s/%s.signature")]
        return lines, files

    def test_running_machine_end_to_end(self):
        dom = self.dom
        before = os.urandom(4096)
        dom.write_file("/mnt/before.txt", b"written before the backup")
        dom.write_disk("/dev/vdb", 1 << 20, before)
        dom.write_disk("/dev/vdc", 2 << 20, before)
        ceph_at_start = hostbed.read_image("rbd:" + self.ceph_image, bed=self.stack)

        self.bed.kvfd_control(wait_for="/opt/korvessa/" + backup_testcase.GO)
        run = self.start_backup(self.vm)
        run.wait_for_stdout("KVFD PID: ", timeout=180)
        # the archiver reads the frozen files while the machine writes into its overlays
        self.assertEqual(self.sources(dom), {t: self.overlay(t) for t in ("vda", "vdb", "vdc")})
        during = os.urandom(4096)
        dom.write_file("/mnt/during.txt", b"written while the archiver ran")
        dom.write_disk("/dev/vdb", 1 << 20, during)
        dom.write_disk("/dev/vdc", 2 << 20, during)
        self.release_archiver()
        r = run.wait(timeout=300)

        self.assertEqual(r.rc, 0, repr(r))
        lines, files = self.expected_stdout()
        got = r.stdout.splitlines()
        self.assertEqual(len(got), len(lines), r.stdout)
        for line, pattern in zip(got, lines):
            self.assertRegex(line, "^" + pattern + "$")
        # "before" and "after" around exactly one quiesced snapshot
        self.assertEqual([line[0] for line in dom.script_log()],
                         ["before", "freeze", "thaw", "after"])

        call = self.bed.kvfd_calls()[-1]
        self.assertEqual(call["argv"][:7], ["-a", "sha2", "-2", "-b", "16384", "-c",
                                            self.tmp + "/arch1.kvfd.list"])
        self.assertEqual(call["file_list"], [list(f) for f in files])
        stored = {e["path"]: e for e in self.bed.kvfd_stored(ARCHIVE)}
        # the record names each disk's image, its format and its size as the backup read them
        with open(stored[self.tmp + "/arch1.vm.disks"]["stored"]) as f:
            record = json.load(f)
        sizes = [image_size(self.chain[0], "qcow2"), image_size(self.data, "qcow2"), 16 << 20]
        self.assertEqual(record, {"version": 1, "disks": [
            {"id": i, "name": n, "image": t, "format": f, "virtual_size": z}
            for i, n, t, f, z in zip(self.IDS, ("sys", "data", "ceph"), ("vda", "vdb", "vdc"),
                                     ("qcow2", "qcow2", "raw"), sizes)]})

        # the archived copies hold the disks as they were at the snapshot
        self.assertEqual(hostbed.read_image(stored[self.data]["stored"], 1 << 20, 4096), before)
        with open(stored[self.tmp + "/arch1.ceph.export.vdc"]["stored"], "rb") as f:
            self.assertEqual(f.read(), ceph_at_start)
        top = backup_testcase.flatten_chain([stored[p] for p in self.chain],
                                            backup_testcase.chain_copy_dir(self))
        self.assertEqual(hostbed.read_ext4_file(top, "/before.txt"), "written before the backup")
        self.assertIsNone(hostbed.read_ext4_file(top, "/during.txt"))
        script_log = hostbed.read_ext4_file(top, "/script.log")
        self.assertIn("before", script_log)
        self.assertNotIn("after", script_log)
        # the live disks got what the machine wrote meanwhile
        self.assertReleased(dom, self.own, r)
        self.assertEqual(hostbed.read_image(self.data, 1 << 20, 4096), during)
        self.assertEqual(hostbed.read_image("rbd:" + self.ceph_image, 2 << 20, 4096,
                                            bed=self.stack), during)
        self.assertEqual(hostbed.read_ext4_file(self.chain[0], "/during.txt"),
                         "written while the archiver ran")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["arch1.snap"])
        # the Ceph key is never shown
        key = self.stack.ceph()["key"]
        for text in (r.stdout, r.stderr, r.log):
            self.assertNotIn(key, text)

    def test_metadata_a_restore_would_refuse_fails_before_the_snapshot(self):
        # the platform answers a key twice: a restore of such a backup could never read it
        def key_twice(metadata):
            return '{"name":"twice",' + json.dumps(metadata, separators=(",", ":"))[1:]

        self.platform.set_metadata_text(key_twice)
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertIn('could not be restored from this backup: the VM metadata can\'t be read: '
                      'the key "name" appears twice', r.log, repr(r))
        self.assertNotIn("Snapshots created", r.stdout)
        self.assertEqual(self.bed.kvfd_calls(), [])
        self.assertEqual(self.dom.script_log(), [])
        self.assertReleased(self.dom, self.own, r)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_work_directory_holding_a_comma(self):
        # virsh reads a comma of a diskspec's file as a separator unless it is doubled
        self.tmp = os.path.join(self.bed.work, "tmp,with,commas")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o755)
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertIn("Snapshots created\n", r.stdout)
        for target in ("vda", "vdb", "vdc"):
            self.assertIn("Remove obsoleted file: %s\n" % self.overlay(target), r.stdout)
        self.assertReleased(self.dom, self.own, r)
        self.assertEqual(os.listdir(self.tmp), ["arch1.snap"])

    def test_the_ceph_key_never_stands_on_a_command_line(self):
        key = self.stack.ceph()["key"]
        key_file = self.tmp + "/arch1.ceph.keyfile.vdc"
        qemu_img = host_tool_standins.install(self.bed, "qemu-img")
        qemu_img.add_rule(["dd"], pass_on=True, sleep=4)
        run = self.start_backup(self.vm)
        seen = {"key file": None, "command lines": set()}
        end = time.monotonic() + 240
        while run.proc.poll() is None and time.monotonic() < end:
            # while the export runs: every process's command line, and the key file
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read().decode("utf-8", "replace")
                except OSError:
                    continue
                if "rbd:" in line or key in line:
                    seen["command lines"].add(line)
            try:
                st = os.lstat(key_file)
                with open(key_file) as f:
                    seen["key file"] = (stat.S_IMODE(st.st_mode), stat.S_ISREG(st.st_mode),
                                        f.read())
            except OSError:
                pass
            time.sleep(0.05)
        r = run.wait(timeout=60)
        self.assertEqual(r.rc, 0, repr(r))
        dd = [c for c in qemu_img.calls() if c["argv"][:1] == ["dd"]]
        self.assertEqual(len(dd), 1, qemu_img.calls())
        self.assertEqual(dd[0]["argv"][:3], ["dd", "-f", "raw"])
        # every single request to the cluster is bounded, so a stuck cluster fails the export
        self.assertIn("if=rbd:%s:id=vmuser:keyfile=%s:mon_host=127.0.0.1:rados_osd_op_timeout=300"
                      ":rados_mon_op_timeout=300" % (self.ceph_image, key_file), dd[0]["argv"])
        self.assertTrue(seen["command lines"], "no export process seen")
        for line in seen["command lines"] | {" ".join(dd[0]["argv"] + dd[0]["parent"])}:
            self.assertNotIn(key, line)
        self.assertEqual(seen["key file"], (0o600, True, key))
        self.assertFalse(os.path.lexists(key_file))
        for text in (r.stdout, r.stderr, r.log):
            self.assertNotIn(key, text)
        self.assertReleased(self.dom, self.own, r)

    def test_named_scripts_time_outs_and_failures(self):
        steered = hostbed.STEERED_SCRIPT
        everything = ["before", "freeze", "thaw", "after"]
        outlived = ("Warning", "The guest's \"before\" script (pid {pid}) is still running at its "
                    "bound; the \"after\" script runs all the same")
        rows = [
            # the script steered, what it does, parameters, exit code, log statement ({pid}:
            # that of "before"), what the guest ran, and the least number of seconds from the
            # start of "before" to that of "after" in the guest
            # a "before" that failed or timed out is followed by "after" all the same
            ("before", "sleep 3", "execution_script_timeout:1", 6,
             ("Error", "Internal VM script execution timed out"), ["before", "after"], None),
            # once the "before" that timed out has ended, within 2 s beyond its time-out (it
            # ends 1.5 s before that bound: room for a loaded machine)
            ("before", "sleep 1.5", "execution_script_timeout:1", 6,
             ("Error", "Internal VM script execution timed out"), ["before", "after"], 1.5),
            # or once that bound is spent, with a Warning
            ("before", "sleep 6", "execution_script_timeout:1", 6, outlived,
             ["before", "after"], 2.5),
            ("before", "sleep 3", "execution_script_timeout:10s", 0, None, everything, None),
            ("before", "fail 4", "", 6, ("Error", "Internal VM script returned: 4"),
             ["before", "after"], None),
            # the snapshot is made: the failure of "after" still has it committed
            ("after", "fail 5", "", 6, ("Error", "Internal VM script returned: 5"), everything,
             None),
            ("before", None, "execution_script_timeout:601", 0,
             ("Info", "Selected value '601' for parameter 'execution_script_timeout' is out "
                      "of range [1, 600]"), everything, None),
            ("before", None, "execution_script_timeout:abc", 6,
             ("Error", "virtual bool KvModuleIspVmmanager::prepare_resource_before_backup("
                       "const bool&): exception: stoull"), [], None),
        ]
        for argument, what, params, rc, statement, ran, gap in rows:
            with self.subTest(argument=argument, what=what, params=params):
                self.dom.clear_script_log()
                self.dom.steer(argument, what)
                bed = self.fresh_bed()
                p = "script_before_snapshot:%s,script_after_snapshot:%s" % (steered, steered)
                r = bed.run(self.backup_args(self.vm, p + ("," + params if params else "")),
                            timeout=300)
                self.assertEqual(r.rc, rc, repr(r))
                if statement:
                    pid = re.search(r"'\"before\"' inside VM: .*, pid: (\d+)$", r.stdout, re.M)
                    level, text = statement
                    text = text.format(pid=pid.group(1) if pid else None)
                    self.assertTrue(r.log_has(level, text), repr(r))
                self.assertReleased(self.dom, self.own, r)
                shutil.rmtree(self.tmp)
                os.makedirs(self.tmp)
                if "freeze" in ran:
                    for target in self.own:
                        self.assertIn("Blockcommited: %s\n" % target, r.stdout)
                script_log = self.dom.script_log()
                words = [line[0] for line in script_log]
                self.assertEqual(words, ran)
                if gap:
                    started = {line[0]: float(line[1]) for line in script_log}
                    self.assertGreaterEqual(started["after"] - started["before"], gap, script_log)
                if gap and statement != outlived:
                    self.assertNotIn("is still running at its bound", r.log, repr(r))

    def test_guest_agent_false_refuses_a_running_machine(self):
        for value, rc in (("false", 6), ("", 0), ("true", 0)):
            with self.subTest(guest_agent=value):
                self.platform.set_vm(self.vm, guest_agent=value)
                r = self.fresh_bed().run(self.backup_args(self.vm), timeout=300)
                self.assertEqual(r.rc, rc, repr(r))
                if rc:
                    self.assertTrue(r.log_has("Error", "virtual bool KvModuleIspVmmanager::"
                                              "prepare_resource_before_backup(const bool&): you "
                                              "MUST install a guest agent on yourvirtual machine "
                                              "to perform a backup"), repr(r))
                # the refused run leaves nothing; the same directory serves the next row
                self.assertReleased(self.dom, self.own, r)
                self.assertEqual(sorted(os.listdir(self.tmp)), [] if rc else ["arch1.snap"])
                if not rc:
                    os.unlink(os.path.join(self.tmp, "arch1.snap"))

    def test_each_refusal_leaves_nothing_and_the_same_command_then_succeeds(self):
        platform, vm = self.platform, self.vm
        node = dict(platform.hosts[vm]["node"])
        data_id = self.IDS[1]

        def set_vm(**fields):
            return lambda: platform.set_vm(vm, **fields)

        def without_disk_member(key):
            def write(metadata):
                metadata["disks"][1].pop(key)
                return json.dumps(metadata, separators=(",", ":"))
            return lambda: platform.set_metadata_text(write)

        def data_disk_named(name):
            def rename():
                with platform.lock:
                    platform.disks[data_id]["name"] = name
            return rename

        rows = [
            # the cause, its removal, the Error of the refusal (None: the saved metadata's
            # read-back may refuse it before the preparation's own check)
            ("a node that is not this host",
             set_vm(node=dict(node, ip_addr=platform_standin.REMOTE_NODE_IP)), set_vm(node=node),
             "Can't backup VM on this host, it's running on " + platform_standin.REMOTE_NODE_IP),
            ("guest agent false", set_vm(guest_agent="false"), set_vm(guest_agent=True),
             PREPARE_SIG + ": you MUST install a guest agent on yourvirtual machine to perform "
             "a backup"),
            ("a disk without a name", without_disk_member("name"),
             lambda: platform.set_metadata_text(None), None),
            ("a disk without an id", without_disk_member("id"),
             lambda: platform.set_metadata_text(None), None),
            ("disk discovery fails", data_disk_named("gone"), data_disk_named("data"),
             PREPARE_SIG + "Failed to get real disk path for disk ID: %d, name: gone" % data_id),
        ]
        for name, cause, remedy, error in rows:
            with self.subTest(name):
                self.dom.clear_script_log()
                cause()
                bed = self.fresh_bed()
                r = bed.run(self.backup_args(vm), timeout=300)
                self.assertEqual(r.rc, 6, repr(r))
                if error is not None:
                    self.assertTrue(r.log_has("Error", error), repr(r))
                self.assertEqual(os.listdir(self.tmp), [], repr(r))
                self.assertEqual(bed.kvfd_calls(), [])
                self.assertEqual(self.dom.script_log(), [])
                self.assertReleased(self.dom, self.own, r)
                remedy()
                r = bed.run(self.backup_args(vm), timeout=300)
                self.assertEqual(r.rc, 0, repr(r))
                self.assertReleased(self.dom, self.own, r)
                self.assertEqual(os.listdir(self.tmp), ["arch1.snap"], repr(r))
                os.unlink(os.path.join(self.tmp, "arch1.snap"))

    def test_a_node_that_is_not_this_host_is_refused(self):
        vm = self.platform.add_real_vm("elsewhere", DOMAIN, [(63, "x")],
                                       node_ip=platform_standin.REMOTE_NODE_IP)
        r = self.backup(vm)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has("Error", "Can't backup VM on this host, it's running on "
                                  + platform_standin.REMOTE_NODE_IP), repr(r))
        self.assertEqual(self.bed.kvfd_calls(), [])


class GuestWrittenHeaders(backup_testcase.OwnDomainCase):
    """A running domain whose guest wrote, at the start of its raw disk vdb and of its Ceph disk
    vdc, a qcow2 header naming a host file. Both are raw disks: the backup must archive their
    own bytes, and never the host file."""

    DOMAIN = "kvtb-backup-headers"
    FOLDER = "backup-headers-"

    @classmethod
    def make_domain(cls, d):
        cls.chain = [hostbed.make_chain(d, "65_sys"), os.path.join(d, "65_sys.base.raw")]
        cls.raw = hostbed.make_raw(os.path.join(d, "66_raw.raw"), 8)
        cls.host_file = os.path.join(d, "host-secret.raw")
        with open(cls.host_file, "wb") as f:
            f.write(b"HOST-SECRET!" * ((1 << 20) // 12 + 1))
        cls.ceph_image = "vmpool/67_ceph"
        backup_testcase.rbd(cls.stack, "create", "--size", "16M", cls.ceph_image)
        cls.dom = cls.stack.start_domain(cls.DOMAIN, [
            hostbed.FileDisk("vda", cls.chain[0]), hostbed.FileDisk("vdb", cls.raw, fmt="raw"),
            hostbed.RbdDisk("vdc", cls.ceph_image)], wait_agent=True)

    def test_the_archive_holds_the_disks_own_bytes_and_no_host_file(self):
        header = hostbed.qcow2_header_naming(self.host_file)
        for device in ("/dev/vdb", "/dev/vdc"):
            self.dom.write_disk(device, 0, header)
        vm = self.platform.add_real_vm("headers", self.DOMAIN, [(65, "sys"), (66, "raw"),
                                                               (67, "ceph")])
        r = self.backup(vm)
        self.assertEqual(r.rc, 0, repr(r))
        export = self.tmp + "/arch1.ceph.export.vdc"
        stored = {e["path"]: e for e in self.bed.kvfd_stored(ARCHIVE)}
        with open(self.raw, "rb") as f:
            own = {self.raw: f.read(),
                   export: hostbed.read_image("rbd:" + self.ceph_image, bed=self.stack)}
        for path, data in own.items():
            with self.subTest(disk=path):
                self.assertEqual(data[:len(header)], header)
                with open(stored[path]["stored"], "rb") as f:
                    archived = f.read()
                self.assertEqual(len(archived), len(data))
                self.assertTrue(archived == data, "the archived bytes are not the disk's")
                self.assertNotIn(b"HOST-SECRET", archived)
        self.assertEqual(self.bed.kvfd_calls()[-1]["file_list"], sorted(
            [[self.chain[0], "vda"], [self.chain[1], "vda"], [self.raw, "vdb"], [export, "vdc"],
             [self.tmp + "/arch1.vm.config", "vm.config"],
             [self.tmp + "/arch1.vm.disks", "vm.disks"]]))
        self.assertNotIn(self.host_file, r.stdout)
        self.assertReleased(self.dom, {"vda": self.chain[0], "vdb": self.raw,
                                       "vdc": self.ceph_image}, r)


class DisksOutsideTheBackup(backup_testcase.OwnDomainCase):
    """A running domain with disks the platform does not list beside the one it does (vda): a
    writable qcow2 (vdb), a shareable raw (vdc), a read-only qcow2 (vdd) and a cdrom with a
    medium (hdc). Every backup must leave them all on their own files."""

    DOMAIN = "kvtb-backup-outside"
    FOLDER = "backup-outside-"

    @classmethod
    def make_domain(cls, d):
        j = lambda name: os.path.join(d, name)  # noqa: E731
        cls.files = {"vda": hostbed.make_qcow2(j("68_sys.qcow2")),
                     "vdb": hostbed.make_qcow2(j("scratch.qcow2")),
                     "vdc": hostbed.make_raw(j("shared.raw"), 8),
                     "vdd": hostbed.make_qcow2(j("readonly.qcow2")),
                     "hdc": hostbed.make_raw(j("medium.iso"), 1)}
        cls.dom = cls.stack.start_domain(cls.DOMAIN, [
            hostbed.FileDisk("vda", cls.files["vda"]), hostbed.FileDisk("vdb", cls.files["vdb"]),
            hostbed.FileDisk("vdc", cls.files["vdc"], fmt="raw", shareable=True),
            hostbed.FileDisk("vdd", cls.files["vdd"], readonly=True),
            hostbed.FileDisk("hdc", cls.files["hdc"], fmt="raw", device="cdrom")],
            wait_agent=True)

    def test_backups_leave_the_disks_outside_on_their_own_files(self):
        vm = self.platform.add_real_vm("outside", self.DOMAIN, [(68, "sys")])
        block_list = self.dom.block_list()
        beside = sorted(os.listdir(self.d))
        for name in ("arch1", "arch2"):
            with self.subTest(archive=name):
                r = self.fresh_bed().run(self.backup_args(vm, name=name), timeout=300)
                self.assertEqual(r.rc, 0, repr(r))
                self.assertIn("Blockcommited: vda\n", r.stdout)
                self.assertEqual(self.dom.block_list(), block_list, repr(r))
                self.assertEqual(sorted(os.listdir(self.d)), beside, repr(r))
                self.assertEqual(self.leftovers(name), [])
                # the disks libvirt would have snapshotted are named, the others are not
                for target in ("vdb", "vdc"):
                    self.assertTrue(r.log_has("Warning", "Disk %s (disk, %s) of %s is not backed "
                                              "up: the platform does not list it. The snapshot "
                                              "leaves it on its own file."
                                              % (target, self.files[target], self.DOMAIN)),
                                    repr(r))
                self.assertEqual(r.log.count("is not backed up"), 2, r.log)


class BlanksInTheDiskPaths(backup_testcase.OwnDomainCase):
    """A running domain whose disks lie in a folder whose name holds blanks: vda a qcow2 over a
    raw base (ext4), vdb a qcow2."""

    DOMAIN = "kvtb-backup-blanks"
    FOLDER = "backup blank  folder "

    @classmethod
    def make_domain(cls, d):
        cls.chain = [hostbed.make_chain(d, "73_sys"), os.path.join(d, "73_sys.base.raw")]
        cls.data = hostbed.make_qcow2(os.path.join(d, "74_data.qcow2"))
        cls.dom = cls.stack.start_domain(cls.DOMAIN, [
            hostbed.FileDisk("vda", cls.chain[0]), hostbed.FileDisk("vdb", cls.data)],
            wait_agent=True)

    def test_the_disks_are_backed_up_with_their_bytes(self):
        data = os.urandom(4096)
        self.dom.write_disk("/dev/vdb", 1 << 20, data)
        self.dom.write_file("/mnt/blanks.txt", b"a file on a disk in a folder with blanks")
        vm = self.platform.add_real_vm("blanks", self.DOMAIN, [(73, "sys"), (74, "data")])
        r = self.backup(vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertEqual(self.bed.kvfd_calls()[-1]["file_list"], sorted(
            [[self.chain[0], "vda"], [self.chain[1], "vda"], [self.data, "vdb"],
             [self.tmp + "/arch1.vm.config", "vm.config"],
             [self.tmp + "/arch1.vm.disks", "vm.disks"]]))
        stored = {e["path"]: e for e in self.bed.kvfd_stored(ARCHIVE)}
        self.assertEqual(hostbed.read_image(stored[self.data]["stored"], 1 << 20, 4096), data)
        top = backup_testcase.flatten_chain([stored[p] for p in self.chain],
                                            backup_testcase.chain_copy_dir(self))
        self.assertEqual(hostbed.read_ext4_file(top, "/blanks.txt"),
                         "a file on a disk in a folder with blanks")
        self.assertReleased(self.dom, {"vda": self.chain[0], "vdb": self.data}, r)


class UnrestorableLayouts(backup_testcase.OwnDomainCase):
    """A running domain whose disks vda and vdb are qcow2 images over one raw base file, and
    whose disk vdc is a qcow2 image that keeps its data in an external data file. A backup must
    never report success for an archive that a restore cannot give back."""

    DOMAIN = "kvtb-backup-layouts"
    FOLDER = "backup-layouts-"

    @classmethod
    def make_domain(cls, d):
        cls.base = hostbed.make_raw(os.path.join(d, "shared.base.raw"), 8)
        cls.data_file = os.path.join(d, "86_external.data")
        cls.external = os.path.join(d, "86_external.qcow2")
        hostbed.run([hostbed.QEMU_IMG, "create", "-q", "-f", "qcow2", "-o",
                     "data_file=" + cls.data_file, cls.external, "8M"])
        cls.own = {"vda": hostbed.make_qcow2(os.path.join(d, "84_left.qcow2"), backing=cls.base),
                   "vdb": hostbed.make_qcow2(os.path.join(d, "85_right.qcow2"),
                                             backing=cls.base),
                   "vdc": cls.external}
        cls.dom = cls.stack.start_domain(cls.DOMAIN, [
            hostbed.FileDisk(t, f) for t, f in sorted(cls.own.items())], wait_agent=True)

    def assertUntouched(self, r):
        """Refused before any change: no guest script, no snapshot, the machine running on its
        own files, nothing in the work directory, no archiver."""
        self.assertNotIn("Snapshots created", r.stdout)
        self.assertEqual(self.dom.script_log(), [])
        self.assertEqual(self.dom.state(), "running")
        self.assertReleased(self.dom, self.own, r)
        self.assertEqual(os.listdir(self.tmp), [], repr(r))
        self.assertEqual(self.bed.kvfd_calls(), [])

    def test_an_external_data_file_is_refused_before_any_change(self):
        vm = self.platform.add_real_vm("external", self.DOMAIN, [(86, "external")])
        self.dom.clear_script_log()
        r = self.backup(vm)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has("Error", PREPARE_SIG + ": disk ID: 86, name: external: its "
                                  "image %s keeps the disk's data in the external data file "
                                  "%s, which no archive holds; the disk can't be backed up"
                                  % (self.external, self.data_file)), repr(r))
        self.assertUntouched(r)

    def test_two_disks_over_one_base_file_restored_byte_for_byte_or_refused(self):
        # whatever the backup does: either the archive restored by type 2 gives each disk back
        # byte for byte, or the backup is refused before it changes anything
        self.platform = domain_platform.DomainPlatform(self.stack, os.path.join(self.d, "pf"))
        self.server.httpd.platform = self.platform
        self.platform.set_task_plan(polls=0)
        self.bed.write_module_config(self.server.url, timeout=600)
        vm = self.platform.add_real_vm("shared", self.DOMAIN, [(84, "left"), (85, "right")])
        self.dom.write_disk("/dev/vda", 1 << 20, b"LEFT DISK " * 100)
        self.dom.write_disk("/dev/vdb", 2 << 20, b"RIGHT DISK " * 100)
        self.dom.clear_script_log()
        expected = {}
        for target, top in ((t, self.own[t]) for t in ("vda", "vdb")):
            expected[target] = os.path.join(self.d, target + ".expected.raw")
            hostbed.run([hostbed.QEMU_IMG, "convert", "-U", "-O", "raw", top, expected[target]])
        base_state = file_state(self.base)

        r = self.backup(vm)
        if r.rc == 0:
            r = self.bed.run(["-r", ARCHIVE, "-d", self.tmp, "-m", "media", "-T", "42", "-e",
                              "last:true,restore_type:2"], timeout=900)
            self.assertEqual(r.rc, 0, repr(r))
            for disk_id, target in ((84, "vda"), (85, "vdb")):
                hostbed.run([hostbed.QEMU_IMG, "compare", "-q", "-f", "raw", "-F", "raw",
                             self.platform.restored_copies[disk_id], expected[target]],
                            timeout=600)
            return
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has("Error", PREPARE_SIG + ": disk ID: 84, name: left and disk "
                                  "ID: 85, name: right share the image file %s; an archive "
                                  "holds a file under one disk's name only, so no restore "
                                  "could give both disks back" % self.base), repr(r))
        self.assertUntouched(r)
        self.assertEqual(file_state(self.base), base_state)


class StoppedMachine(backup_testcase.OwnDomainCase):
    """A shut-off domain: disk 2 beside disk 12, a qcow2 over a raw base; beside them a second
    qcow2 over the same base and a qcow2 that keeps its data in an external data file."""

    FOLDER = "backup-off-"

    @classmethod
    def make_domain(cls, d):
        j = lambda name: os.path.join(d, name)  # noqa: E731
        for name in ("2_data.qcow2", "12_data.qcow2"):
            hostbed.make_qcow2(j(name))
        base = hostbed.make_raw(j("shared.base.raw"), 8)
        hostbed.make_qcow2(j("81_left.qcow2"), backing=base)
        hostbed.make_qcow2(j("82_right.qcow2"), backing=base)
        cls.data_file = j("83_external.data")
        hostbed.run([hostbed.QEMU_IMG, "create", "-q", "-f", "qcow2", "-o",
                     "data_file=" + cls.data_file, j("83_external.qcow2"), "8M"])
        cls.files = {"vda": [j("12_data.qcow2")], "vdb": [j("2_data.qcow2")],
                     "vdc": [j("81_left.qcow2"), base], "vdd": [j("82_right.qcow2"), base],
                     "vde": [j("83_external.qcow2")]}
        cls.dom = cls.stack.define_domain("kvtb-backup-off", [
            hostbed.FileDisk(t, files[0]) for t, files in sorted(cls.files.items())])

    def setUp(self):
        super().setUp()
        self.vm = self.platform.add_real_vm("backup-off", self.dom.name,
                                            [(12, "data"), (2, "data"), (81, "left")],
                                            host_id=502)

    def test_backup_if_shutdown_allows_or_refuses(self):
        # each refusal leaves nothing, and the same command with the option then succeeds
        for value, rc in (("yes", 0), ("true", 0), ("True", 6), ("Yes", 6), ("1", 6), ("", 6),
                          (None, 6)):
            with self.subTest(value=value):
                self.bed = self.fresh_bed()
                params = None if value is None else "backup_if_shutdown:" + value
                r = self.backup(self.vm, params)
                self.assertEqual(r.rc, rc, repr(r))
                self.assertIn("VM ID: 502, internal name: kvtb-backup-off is not active but it "
                              "belongs to the node: " + NODE + "\n", r.stdout)
                if rc:
                    self.assertTrue(r.log_has("Error", "virtual bool KvModuleIspVmmanager::"
                                              "prepare_resource_before_backup(const bool&): "
                                              "can't backup offline VM ID: '502'"), repr(r))
                    self.assertEqual(os.listdir(self.tmp), [], repr(r))
                    self.assertEqual(self.bed.kvfd_calls(), [])
                    r = self.backup(self.vm, "backup_if_shutdown:yes")
                    self.assertEqual(r.rc, 0, repr(r))
                self.assertEqual(os.listdir(self.tmp), ["arch1.snap"], repr(r))
                self.assertNotIn("Snapshots created", r.stdout)
                self.assertNotIn("Blockcommited", r.stdout)
                self.assertEqual(self.bed.kvfd_calls()[-1]["file_list"], sorted(
                    [[f, t] for t in ("vda", "vdb", "vdc") for f in self.files[t]] +
                    [[self.tmp + "/arch1.vm.config", "vm.config"],
                     [self.tmp + "/arch1.vm.disks", "vm.disks"]]))
                for entry in self.bed.kvfd_stored(ARCHIVE):
                    if entry["name"] in ("vm.config", "vm.disks"):
                        continue
                    with open(entry["stored"], "rb") as f, open(entry["path"], "rb") as g:
                        self.assertEqual(f.read(), g.read(), entry)
                os.unlink(os.path.join(self.tmp, "arch1.snap"))

    def test_disks_no_restore_could_rebuild_are_refused_before_anything(self):
        shared, external = self.files["vdc"][1], self.files["vde"][0]
        rows = [
            # disks of the machine, a part of the Error
            ("two disks over one base file", [(81, "left"), (82, "right")],
             "disk ID: 81, name: left and disk ID: 82, name: right share the image file " +
             shared),
            ("an external data file", [(12, "data"), (83, "external")],
             "disk ID: 83, name: external: its image %s keeps the disk's data in the external "
             "data file %s" % (external, self.data_file)),
        ]
        block_list = self.dom.block_list()
        # a platform of their own: each disk id belongs to one machine
        self.platform = platform_standin.Platform()
        self.server.httpd.platform = self.platform
        for name, disks, error in rows:
            with self.subTest(name):
                files = {p: file_state(p) for fs in self.files.values() for p in fs}
                files[self.data_file] = file_state(self.data_file)
                vm = self.platform.add_real_vm("refused", self.dom.name, disks)
                self.bed = self.fresh_bed()
                r = self.backup(vm, "backup_if_shutdown:yes")
                self.assertEqual(r.rc, 6, repr(r))
                self.assertIn(error, r.log, repr(r))
                self.assertEqual(self.bed.kvfd_calls(), [])
                self.assertEqual(os.listdir(self.tmp), [], repr(r))
                self.assertEqual(self.dom.state(), "shut off")
                self.assertEqual(self.dom.block_list(), block_list)
                self.assertEqual({p: file_state(p) for p in files}, files)

    def test_a_metadata_file_already_there_is_left_as_it_is(self):
        # another run's file (or anything else) at the metadata path: the backup neither writes
        # over it nor removes it
        path = os.path.join(self.tmp, "arch1.vm.config")
        plants = [("a directory", lambda: os.makedirs(path)),
                  ("another run's file", lambda: open(path, "w").write('{"id":1}')),
                  ("a dangling link", lambda: os.symlink(self.tmp + "/nowhere", path))]
        for name, plant in plants:
            with self.subTest(name):
                self.bed = self.fresh_bed()
                plant()
                before = os.lstat(path)
                r = self.backup(self.vm, "backup_if_shutdown:yes")
                self.assertEqual(r.rc, 6, repr(r))
                self.assertTrue(r.log_has("Error", "virtual bool KvModuleIspVmmanager::prepare_"
                                          "resource_before_backup(const bool&): can't create the "
                                          "VM configuration file: %s: File exists; another "
                                          "backup with the archive name arch1 may be using this "
                                          "directory, the file is left as it is" % path), repr(r))
                self.assertEqual(self.bed.kvfd_calls(), [])
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_size),
                                 (before.st_ino, before.st_mode, before.st_size))
                self.assertEqual(os.listdir(self.tmp), ["arch1.vm.config"])
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)

    def test_incremental_and_differential_take_the_reference_snapshot(self):
        r = self.backup(self.vm, "backup_if_shutdown:yes", name="full1")
        self.assertEqual(r.rc, 0, repr(r))
        for kind in ("-2", "-3"):
            with self.subTest(kind=kind):
                snap = os.path.join(self.tmp, "full1.snap")
                keep = snap + ".keep"
                if not os.path.exists(keep):
                    shutil.copyfile(snap, keep)
                shutil.copyfile(keep, snap)
                r = self.backup(self.vm, "backup_if_shutdown:yes", kind=kind, name="next",
                                extra=["-s", snap])
                self.assertEqual(r.rc, 0, repr(r))
                argv = self.bed.kvfd_calls()[-1]["argv"]
                self.assertEqual(argv[argv.index("-S") + 1],
                                 os.path.join(self.tmp, "full1.snap_dir", "full1.meta"))
                self.assertEqual(self.leftovers("next"), [])


if __name__ == "__main__":
    backup_testcase.main()
