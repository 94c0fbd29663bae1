#!/usr/bin/env python3
"""The files a backup makes in its work directory, and the guest's scripts around them, on the
real stack: every work file is made new (a name taken by another run's file or by a link is
refused before anything changes, and what stands there is left as it is), a write that fails
midway leaves nothing behind, a disk no restore could write back is refused before anything,
and the guest's "after" script runs once "before" ran, also when the snapshot fails."""

import os
import shutil
import stat
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
from backup_testcase import ARCHIVE, hostbed  # noqa: E402
import host_tool_standins  # noqa: E402

DOMAIN = "kvtb-backup-files"
VM = 621
PREPARE_SIG = ("virtual bool KvModuleIspVmmanager::prepare_resource_before_backup(const bool&)")


def snapshot_of(path):
    """What a planted path is: its lstat identity and, for a file, its bytes."""
    st = os.lstat(path)
    data = None
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            data = f.read()
    return (st.st_ino, st.st_mode, st.st_size, data,
            os.readlink(path) if stat.S_ISLNK(st.st_mode) else None)


class WorkFiles(backup_testcase.RunningDomainCase):
    DOMAIN, VM, NAME, IDS = DOMAIN, VM, "files", (141, 142, 143)

    def new_round(self):
        self.bed = self.fresh_bed()
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o755)
        self.dom.clear_script_log()

    def script_words(self):
        return [line[0] for line in self.dom.script_log()]

    def test_a_name_taken_in_the_work_directory_refuses_the_backup_before_anything(self):
        outside = os.path.join(self.bed.work, "outside")
        nowhere = os.path.join(self.bed.work, "nowhere")
        rows = [
            # what is planted, under which name of the run
            ("a link as the file list", ARCHIVE + ".kvfd.list", "link"),
            # a link to nothing is there all the same
            ("a dangling link as the file list", ARCHIVE + ".kvfd.list", "dangling"),
            ("a link as the Ceph export", ARCHIVE + ".ceph.export.vdc", "link"),
            ("another run's file list", ARCHIVE + ".kvfd.list", "file"),
            ("another run's Ceph key file", ARCHIVE + ".ceph.keyfile.vdc", "file"),
            ("another run's Ceph export", ARCHIVE + ".ceph.export.vdc", "file"),
            ("another run's disk record", ARCHIVE + ".vm.disks", "file"),
        ]
        for name, planted_name, kind in rows:
            with self.subTest(name):
                self.new_round()
                with open(outside, "wb") as f:
                    f.write(b"a file outside the work directory")
                planted = os.path.join(self.tmp, planted_name)
                if kind == "link":
                    os.symlink(outside, planted)
                elif kind == "dangling":
                    os.symlink(nowhere, planted)
                else:
                    with open(planted, "wb") as f:
                        f.write(b"another run's " + planted_name.encode())
                before = snapshot_of(planted)
                r = self.backup(self.vm)
                self.assertEqual(r.rc, 6, repr(r))
                self.assertTrue(r.log_has(
                    "Error", PREPARE_SIG + ": the work file %s of this backup is taken already "
                    "(another backup with the archive name %s may be using this directory): the "
                    "backup is refused before any change, and the file there is left as it is"
                    % (planted, ARCHIVE)), repr(r))
                self.assertEqual(snapshot_of(planted), before)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"a file outside the work directory")
                self.assertFalse(os.path.lexists(nowhere))
                # nothing ran in the guest, nothing was archived, no other file stays
                self.assertEqual(self.dom.script_log(), [])
                self.assertEqual(self.bed.kvfd_calls(), [])
                self.assertEqual(self.sources(self.dom), self.own, repr(r))
                self.assertEqual(self.leftovers(), [planted_name], repr(r))
                os.unlink(planted)
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertReleased(self.dom, self.own, r)

    def test_the_export_and_the_list_are_files_of_this_run(self):
        # qemu-img writes the export into the file the module made; the list is a new file
        self.new_round()
        qemu_img = host_tool_standins.install(self.bed, "qemu-img")
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 0, repr(r))
        dd = [c["argv"] for c in qemu_img.calls() if c["argv"][:1] == ["dd"]]
        self.assertEqual(len(dd), 1, dd)
        self.assertRegex(dd[0][-1], r"^of=/proc/\d+/fd/\d+$")
        stored = {e["name"]: e for e in self.bed.kvfd_stored(ARCHIVE)}
        self.assertEqual(stored["vdc"]["size"], 16 << 20)
        self.assertEqual(stored["vdc"]["path"], self.tmp + "/arch1.ceph.export.vdc")
        self.assertReleased(self.dom, self.own, r)

    def test_a_failed_snapshot_runs_the_after_script(self):
        # a file planted at an overlay path while the snapshot command is on its way makes
        # libvirt refuse the snapshot
        self.new_round()
        virsh = host_tool_standins.install(self.bed, "virsh")
        virsh.add_rule(["snapshot-create-as"], pass_on=True, sleep=5, times=1)
        run = self.start_backup(self.vm)
        deadline = time.monotonic() + 120
        while not any("snapshot-create-as" in c["argv"] for c in virsh.calls()):
            self.assertLess(time.monotonic(), deadline, "no snapshot command")
            time.sleep(0.05)
        planted = self.overlay("vdb")
        with open(planted, "wb") as f:
            f.write(b"planted while the snapshot was on its way")
        r = run.wait(timeout=300)
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has("Error", "Can't create snapshot"), repr(r))
        words = self.script_words()
        self.assertEqual((words[:1], words[-1:], words.count("after")),
                         (["before"], ["after"], 1), words)
        self.assertTrue(r.log_has("Info", "The guest's \"after\" script ended with 0"), repr(r))
        self.assertLess(r.log.index("Can't create snapshot"),
                        r.log.index("The guest's \"after\" script ended with 0"))
        with open(planted, "rb") as f:
            self.assertEqual(f.read(), b"planted while the snapshot was on its way")
        self.assertEqual(self.sources(self.dom), self.own, repr(r))
        os.unlink(planted)
        self.assertEqual(self.leftovers(), [], repr(r))


