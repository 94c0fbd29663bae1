"""Shared frame of the backup suites: a domain of their own on the real stack, the stand-in
platform describing it, the stand-in archiver, and the checks every backup must pass (the
domain back on its own files, nothing of the backup left in the work directory)."""

import os
import re
import shutil
import subprocess
import tempfile
import time

import stack_testcase
from stack_testcase import hostbed
import platform_standin

ARCHIVE = "arch1"
GO = "var/kvfd/go"


def rbd(stack, *args):
    return hostbed.run(["rbd", "-c", stack.ceph()["conf"], *args], timeout=120)


def remove_domain(cls):
    """Stops the domain cls.dom of a test class, removes its Ceph image cls.ceph_image (when it
    has one) and its disk folder cls.d."""
    cls.dom.stop()
    if getattr(cls, "ceph_image", None):
        remove_rbd_image(cls.stack, cls.ceph_image)
    shutil.rmtree(cls.d, ignore_errors=True)


def remove_rbd_image(stack, image, timeout=120):
    """Removes the image; Ceph refuses while the ended QEMU's watch on it has not gone yet, so
    the removal is tried again until it is gone (the next run of the suite creates it anew)."""
    end = time.monotonic() + timeout
    while True:
        p = subprocess.run(["rbd", "-c", stack.ceph()["conf"], "rm", image], capture_output=True,
                           text=True, timeout=120)
        if p.returncode == 0 or "No such file" in p.stderr or time.monotonic() > end:
            return
        time.sleep(1)


class BackupCase(stack_testcase.StackTestCase):
    """A test with the stand-in platform (self.platform on self.server), the stand-in archiver
    and a work directory self.tmp for -d."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = platform_standin.Server(platform_standin.Platform()).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.platform = platform_standin.Platform()
        self.server.httpd.platform = self.platform
        self.bed.write_module_config(self.server.url)
        self.bed.install_kvfd()
        self.bed.write_task_secret("42")  # as the backup client leaves it for the task
        self.tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o755)

    def fresh_bed(self):
        """Another bed for one row of a table (a log of its own), ready as the test's."""
        bed = self.new_bed()
        self.addCleanup(bed.close)
        bed.write_module_config(self.server.url)
        bed.install_kvfd()
        bed.write_task_secret("42")
        return bed

    def backup_args(self, vm, params=None, kind="-1", name=ARCHIVE, extra=()):
        args = [kind, "-b", str(vm), "-d", self.tmp, "-n", name, "-m", "media", "-T", "42"]
        if params:
            args += ["-e", params]
        return args + list(extra)

    def backup(self, vm, params=None, **kwargs):
        return self.bed.run(self.backup_args(vm, params, **kwargs), timeout=300)

    def start_backup(self, vm, params=None, **kwargs):
        run = self.bed.start(self.backup_args(vm, params, **kwargs))
        self.addCleanup(run.kill)
        return run

    def release_archiver(self):
        self.bed.write(GO, "go")

    def overlay(self, target, name=ARCHIVE):
        return os.path.join(self.tmp, "%s.%s.qcow2" % (target, name))

    def sources(self, dom):
        """target -> source of the domain's block list."""
        return dom.sources()

    def leftovers(self, name=ARCHIVE):
        """Files of the backup in the work directory that must never stay: overlays, exports,
        Ceph key files, the file list, the metadata file, the disk record and the snapshot
        directory."""
        pattern = re.compile(r"(\.%s\.qcow2|%s\.ceph\.export\..*|%s\.ceph\.keyfile\..*|"
                             r"%s\.kvfd\.list|%s\.vm\.config|%s\.vm\.disks|^%s\.snap_dir)$"
                             % ((re.escape(name),) * 7))
        return sorted(f for f in os.listdir(self.tmp) if pattern.search(f))

    def assertReleased(self, dom, own_sources, result=None):
        """The domain is back on its own files and no backup file is left behind."""
        self.assertEqual(self.sources(dom), own_sources, repr(result))
        self.assertEqual(self.leftovers(), [], repr(result))

    def assertLinesInOrder(self, text, lines):
        """Each of lines (regular expressions matched against whole lines) appears in text, in
        this order."""
        got = text.splitlines()
        at = 0
        for wanted in lines:
            while at < len(got) and not re.fullmatch(wanted, got[at]):
                at += 1
            self.assertLess(at, len(got), "no line %r in order in:\n%s" % (wanted, text))
            at += 1


class OwnDomainCase(BackupCase):
    """A domain of the class's own (cls.dom) on disks in a folder of its own (cls.d, named with
    the prefix FOLDER), made by the class's make_domain(d); the domain, its folder and its Ceph
    image (cls.ceph_image, if any) go when the class ends."""

    FOLDER = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.d = hostbed.disk_folder(tempfile.mkdtemp(prefix=cls.FOLDER, dir=cls.stack.dir))
        cls.make_domain(cls.d)

    @classmethod
    def tearDownClass(cls):
        remove_domain(cls)
        super().tearDownClass()