class StoppedMachine(backup_testcase.OwnDomainCase):
    """A machine that does not run: vda a qcow2, vdb a vmdk image, vdc a qcow2 in a folder with
    a long name."""

    FOLDER = "backup-files-stopped-"

    @classmethod
    def make_domain(cls, d):
        long_dir = hostbed.disk_folder(os.path.join(d, "a-folder-with-a-long-name-" + "x" * 150))
        cls.disks = {
            "vda": hostbed.make_qcow2(os.path.join(d, "144_sys.qcow2")),
            "vdb": os.path.join(d, "145_old.vmdk"),
            "vdc": hostbed.make_qcow2(os.path.join(long_dir, "146_data.qcow2")),
        }
        hostbed.run([hostbed.QEMU_IMG, "create", "-q", "-f", "vmdk", cls.disks["vdb"], "32M"])
        cls.dom = cls.stack.define_domain("kvtb-backup-files-off", [
            hostbed.FileDisk("vda", cls.disks["vda"]),
            hostbed.FileDisk("vdb", cls.disks["vdb"], fmt="vmdk"),
            hostbed.FileDisk("vdc", cls.disks["vdc"])])

    def test_a_disk_in_a_format_no_restore_writes_back_is_refused_before_anything(self):
        vm = self.platform.add_real_vm("old", self.dom.name, [(144, "sys"), (145, "old")])
        block_list = self.dom.block_list()
        r = self.backup(vm, "backup_if_shutdown:yes")
        self.assertEqual(r.rc, 6, repr(r))
        self.assertTrue(r.log_has(
            "Error", PREPARE_SIG + ": disk ID: 145, name: old: its image %s is in the vmdk "
            "format, which no restore writes back (only raw and qcow2 are); the disk can't be "
            "backed up" % self.disks["vdb"]), repr(r))
        self.assertEqual(self.bed.kvfd_calls(), [])
        self.assertEqual(os.listdir(self.tmp), [], repr(r))
        self.assertEqual(self.dom.block_list(), block_list)

    def full_directory_program(self, free_pages):
        """A program that runs the module with -d on a small file system of its own (in the
        run's mount namespace) with free_pages pages of 4 KiB free, and then writes what -d
        holds into the file listing."""
        listing = os.path.join(self.bed.work, "listing")
        program = os.path.join(self.bed.work, "full-directory")
        with open(program, "w") as f:
            f.write(textwrap.dedent("""\
                #!/bin/sh
                mount -t tmpfs -o size=64k kvtb-full {tmp} || exit 96
                dd if=/dev/zero of={tmp}/filler bs=4096 count={fill} 2>/dev/null || exit 96
                {binary} "$@"
                rc=$?
                ls -A {tmp} > {listing}
                exit $rc
                """).format(tmp=self.tmp, fill=16 - free_pages, binary=self.bed.binary,
                            listing=listing))
        os.chmod(program, 0o755)
        return program, listing

    def test_a_file_list_cut_short_by_a_full_directory_is_removed(self):
        vm = self.platform.add_real_vm("full", self.dom.name, [(144, "sys"), (146, "data")])
        # the sizes of the metadata file and the disk record, from a backup that succeeds
        r = self.backup(vm, "backup_if_shutdown:yes")
        self.assertEqual(r.rc, 0, repr(r))
        stored = {e["name"]: e for e in self.bed.kvfd_stored(ARCHIVE)}
        pages = sum(-(-stored[n]["size"] // 4096) for n in ("vm.config", "vm.disks"))
        self.bed = self.fresh_bed()
        shutil.rmtree(self.tmp)
        os.makedirs(self.tmp)
        # room for the metadata file and the disk record, none for the list
        program, listing = self.full_directory_program(pages)
        r = self.bed.run(self.backup_args(vm, "backup_if_shutdown:yes"), program=program,
                         timeout=300)
        self.assertEqual(r.rc, 6, repr(r))
        # the list made and cut short is gone with the rest of the run's files
        with open(listing) as f:
            self.assertEqual(f.read().split(), ["filler"], repr(r))
        self.assertIn("can't write kvfd list file: %s/%s.kvfd.list: No space left on device"
                      % (self.tmp, ARCHIVE), r.log)
        self.assertEqual(self.bed.kvfd_calls(), [])


if __name__ == "__main__":
    backup_testcase.main()