class RunningDomainCase(BackupCase):
    """A running domain of the class's own, described by the stand-in platform as machine VM:
    vda a two-file chain <sys>_sys (ext4), vdb a qcow2 <data>_data, vdc the Ceph image
    vmpool/<ceph>_ceph. A subclass sets DOMAIN, VM, NAME and IDS = (sys, data, ceph)."""

    DOMAIN = VM = NAME = IDS = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sys_id, data_id, ceph_id = cls.IDS
        cls.d = hostbed.disk_folder(tempfile.mkdtemp(prefix=cls.DOMAIN + "-", dir=cls.stack.dir))
        cls.chain = [hostbed.make_chain(cls.d, "%d_sys" % sys_id),
                     os.path.join(cls.d, "%d_sys.base.raw" % sys_id)]
        cls.data = hostbed.make_qcow2(os.path.join(cls.d, "%d_data.qcow2" % data_id))
        cls.ceph_image = "vmpool/%d_ceph" % ceph_id
        rbd(cls.stack, "create", "--size", "16M", cls.ceph_image)
        cls.dom = cls.stack.start_domain(cls.DOMAIN, [
            hostbed.FileDisk("vda", cls.chain[0]), hostbed.FileDisk("vdb", cls.data),
            hostbed.RbdDisk("vdc", cls.ceph_image)], wait_agent=True)
        cls.own = {"vda": cls.chain[0], "vdb": cls.data, "vdc": cls.ceph_image}
        cls.bases = {"vda": cls.chain[0], "vdb": cls.data, "vdc": None}

    @classmethod
    def tearDownClass(cls):
        remove_domain(cls)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        sys_id, data_id, ceph_id = self.IDS
        self.vm = self.platform.add_real_vm(self.NAME, self.DOMAIN, [
            (sys_id, "sys"), (data_id, "data"), (ceph_id, "ceph")], host_id=self.VM)
        self.dom.clear_script_log()


def restore_commit(dom, target, base):
    """Puts a disk left on an overlay back onto its own file base (None: the bottom of its
    chain), for the clean-up of a test; a virsh that does not return once the job is ready is
    not waited for (hostbed.commit_back). Returns what happened."""
    return hostbed.commit_back(dom, target, base)


def flatten_chain(stored, folder):
    """Copies the stored files of a chain (top first, in chain order) into folder and points each
    copy's backing file at the next copy; returns the top copy's path."""
    copies = []
    for i, entry in enumerate(stored):
        copy = os.path.join(folder, "%d_%s" % (i, os.path.basename(entry["path"])))
        shutil.copyfile(entry["stored"], copy)
        copies.append(copy)
    for upper, lower in zip(copies, copies[1:]):
        fmt = "raw" if lower.endswith(".raw") else "qcow2"
        subprocess.run([hostbed.QEMU_IMG, "rebase", "-u", "-b", lower, "-F", fmt, upper],
                       check=True, capture_output=True)
    return copies[0]


def chain_copy_dir(test):
    d = tempfile.mkdtemp(prefix="chain-", dir=test.bed.work)
    return d


main = stack_testcase.main


class FaultCase(RunningDomainCase):
    """A running domain of the class's own (RunningDomainCase) for backups that go wrong: each
    test's end puts the domain back on its own files, rounds of a table each get a fresh bed,
    and the guest's script log is read as the guest agent lets it."""

    def setUp(self):
        super().setUp()
        self.addCleanup(self.put_domain_back)

    def put_domain_back(self):
        """Whatever a failed test left: every disk back on its own file, no overlay."""
        sources = self.sources(self.dom)
        for target, own in self.own.items():
            if sources.get(target) != own:
                restore_commit(self.dom, target, self.bases[target])
        for name in os.listdir(self.tmp) if os.path.isdir(self.tmp) else []:
            if name.endswith(".qcow2"):
                os.unlink(os.path.join(self.tmp, name))

    def new_round(self):
        """A fresh bed (own log, own lock directory) and an empty work directory."""
        self.bed = self.fresh_bed()
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o755)

    def assertNextBackupSucceeds(self):
        """The lock is free and the domain fit: a second backup in the same bed works at once."""
        self.bed.kvfd_control()
        r = self.backup(self.vm)
        self.assertEqual(r.rc, 0, repr(r))
        self.assertReleased(self.dom, self.own, r)

    def wait_until(self, what, probe, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if probe():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def wait_for_call(self, virsh, text, timeout=120):
        """Until a call of the stand-in holds text, looked for every millisecond."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in " ".join(c["argv"]) for c in virsh.calls()):
                return
            time.sleep(0.001)
        self.fail("timed out waiting for a call holding " + text)

    def script_log(self, timeout=120):
        """The guest's script log; asked again while the agent cannot read it (the snapshot has
        the guest frozen, a guest script has stopped the agent)."""
        end = time.monotonic() + timeout
        while True:
            try:
                return self.dom.script_log()
            except hostbed.HostbedError:
                if time.monotonic() > end:
                    raise
            time.sleep(0.2)

    def wait_until_ran(self, word):
        """Until the guest's script log shows word."""
        end = time.monotonic() + 120
        while time.monotonic() < end:
            if word in [line[0] for line in self.script_log()]:
                return
            time.sleep(0.2)
        self.fail("the guest never ran " + word)

    def assertGuestRan(self, ran, gap, r):
        """The guest's script log shows ran, in order; with gap (least, most), "after" started
        that many seconds after "before"."""
        script_log = self.script_log()
        self.assertEqual([line[0] for line in script_log], ran, repr(r))
        if gap:
            started = {line[0]: float(line[1]) for line in script_log}
            seconds = started["after"] - started["before"]
            self.assertTrue(gap[0] <= seconds <= gap[1], (seconds, script_log, repr(r)))

    def on_overlays(self):
        return self.sources(self.dom) == {t: self.overlay(t) for t in self.own}
