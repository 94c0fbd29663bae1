"""The framework's block-device snapshots on real loop devices with real ext4 file systems,
driven step by step through the probe program (tests/tools/kv_blockdev_snapshot_probe.cpp),
with stand-ins for the LVM tools, lsmod and dbdctl (blockdev_standins.py). The suite runs in a
private mount namespace of its own (blockdev_bed.py)."""

import argparse
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import blockdev_bed  # noqa: E402
import blockdev_standins  # noqa: E402
import marked_processes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KORVESSA = "/opt/korvessa"
DATTOBD = "use_snapshot:true,snapshot_type:dattobd"
LVM = "use_snapshot:true,snapshot_type:lvm"

_ARGS = None
SUITE = None  # the suite's directory and mounts (Suite)


class Suite:
    """What every test shares: the private /dev, the stand-ins over /usr/sbin and /usr/bin,
    and a private /opt with /opt/korvessa/scripts for the hook scripts."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kvsnap-")
        os.chmod(self.dir, 0o755)
        self.overlays = []
        blockdev_bed.private_dev(self.dir)
        self.real_bin = os.path.join(self.dir, "realbin")
        os.makedirs(self.real_bin)
        blockdev_bed.run(["mount", "--bind", "/usr/bin", self.real_bin])
        # the suite's own mount and umount calls pass through the stand-ins to the real ones
        os.environ["KVSNAP_REAL_BIN"] = self.real_bin
        self.install_standins("sbin", ["lvcreate", "lvremove", "lvs", "lsmod", "dbdctl"],
                              "/usr/sbin")
        self.install_standins("bin", ["lsblk", "mount", "umount"], "/usr/bin")
        # a tmpfs over /opt of this namespace only: the host's /opt stays untouched
        blockdev_bed.run(["mount", "-t", "tmpfs", "-o", "mode=755,size=4m", "kvsnapopt", "/opt"])
        self.overlays.append("/opt")
        os.makedirs(os.path.join(KORVESSA, "scripts"))

    def install_standins(self, name, programs, target):
        directory = os.path.join(self.dir, "standins-" + name)
        os.makedirs(directory)
        for program in programs:
            path = os.path.join(directory, program)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nexec %s %s %s "$@"\n' % (
                    sys.executable, os.path.join(HERE, "..", "beds", "blockdev_standins.py"), program))
            os.chmod(path, 0o755)
        blockdev_bed.overlay(directory, target)
        self.overlays.append(target)

    def close(self):
        for target in reversed(self.overlays):
            blockdev_bed.run(["umount", "-l", target], check=False)
        blockdev_bed.teardown(self.dir)


class Probe:
    """One probe process: one module object whose snapshot members each call() runs."""

    def __init__(self, case, resource, params, task="77", tmp=None, cwd=None):
        self.tmp = case.tmp if tmp is None else tmp
        command = [os.path.join(_ARGS.build_dir, "tests", "kv_blockdev_snapshot_probe"),
                   "--datto-info", case.state.path("datto-info"), resource, self.tmp, task,
                   params]
        env = dict(os.environ, KVSNAP_STATE=case.state.dir, KVSNAP_REAL_BIN=SUITE.real_bin)
        # the probe and all it starts: close() ends what still runs
        self.mark = marked_processes.new_mark()
        env[marked_processes.BED_MARK] = self.mark
        self.stderr = open(os.path.join(case.dir, "probe-%s.err" % uuid.uuid4().hex), "w")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, env=env, cwd=cwd)
        self.expected_status = 0

    def send(self, op, **arguments):
        """Starts an operation without waiting for its answer."""
        arguments["op"] = op
        self.proc.stdin.write(json.dumps(arguments) + "\n")
        self.proc.stdin.flush()

    def call(self, op, **arguments):
        self.send(op, **arguments)
        return self.answer(arguments)

    def answer(self, request=None):
        """The answer to the operation started last."""
        ready, _, _ = select.select([self.proc.stdout], [], [], 120)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            raise AssertionError("the probe gave no answer to %r" % request)
        return Reply(json.loads(line))

    def close(self):
        """Ends the probe; a probe that did not end cleanly (a sanitizer report, a crash)
        fails the test with its stderr."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        marked_processes.end_marked(marked_processes.BED_MARK, self.mark)
        self.proc.stdout.close()
        self.stderr.close()
        if self.proc.returncode != self.expected_status:
            with open(self.stderr.name) as f:
                raise AssertionError("the probe ended with %d: %s"
                                     % (self.proc.returncode, f.read()))


class Reply(dict):
    @property
    def log(self):
        return [tuple(entry) for entry in self["log"]]

    def logged(self, level, text):
        return (level, text) in self.log

    def __getattr__(self, name):
        return self[name]


class SnapshotCase(unittest.TestCase):
    """A test directory of its own (images, mounts, the stand-ins' state, the operation's
    temporary directory), torn down whatever the test did."""

    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=SUITE.dir)
        self.addCleanup(blockdev_bed.clear_device_names)
        self.addCleanup(blockdev_bed.teardown, self.dir)
        self.state = blockdev_bed.State(os.path.join(self.dir, "state"))
        # the dattobd kernel module's status with no snapshot active
        self.state.save("datto-info", {"version": "0.11.2", "devices": []})
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp)

    def origin(self, name="origin", size_mb=32, files=None, at=None):
        """A mounted ext4 file system on a loop device, mounted at at (an existing directory or
        mount point) or else at a new directory of the test; returns (device, mount point)."""
        image = os.path.join(self.dir, "%s-%s.img" % (name.replace(" ", "_"),
                                                       uuid.uuid4().hex))
        blockdev_bed.make_ext4(image, size_mb)
        device = blockdev_bed.attach_loop(image)
        mount_point = at or os.path.join(self.dir, name)
        os.makedirs(mount_point, exist_ok=at is not None)
        blockdev_bed.run(["mount", "-t", "ext4", device, mount_point])
        for path, text in (files or {"data/file.txt": "v1"}).items():
            blockdev_bed.write_file(os.path.join(mount_point, path), text)
        return device, mount_point

    def logical_volume(self, vg="vg0", lv="data"):
        """An origin registered with the LVM stand-in; returns (mapper path, mount point)."""
        device, mount_point = self.origin(lv)
        path = blockdev_standins.add_logical_volume(self.state, vg, lv, device,
                                                    blockdev_bed.backing_file(device))
        return path, mount_point

    def lvm_origin(self, name):
        """A logical volume of the LVM stand-in that lsblk reports as one; returns (mapper
        path, mount point)."""
        device, mount_point = self.logical_volume(lv=name)
        answer = json.dumps({"blockdevices": [{
            "name": "vg0-" + name, "size": 32 * MIB, "ro": False, "type": "lvm"}]})
        answers = self.state.load("config.json", {}).get("lsblk_answers", {})
        answers["-bJ " + os.path.realpath(device)] = answer
        answers["-bJ " + device] = answer
        self.state.configure(lsblk_answers=answers)
        return device, mount_point

    def two_snapshots(self, probe):
        """Snapshots of two origins, mounted at tmp/77 and at tmp/second; returns the origins."""
        origins = [self.origin("first"), self.origin("second", files={"data/file.txt": "w1"})]
        mount_dirs = ["", self.tmp + "/second"]
        for (device, mount_point), mount_dir, minor in zip(origins, mount_dirs, "01"):
            r = probe.call("create_multiple", path=os.path.join(mount_point, "data"),
                           mount=True, mount_dir=mount_dir)
            self.assertTrue(r.result, r)
            self.assertEqual((r.device, r.mountpoint, r.defect_flag),
                             ("/dev/datto" + minor, mount_point, False))
        return origins

    def tmpfs(self, source, target=None):
        """A small tmpfs with the given source text, at target or a new directory; returns
        where it is mounted."""
        target = target or os.path.join(self.dir, "tmpfs-" + uuid.uuid4().hex)
        os.makedirs(target, exist_ok=True)
        blockdev_bed.run(["mount", "-t", "tmpfs", "-o", "size=1m", source, target])
        return target

    def datto_devices(self):
        """The snapshots the dattobd stand-in holds."""
        return blockdev_standins.datto_status(self.state)["devices"]

    def probe(self, resource="", params=DATTOBD, **kwargs):
        probe = Probe(self, resource, params, **kwargs)
        self.addCleanup(probe.close)
        return probe

    def script(self, name, status=0):
        """A hook script in /opt/korvessa/scripts that appends its argument to a file of this
        test and exits with status; returns (its path, the file)."""
        record = os.path.join(self.dir, name + ".record")
        path = os.path.join(KORVESSA, "scripts", "%s-%s.sh" % (name, uuid.uuid4().hex))
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> '%s'\nexit %d\n" % (record, status))
        os.chmod(path, 0o755)
        self.addCleanup(os.unlink, path)
        return path, record

    def assert_nothing_left(self, bystanders=()):
        """No snapshot mounted, attached or recorded by the stand-ins any more, but those of
        bystanders (Bystanders), which are all still there as they were."""
        others = [b for b in bystanders if b.minor is not None]
        copies = self.state.path("copies")
        self.assertEqual(sorted(os.listdir(copies)), sorted(b.copy for b in others))
        self.assertEqual(len(blockdev_bed.loops_backed_under(copies)), len(others))
        foreign = [b.mount for b in bystanders if b.mount is not None]
        self.assertEqual([t for _, t in blockdev_bed.mounts() if t.startswith(self.tmp + "/")],
                         foreign)
        self.assertEqual([d["minor"] for d in self.datto_devices()], [b.minor for b in others])
        self.assertEqual(sorted(n for n in os.listdir("/dev") if n.startswith("datto")),
                         sorted("datto%d" % b.minor for b in others))
        for bystander in bystanders:
            bystander.check(self)


class Bystander:
    """Something of someone else's that a run must leave alone: another task's dattobd snapshot
    (minor set) or a tmpfs mounted in the temporary directory (mount set)."""

    def __init__(self, minor=None, copy=None, mount=None):
        self.minor, self.copy, self.mount = minor, copy, mount

    @staticmethod
    def snapshot(case, minor, task="99"):
        """Another task's dattobd snapshot of an origin of its own, set up through dbdctl."""
        device, mount_point = case.origin("bystander-" + uuid.uuid4().hex[:8])
        standin = os.path.join(HERE, "..", "beds", "blockdev_standins.py")
        env = dict(os.environ, KVSNAP_STATE=case.state.dir, KVSNAP_REAL_BIN=SUITE.real_bin)
        blockdev_bed.run([sys.executable, standin, "dbdctl", "setup-snapshot", "-f", "1", device,
                     "%s/.korvessa_dattobd_%s" % (mount_point, task), str(minor)], env=env)
        backing = case.state.load("dattobd.json", {})[str(minor)]
        return Bystander(minor=minor, copy=os.path.basename(backing["copy"]))

    @staticmethod
    def tmpfs(case, name="foreign"):
        """A tmpfs of someone else's in the temporary directory, holding a file."""
        target = case.tmpfs("kvsnap-" + name, os.path.join(case.tmp, name))
        blockdev_bed.write_file(os.path.join(target, "keep.txt"), "foreign")
        return Bystander(mount=target)

    def check(self, case):
        if self.minor is not None:
            case.assertTrue(os.path.exists("/dev/datto%d" % self.minor))
        if self.mount is not None:
            case.assertTrue(os.path.ismount(self.mount))
            case.assertEqual(blockdev_bed.read_file(os.path.join(self.mount, "keep.txt")), "foreign")


def main():
    global _ARGS, SUITE
    blockdev_bed.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-dir", required=True)
    _ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        sys.exit("the snapshot bed needs root (mount namespaces, loop devices)")
    SUITE = Suite()
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        SUITE.close()
    sys.exit(not program.result.wasSuccessful())


# ----------------------------------------------------------------------------------------------
# Tests


KV = "KvModuleUniversal::"
SIG_MOUNTPOINT = "std::string KvModuleUniversal::get_mountpoint(const string&) const"
SIG_DEVICE = "std::string KvModuleUniversal::get_block_device(const string&, bool) const"
SIG_INFO = ("bool KvModuleUniversal::get_block_device_info(const string&, "
            "KvModuleUniversal::block_device_info&) const")
SIG_CREATE = "bool KvModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)"
SIG_CREATE_MULTIPLE = ("bool KvModuleUniversal::create_OS_snapshot_multiple(const string&, "
                       "std::string&, bool, std::string&, std::string&)")
SIG_MOUNT = "bool KvModuleUniversal::mount_OS_snapshot(const string&, std::string&, const string&) const"
SIG_MOUNT_MULTIPLE = ("bool KvModuleUniversal::mount_OS_snapshot_multiple(const string&, "
                      "std::string&, const string&) const")
SIG_UMOUNT = "bool KvModuleUniversal::umount_OS_snapshot() const"
SIG_UMOUNT_MULTIPLE = "bool KvModuleUniversal::umount_OS_snapshot_multiple(const string&) const"
SIG_SIZE = "uintmax_t KvModuleUniversal::calculate_OS_snapshot_size(uintmax_t) const"
SIG_LVM_CREATE = ("virtual bool SnapshotLVM::create(const string&, const string&, const string&, "
                  "const string&, uintmax_t, std::string&)")
SIG_DATTO_CREATE = ("virtual bool SnapshotDattobd::create(const string&, const string&, "
                    "const string&, const string&, uintmax_t, std::string&)")
SIG_DATTO_REMOVE = "virtual bool SnapshotDattobd::remove(const string&)"
SIG_EXISTS = ("bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, "
              "std::string&) const")
SIG_FREE = "bool SnapshotDattobd::get_dattobd_free_minor(std::string&)"
SIG_PRESENCE = "Snapshot::Presence SnapshotDattobd::presence() const"
MIB = 1024 * 1024


# What makes a snapshot this run's while its tool runs: a token unique to the call, in the
# copy-on-write file's name (dattobd) and in an LVM tag.
RUN_TOKEN = re.compile(r"\.[0-9]+-[0-9a-f]{16}\b")
RUN_TAG = re.compile(r" --addtag korvessa_run_[0-9]+-[0-9a-f]{16}")


def runless(value):
    """value (a text, or lists and tuples of them) without the run tokens: what the commands and
    texts are apart from them."""
    if isinstance(value, str):
        return RUN_TOKEN.sub("", RUN_TAG.sub("", value))
    if isinstance(value, (list, tuple)):
        items, skip = [], False
        for item in value:
            if skip:
                skip = False
            elif item == "--addtag":
                skip = True
            else:
                items.append(runless(item))
        return type(value)(items)
    return value


def mountinfo_ids(target):
    """The ids (/proc/self/mountinfo) of the mounts at target, in the table's order."""
    with open("/proc/self/mountinfo") as f:
        return [int(line.split(" ")[0]) for line in f
                if blockdev_bed.unescape_mounts(line.split(" ")[4]) == target]


LIBC = ctypes.CDLL(None, use_errno=True)


def tmpfs_with_id(case, unmounted, target):
    """Unmounts the mount at unmounted (from outside, as an administrator would) and mounts a
    tmpfs holding keep.txt at target that carries the mount id the unmounted one had: the kernel
    gives a new mount the lowest free id, so tmpfs mounts beside take the lower free ones first
    (and go again). Another process of the machine may take the id in between: then it is
    waited for, up to a minute, and the row is skipped when it does not come free."""
    wanted = mountinfo_ids(unmounted)[-1]
    if LIBC.umount2(unmounted.encode(), 0) != 0:
        raise OSError(ctypes.get_errno(), "umount " + unmounted)
    os.makedirs(target, exist_ok=True)
    fillers = []
    deadline = time.time() + 60
    try:
        while True:
            place = os.path.join(case.dir, "filler-" + uuid.uuid4().hex)
            os.makedirs(place)
            if LIBC.mount(b"kvsnap-filler", place.encode(), b"tmpfs", 0, b"size=64k") != 0:
                raise OSError(ctypes.get_errno(), "mount " + place)
            got = mountinfo_ids(place)[-1]
            if got == wanted:
                blockdev_bed.run(["mount", "--move", place, target])
                blockdev_bed.write_file(os.path.join(target, "keep.txt"), "foreign")
                return Bystander(mount=target)
            fillers.append(place)
            if got > wanted:
                if time.time() > deadline:
                    case.skipTest("mount id %d was taken by another process" % wanted)
                LIBC.umount2(place.encode(), 0)
                fillers.pop()
                time.sleep(0.05)
    finally:
        for place in fillers:
            LIBC.umount2(place.encode(), 0)


def mount_options(target):
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split(" ")
            if blockdev_bed.unescape_mounts(fields[1]) == target:
                return fields[3].split(",")
    return None


class DeviceFacts(SnapshotCase):
    def test_mount_point_and_device_of_real_mounts(self):
        for name in ("plain", "my data", "it's here"):
            with self.subTest(name=name):
                device, mount_point = self.origin(name)
                probe = self.probe()
                inside = os.path.join(mount_point, "data")
                self.assertEqual(probe.call("mountpoint", path=inside).result, mount_point)
                r = probe.call("block_device", mountpoint=mount_point, resolve=True)
                self.assertEqual(r.result, device, r)
                r = probe.call("block_device", mountpoint=mount_point, resolve=False)
                self.assertEqual(r.result, device, r)

    def test_lookup_failures(self):
        probe = self.probe()
        missing = os.path.join(self.dir, "missing dir")
        r = probe.call("mountpoint", path=missing)
        self.assertEqual(r.result, "")
        self.assertTrue(r.logged("Error", SIG_MOUNTPOINT + ": command: stat -c %m -- '"
                                 + missing + "'"), r.log)
        r = probe.call("block_device", mountpoint=self.dir, resolve=True)
        self.assertEqual(r.result, "")
        self.assertEqual(r.log, [("Error", "Mount point " + self.dir
                                  + " not found in '/proc/mounts'")])
        # a source that realpath cannot resolve
        target = self.tmpfs("/nonexistent-kvsnap/x")
        r = probe.call("block_device", mountpoint=target, resolve=True)
        self.assertEqual(r.result, "")
        self.assertEqual(r.log[0], ("Error", SIG_DEVICE
                                    + ": command: realpath '/nonexistent-kvsnap/x'"))
        self.assertEqual(probe.call("block_device", mountpoint=target, resolve=False).result,
                         "/nonexistent-kvsnap/x")

    def test_device_field_with_escapes(self):
        # /proc/mounts writes blank, tab and backslash of the source as octal escapes, also at
        # the end of the field
        for source in ("src dev ", "tab\tend\t", "back\\", "mid\\040dle"):
            with self.subTest(source=source):
                target = self.tmpfs(source)
                r = self.probe().call("block_device", mountpoint=target, resolve=False)
                self.assertEqual(r.result, source, r)

    def test_the_last_mount_of_a_mount_point_counts(self):
        hidden, mount_point = self.origin("over")
        top, _ = self.origin("top", at=mount_point, files={"data/file.txt": "top"})
        probe = self.probe(os.path.join(mount_point, "data"))
        for resolve in (True, False):
            r = probe.call("block_device", mountpoint=mount_point, resolve=resolve)
            self.assertEqual(r.result, top, r)
        r = probe.call("create", mount=True)
        self.assertTrue(r.result, r)
        self.assertIn(("Info", "Resource is located at the block device: " + top), r.log)
        self.assertEqual(self.datto_devices()[0]["block_device"], top)
        self.assertEqual(blockdev_bed.read_file(os.path.join(r.mount_dir, "data/file.txt")), "top")
        self.assertTrue(probe.call("remove").result)
        self.assert_nothing_left()

    def test_facts_of_the_real_loop_device(self):
        device, mount_point = self.origin(size_mb=40)
        r = self.probe().call("device_info", device=device)
        self.assertTrue(r.result, r)
        info = r.info
        self.assertEqual((info["name"], info["type"], info["size"], info["ro"]),
                         (os.path.basename(device), "loop", 40 * MIB, False))
        self.assertEqual(info["mountpoints"], ['"%s"' % mount_point])
        # without a udev database lsblk reports no file-system type
        self.assertIn(info["fstype"], ("ext4", "null"))
        self.assertGreater(info["fsavail"], 0)
        self.assertEqual(r.log, [])

    def test_odd_lsblk_answers(self):
        device = "/dev/kvtest-odd"
        ok_first = '{"blockdevices": [{"name": "sdz", "type": "disk", "size": 4096, "ro": true}]}'
        rows = [
            # (answer of -bJ, answer of -bfJ, result, info checked, Error after the signature)
            (ok_first, '{"blockdevices": [{"fstype": "xfs", "fsavail": null, "mountpoints": '
             '[null, "/a b"]}]}', True,
             {"name": "sdz", "type": "disk", "size": 4096, "ro": True, "fstype": "xfs",
              "fsavail": 0, "mountpoints": ["null", '"/a b"']}, ": can't convert null to uintmax_t"),
            ('{"blockdevices": []}', None, False, {}, ": array is empty"),
            ('{"other": 1}', '{"other": 2}', True, {"name": "", "size": 0, "type": ""}, None),
            ('{}', None, False, {}, ": json object value is empty"),
            ('[]', None, False, {}, ": json value is not an object"),
            ('{"blockdevices": {}}', None, False, {}, ": json value is not an array"),
            ('{"blockdevices": [1]}', None, False, {}, ": json value is not an object"),
            ('{"blockdevices": [{}]}', None, False, {}, ": json object value is empty"),
            ('{"blockdevices": [{"size": "x12"}]}', None, False, {},
             ": can't convert x12 to uintmax_t"),
            ('{"blockdevices": [{"name": "a"}, {"name": "b"}]}', '{"blockdevices": [{}]}',
             False, {"name": "a"}, ": json object value is empty"),
        ]
        for first, second, result, expected, error in rows:
            with self.subTest(first=first, second=second):
                answers = {"-bJ " + device: first}
                if second is not None:
                    answers["-bfJ " + device] = second
                self.state.configure(lsblk_answers=answers)
                r = self.probe().call("device_info", device=device)
                self.assertEqual(r.result, result, r)
                for key, value in expected.items():
                    self.assertEqual(r.info[key], value, (key, r))
                errors = [text for level, text in r.log if level == "Error"]
                self.assertEqual(errors, [SIG_INFO + error] if error else [], r.log)

    def test_lsblk_that_fails_or_is_not_json(self):
        device = "/dev/kvtest-none"
        r = self.probe().call("device_info", device=device)
        self.assertFalse(r.result)
        self.assertEqual(r.log[0], ("Error", SIG_INFO + ": command: lsblk -bJ '" + device + "'"))
        self.state.configure(lsblk_answers={"-bJ " + device: "not json"})
        self.assertIn("exception", self.probe().call("device_info", device=device))

    def test_snapshot_size(self):
        rows = [(10, 10 * 1024 * MIB, 1073741824), (10, 1000, 0), (10, 2560, 512),
                (10, 2549, 0), (25, 4096, 1024), (100, 1000, 1024), (1, 3 * MIB, 31232),
                (100, 2 ** 64 - 512, 2 ** 64 - 512), (7, 2 ** 64 - 1, 1291272085159668736),
                # sizes beyond 64 bits: no snapshot size at all
                (2147483647, 2 ** 40, None), (2147483647, 2 ** 50, None), (250, 2 ** 63, None),
                (100, 2 ** 64 - 256, None)]
        for percent, size, expected in rows:
            with self.subTest(percent=percent, size=size):
                probe = self.probe(params="snapshot_size:%d" % percent)
                r = probe.call("size", device_size=size)
                self.assertEqual(r.result, expected or 0)
                errors = [] if expected is not None else [("Error", SIG_SIZE + ": %d %% of %d "
                                                           "bytes does not fit in 64 bits"
                                                           % (percent, size))]
                self.assertEqual(r.log, errors)


class LvmProvider(SnapshotCase):
    def provider(self):
        probe = self.probe(params=LVM)
        self.assertTrue(probe.call("factory", device_type="lvm", snapshot_type="lvm").result)
        return probe

    def create(self, probe, size=1073741824):
        return probe.call("provider_create", device="/dev/mapper/vg0-data", device_name="vg0-data",
                          mount_point="/unused", task_id="77", size=size)

    def test_snapshot_keeps_the_content_of_its_moment(self):
        origin, mount_point = self.logical_volume()
        probe = self.provider()
        r = self.create(probe)
        snap = "/dev/mapper/vg0-data--kv--snap--77"
        self.assertTrue(r.result, r)
        self.assertEqual(r.snapshot_device, snap)
        self.assertEqual(runless(self.state.calls("lvcreate")), [[
            "lvcreate", "--size=1073741824B", "--snapshot", "--name", snap, origin]])
        self.assertEqual(r.log, [("Info", "The snapshot was created: " + snap)])
        self.assertEqual(self.lvs(), ["data vg0 owi-a----- 33554432B",
                                      "data-kv-snap-77 vg0 swi-a-s--- 1073741824B data"])
        blockdev_bed.write_file(os.path.join(mount_point, "data/file.txt"), "v2")
        look = os.path.join(self.dir, "look")
        os.makedirs(look)
        blockdev_bed.run(["mount", "-o", "ro", snap, look])
        self.assertEqual(blockdev_bed.read_file(os.path.join(look, "data/file.txt")), "v1")
        blockdev_bed.run(["umount", look])
        r = probe.call("provider_remove", device="/dev/mapper/vg0-data")
        self.assertTrue(r.result, r)
        self.assertEqual(self.state.calls("lvremove"), [["lvremove", "-y", snap]])
        self.assertEqual(r.log, [("Info", "LVM snapshot was removed: " + snap)])
        self.assertFalse(os.path.lexists(snap))
        self.assertEqual(self.lvs(), ["data vg0 owi-a----- 33554432B"])
        self.assert_nothing_left()

    def lvs(self):
        out = blockdev_bed.run(["lvs"], env=dict(os.environ, KVSNAP_STATE=self.state.dir)).stdout
        return [line.strip() for line in out.splitlines()[1:]]

    def test_a_tag_list_with_blanks_shows_the_runs_volume(self):
        origin, mount_point = self.logical_volume()
        self.state.configure(lvs_tags_before=["aaa"], lvs_tag_separator=", ")
        probe = self.provider()
        r = self.create(probe)
        self.assertTrue(r.result, r)
        r = probe.call("provider_remove", device="/dev/mapper/vg0-data")
        self.assertTrue(r.result, r)
        self.assertEqual(self.state.calls("lvremove"),
                         [["lvremove", "-y", "/dev/mapper/vg0-data--kv--snap--77"]])
        self.assert_nothing_left()

    def test_lvcreate_failures(self):
        origin, _ = self.logical_volume()
        snap = "/dev/mapper/vg0-data--kv--snap--77"
        command = ("/sbin/lvcreate --size=1048576B --snapshot --name '%s' %s" % (snap, origin))
        # an injected failure, then a snapshot of that name that exists already
        self.state.fail("lvcreate", 5)
        r = self.create(self.provider(), size=MIB)
        self.assertFalse(r.result)
        self.assertEqual(runless(r.log), [
            ("Error", SIG_LVM_CREATE + ": Unable create LVM snapshot for " + origin),
            ("Error", "Command: " + command), ("Error", "injected failure"),
            ("Warning", "LVM snapshot wasn't created")])
        self.state.save("fail.json", {})
        first = self.provider()
        self.assertTrue(self.create(first, size=MIB).result)
        refused = self.provider()
        r = self.create(refused, size=MIB)
        self.assertFalse(r.result)
        # a volume of that name is someone else's: lvcreate does not run, lvremove neither
        self.assertEqual(r.log, [
            ("Error", SIG_LVM_CREATE + ": the logical volume " + snap + " exists already; it "
             "is not made or removed by this task. A run of this task that was killed leaves its "
             "snapshot so: when no run of this task works any more, unmount it wherever it is "
             "mounted (findmnt -n -o TARGET %s), remove each directory it was mounted at "
             "(rmdir), then remove it: /sbin/lvremove -y %s" % (snap, snap)),
            ("Warning", "LVM snapshot wasn't created")])
        self.assertEqual(len(self.state.calls("lvcreate")), 2)
        r = refused.call("provider_remove", device=origin)
        self.assertEqual((r.result, r.log), (True, []))
        self.assertEqual(self.state.calls("lvremove"), [])
        self.assertTrue(first.call("provider_remove", device=origin).result)
        self.assert_nothing_left()

    def test_lvm_refuses_what_lvcreate_and_lvremove_refuse(self):
        origin, _ = self.logical_volume()
        rows = [
            # (task id, size, text of lvcreate's refusal)
            ("77", 1000, "  Size is not a multiple of 512. Try using 512 or 1024.\n"
             "  Invalid argument for --size: 1000B\n  Error during parsing of command line."),
            ("7 7", MIB, '  Logical volume name "data-kv-snap-7 7" is invalid.\n'
             "  Error during parsing of command line."),
            ("7_mlog", MIB, '  Names including "_mlog" are reserved. Please choose a different '
             "LV name.\n  Error during parsing of command line."),
        ]
        for task, size, refusal in rows:
            with self.subTest(task=task, size=size):
                r = self.provider().call("provider_create", device=origin,
                                         device_name="vg0-data", mount_point="/unused",
                                         task_id=task, size=size)
                self.assertFalse(r.result)
                self.assertIn(lines(refusal), [lines(text) for level, text in r.log
                                               if level == "Error"])
                self.assertEqual(self.lvs(), ["data vg0 owi-a----- 33554432B"])
        # lvremove refuses a snapshot that is open, not only one that is mounted
        probe = self.provider()
        self.assertTrue(self.create(probe).result)
        snap = "/dev/mapper/vg0-data--kv--snap--77"
        holder = os.open(snap, os.O_RDONLY)
        try:
            r = probe.call("provider_remove", device=origin)
            self.assertFalse(r.result)
            self.assertIn(("Error", "Logical volume vg0/data-kv-snap-77 in use."), r.log)
        finally:
            os.close(holder)
        self.assertTrue(probe.call("provider_remove", device=origin).result)
        self.assert_nothing_left()

    def test_unreadable_snapshot_is_removed_again(self):
        self.logical_volume()
        snap = "/dev/mapper/vg0-data--kv--snap--77"
        created = [("Info", "The snapshot was created: " + snap),
                   ("Error", SIG_LVM_CREATE + ": Unable to read LVM snapshot: " + snap
                    + ". Error: No such file or directory")]
        with self.subTest("removed"):
            self.state.configure(lvcreate_unreadable=True)
            r = self.create(self.provider())
            self.assertEqual((r.result, r.snapshot_device), (False, ""))
            self.assertEqual(r.log, created + [
                ("Info", "LVM snapshot was removed: " + snap),
                ("Warning", "LVM snapshot has been deleted")])
            self.assertFalse(os.path.lexists(snap))
        with self.subTest("lvremove fails"):
            self.state.configure(lvcreate_unreadable=True)
            self.state.fail("lvremove", 5)
            r = self.create(self.provider())
            self.assertEqual((r.result, r.snapshot_device), (False, ""))
            self.assertEqual(r.log, created + [
                ("Error", "SnapshotLVM: command: /sbin/lvremove -y " + snap),
                ("Error", "injected failure"),
                ("Error", SIG_LVM_CREATE + ": the unreadable snapshot %s is not removed; when no "
                 "run of this task works any more, remove it by hand: /sbin/lvremove -y %s"
                 % (snap, snap))])
            self.assertIn("data-kv-snap-77", " ".join(self.lvs()))
            self.state.save("fail.json", {})
            blockdev_bed.run(["lvremove", "-y", snap],
                             env=dict(os.environ, KVSNAP_STATE=self.state.dir))

    def test_remove_failures(self):
        r = self.provider().call("provider_remove", device="/dev/mapper/vg0-data")
        self.assertFalse(r.result)
        self.assertEqual(r.log, [("Error", "SnapshotLVM: LVM snapshot path is empty, unable to "
                                  "remove LVM snapshot")])
        self.logical_volume()
        probe = self.provider()
        self.assertTrue(self.create(probe).result)
        self.state.fail("lvremove", 5)
        r = probe.call("provider_remove", device="")
        self.assertFalse(r.result)
        self.assertEqual(r.log, [
            ("Error", "SnapshotLVM: command: /sbin/lvremove -y /dev/mapper/vg0-data--kv--snap--77"),
            ("Error", "injected failure")])
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("provider_remove", device="").result)
        self.assert_nothing_left()

    def test_factory(self):
        rows = [("lvm", "lvm", True, []),
                ("part", "lvm", False, [
                    ("Warning", "Unable to use LVM snapshot for non-LVM volume: part, skip"),
                    ("Warning", "SnapshotFactory:: it is impossible to determine the snapshot "
                     "type. Block device type: part, snapshot type: lvm")]),
                ("part", "dattobd", True, []), ("lvm", "dattobd", True, []),
                ("lvm", "LVM", False, [
                    ("Error", "SnapshotFactory:: wrong value of OS snapshot type: LVM")])]
        probe = self.probe()
        for device_type, snapshot_type, result, log in rows:
            with self.subTest(device_type=device_type, snapshot_type=snapshot_type):
                r = probe.call("factory", device_type=device_type, snapshot_type=snapshot_type)
                self.assertEqual((r.result, r.log), (result, log))


class DattobdProvider(SnapshotCase):
    DEVICE = "/dev/kvtest-sdz1"

    def status(self, devices):
        self.state.save("datto-info", {"version": "0.11.2", "devices": devices}
                        if devices is not None else {"version": "0.11.2"})

    def test_status_file_answers(self):
        other = {"block_device": "/dev/other", "minor": 0}
        rows = [
            # (devices, check result, chosen minor, log of check)
            ([], True, "0", [("Info", "Free dattobd minor to create a snapshot: 0")]),
            ([other, {"block_device": "/dev/third", "minor": 2}], True, "3",
             [("Info", "Free dattobd minor to create a snapshot: 3")]),
            ([other, {"block_device": self.DEVICE, "minor": 1}], False, "1", [
                ("Warning", "Can't create dattobd snapshot of the device " + self.DEVICE
                 + ". The snapshot exists: /dev/datto1"),
                ("Warning", "You can remove it by hand if you are sure it is obsoleted. Command "
                 "to destroy the snapshot: dbdctl destroy 1"),
                ("Error", "SnapshotDattobd::check: the snapshot /dev/datto1 of " + self.DEVICE
                 + " exists already; it is not made or removed by this run. A run of a task that "
                 "was killed leaves its snapshot so: when no run of that task works any more, "
                 "unmount it wherever it is mounted (findmnt -n -o TARGET /dev/datto1), remove "
                 "each directory it was mounted at (rmdir), then remove it: dbdctl destroy 1")]),
            (None, False, None, [("Error", "Can't get free minor of dattobd to create snapshot")]),
            ([{"block_device": "/dev/x", "minor": "zero"}], False, None, [
                ("Error", SIG_FREE + ": can't convert zero to int"),
                ("Error", "Can't get free minor of dattobd to create snapshot")]),
        ]
        for devices, result, minor, log in rows:
            with self.subTest(devices=devices):
                self.status(devices)
                probe = self.probe()
                probe.call("factory", device_type="disk", snapshot_type="dattobd")
                r = probe.call("check", device=self.DEVICE)
                self.assertEqual((r.result, r.log), (result, log))
                if minor is not None and not result:
                    r = probe.call("dattobd_exists", device=self.DEVICE)
                    self.assertEqual((r.result, r.exists, r.minor), (True, True, minor))
                    # that snapshot is someone else's: the provider never destroys it
                    r = probe.call("provider_remove", device=self.DEVICE)
                    self.assertEqual((r.result, r.log), (True, []))
                    self.assertEqual(self.state.calls("dbdctl"), [])

    def test_malformed_status_file(self):
        rows = [("[]", ": json value is not an object"), ("{}", ": json object value is empty"),
                ('{"devices": {}}', ": json value is not an array"),
                ('{"devices": [7]}', ": json value is not an object"),
                ('{"devices": [{}]}', ": json object value is empty"),
                ('{"devices": [', ": json parsing failed: incomplete JSON")]
        for text, error in rows:
            with self.subTest(text=text):
                with open(self.state.path("datto-info"), "w") as f:
                    f.write(text)
                r = self.probe().call("dattobd_exists", device=self.DEVICE)
                self.assertEqual((r.result, r.log), (False, [("Error", SIG_EXISTS + error)]))
                r = self.probe().call("dattobd_free_minor")
                self.assertEqual((r.result, r.log), (False, [("Error", SIG_FREE + error)]))
        os.unlink(self.state.path("datto-info"))
        r = self.probe().call("dattobd_exists", device=self.DEVICE)
        self.assertFalse(r.result)
        self.assertEqual(r.log[0], ("Error", SIG_EXISTS + ": command: cat "
                                    + self.state.path("datto-info")))

    def test_create_and_remove_on_a_real_device(self):
        device, mount_point = self.origin("my data")
        for size, cache in ((10485760, "10"), (1000, "0")):
            with self.subTest(size=size):
                probe = self.probe()
                probe.call("factory", device_type="loop", snapshot_type="dattobd")
                self.assertTrue(probe.call("check", device=device).result)
                r = probe.call("provider_create", device=device, mount_point=mount_point,
                               task_id="77", size=size)
                self.assertTrue(r.result, r)
                self.assertEqual(r.snapshot_device, "/dev/datto0")
                self.assertEqual(r.log, [("Info", "Dattobd snapshot was created: /dev/datto0")])
                self.assertEqual(runless(self.state.calls("dbdctl")[-1]), [
                    "dbdctl", "setup-snapshot", "-f", cache, device,
                    mount_point + "/.korvessa_dattobd_77", "0"])
                r = probe.call("provider_remove", device=device)
                self.assertEqual((r.result, r.log),
                                 (True, [("Info", "Dattobd snapshot was destroyed: /dev/datto0")]))
                self.assert_nothing_left()
        calls = len(self.state.calls("dbdctl"))
        probe = self.probe()
        probe.call("factory", device_type="loop", snapshot_type="dattobd")
        r = probe.call("provider_remove", device=device)
        self.assertEqual((r.result, r.log), (True, []))
        # a cache of 2^32 MiB and more does not fit the count of MiB that dbdctl takes
        self.assertTrue(probe.call("check", device=device).result)
        r = probe.call("provider_create", device=device, mount_point=mount_point, task_id="77",
                       size=2 ** 52)
        self.assertEqual((r.result, r.log), (False, [
            ("Error", SIG_DATTO_CREATE + ": a cache of 4503599627370496 bytes is too large "
             "for dbdctl")]))
        self.assertEqual(len(self.state.calls("dbdctl")), calls)

    def test_destroy_refuses_an_open_snapshot(self):
        device, mount_point = self.origin()
        probe = self.probe()
        probe.call("factory", device_type="loop", snapshot_type="dattobd")
        self.assertTrue(probe.call("check", device=device).result)
        self.assertTrue(probe.call("provider_create", device=device, mount_point=mount_point,
                                   task_id="77", size=MIB).result)
        # the status file as the kernel module prints it
        with open(self.state.path("datto-info")) as f:
            self.assertIn('\t\t\t"cow_file": "/.korvessa_dattobd_77",\n', runless(f.read()))
        holder = os.open("/dev/datto0", os.O_RDONLY)
        try:
            r = probe.call("provider_remove", device=device)
            self.assertEqual((r.result, r.log), (False, [
                ("Error", SIG_DATTO_REMOVE + ": command: dbdctl destroy 0"),
                ("Error", "dbdctl: error destroying snapshot: Device or resource busy")]))
        finally:
            os.close(holder)
        self.assertTrue(probe.call("provider_remove", device=device).result)
        self.assert_nothing_left()

    def test_a_snapshot_the_status_file_cannot_show_is_never_made(self):
        # the kernel module prints paths into its JSON status without escaping them
        device, mount_point = self.origin()
        for task in ('7"7', "7\\7"):
            with self.subTest(task=task):
                probe = self.probe()
                probe.call("factory", device_type="loop", snapshot_type="dattobd")
                self.assertTrue(probe.call("check", device=device).result)
                r = probe.call("provider_create", device=device, mount_point=mount_point,
                               task_id=task, size=MIB)
                self.assertEqual((r.result, runless(r.log)), (False, [
                    ("Error", SIG_DATTO_CREATE + ": dattobd can't report a path that holds a "
                     "double quote, a backslash or a control character: %s/.korvessa_dattobd_%s"
                     % (mount_point, task))]))
                self.assertEqual(self.state.calls("dbdctl"), [])
                self.assert_nothing_left()
        # a status file that cannot be understood never lets a removal pass for done
        probe = self.probe()
        probe.call("factory", device_type="loop", snapshot_type="dattobd")
        self.assertTrue(probe.call("check", device=device).result)
        self.assertTrue(probe.call("provider_create", device=device, mount_point=mount_point,
                                   task_id="77", size=MIB).result)
        with open(self.state.path("datto-info"), "w") as f:
            f.write('{"devices": [{"minor": 0, "block_device": "%s", "cow_file": "/a\\q"}]}'
                    % device)
        r = probe.call("provider_remove", device=device)
        self.assertFalse(r.result)
        self.assertTrue(r.log[0][1].startswith(SIG_PRESENCE + ": json parsing failed: "), r.log)
        self.assertEqual(self.state.calls("dbdctl")[-1][1], "setup-snapshot")
        blockdev_standins.write_datto_status(self.state, blockdev_standins.datto_status(self.state))
        self.assertTrue(probe.call("provider_remove", device=device).result)
        self.assert_nothing_left()

    def test_tool_failures(self):
        device, mount_point = self.origin()
        self.state.configure(dattobd_loaded=False)
        probe = self.probe()
        probe.call("factory", device_type="loop", snapshot_type="dattobd")
        r = probe.call("check", device=device)
        self.assertEqual((r.result, r.log),
                         (False, [("Warning", "Dattobd is not ready or not installed")]))
        self.state.configure(dattobd_loaded=True)
        self.state.fail("dbdctl setup-snapshot", 2)
        self.assertTrue(probe.call("check", device=device).result)
        r = probe.call("provider_create", device=device, mount_point=mount_point, task_id="77",
                       size=MIB)
        command = "dbdctl setup-snapshot -f 1 %s %s/.korvessa_dattobd_77 0" % (device,
                                                                                 mount_point)
        self.assertEqual((r.result, runless(r.log)), (False, [
            ("Error", SIG_DATTO_CREATE + ": command: " + command),
            ("Error", "injected failure")]))
        self.state.save("fail.json", {"dbdctl destroy": 1})
        self.assertTrue(probe.call("provider_create", device=device, mount_point=mount_point,
                                   task_id="77", size=MIB).result)
        r = probe.call("provider_remove", device=device)
        self.assertEqual((r.result, r.log), (False, [
            ("Error", SIG_DATTO_REMOVE + ": command: dbdctl destroy 0"),
            ("Error", "injected failure")]))
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("provider_remove", device=device).result)
        self.assert_nothing_left()


def lines(text):
    """The lines of a tool's output as the log shows them: without the blanks around them."""
    return [line.strip() for line in text.strip().split("\n")]


def in_order(testcase, log, expected):
    """Each entry of expected appears in log, in this order (other lines may come between)."""
    position = 0
    for entry in expected:
        testcase.assertIn(entry, log[position:], (entry, log))
        position = log.index(entry, position) + 1


class SingleMode(SnapshotCase):
    def check_frozen(self, mount_point, mount_dir):
        """The snapshot mounted read-only at mount_dir keeps v1 while the origin changes."""
        self.assertIn("ro", mount_options(mount_dir))
        self.assertEqual(blockdev_bed.read_file(os.path.join(mount_dir, "data/file.txt")), "v1")
        blockdev_bed.write_file(os.path.join(mount_point, "data/file.txt"), "v2")
        self.assertEqual(blockdev_bed.read_file(os.path.join(mount_point, "data/file.txt")), "v2")
        self.assertEqual(blockdev_bed.read_file(os.path.join(mount_dir, "data/file.txt")), "v1")
        with self.assertRaises(OSError):
            blockdev_bed.write_file(os.path.join(mount_dir, "data/new.txt"), "x")

    def test_full_cycle_with_dattobd(self):
        device, mount_point = self.origin("my data")
        before, before_record = self.script("before")
        after, after_record = self.script("after")
        tmp = os.path.join(self.dir, "tmp dir's")
        os.makedirs(tmp)
        params = DATTOBD + ",script_before_snapshot:%s,script_after_snapshot:%s" % (before, after)
        probe = self.probe(os.path.join(mount_point, "data"), params, tmp=tmp)
        r = probe.call("create", mount=True)
        mount_dir = tmp + "/77"
        self.assertTrue(r.result, r)
        self.assertEqual((r.device, r.mount_dir, r.mountpoint, r.defect_flag),
                         ("/dev/datto0", mount_dir, mount_point, False))
        in_order(self, r.log, [
            ("Info", "Resource mountpoint: " + mount_point),
            ("Info", "Resource is located at the block device: " + device),
            ("Info", "Block device %s, name: %s, size: 33554432 bytes"
             % (device, os.path.basename(device))),
            ("Info", "Expected OS snapshot size: 3355648 bytes"),
            ("Info", "Try to use snapshot to make a backup: dattobd"),
            ("Info", "Free dattobd minor to create a snapshot: 0"),
            ("Info", "Run script '%s' before snapshot creation" % before),
            ("Info", "Dattobd snapshot was created: /dev/datto0"),
            ("Info", "Mount: %s, block device: /dev/datto0" % mount_dir),
            ("Info", "Run script '%s' after snapshot creation" % after)])
        self.assertEqual(runless(self.state.calls("dbdctl")), [[
            "dbdctl", "setup-snapshot", "-f", "3", device,
            mount_point + "/.korvessa_dattobd_77", "0"]])
        self.assertEqual((blockdev_bed.read_file(before_record), blockdev_bed.read_file(after_record)),
                         ("before\n", "after\n"))
        self.check_frozen(mount_point, mount_dir)
        r = probe.call("remove")
        self.assertTrue(r.result, r)
        self.assertEqual(r.log, [
            ("Info", "Unmount successful: %s, block device: /dev/datto0; remove obsoleted: %s"
             % (mount_dir, mount_dir)),
            ("Info", "Dattobd snapshot was destroyed: /dev/datto0")])
        self.assertFalse(os.path.exists(mount_dir))
        self.assertTrue(probe.call("state")["os_snapshot"])
        self.assert_nothing_left()

    def test_full_cycle_with_lvm(self):
        origin, mount_point = self.logical_volume()
        loop = os.path.realpath(origin)
        self.state.configure(lsblk_answers={"-bJ " + loop: json.dumps({"blockdevices": [{
            "name": "vg0-data", "maj:min": "253:3", "rm": False, "size": 32 * MIB, "ro": False,
            "type": "lvm", "mountpoints": [mount_point]}]})})
        mount_dir = self.tmp + "/77"
        os.makedirs(mount_dir)  # an existing directory is used as it is
        probe = self.probe(os.path.join(mount_point, "data"), LVM)
        r = probe.call("create", mount=True)
        snap = "/dev/mapper/vg0-data--kv--snap--77"
        self.assertTrue(r.result, r)
        self.assertEqual((r.device, r.mount_dir, r.defect_flag), (snap, mount_dir, False))
        self.assertEqual(runless(self.state.calls("lvcreate")), [[
            "lvcreate", "--size=3355648B", "--snapshot", "--name", snap, origin]])
        self.check_frozen(mount_point, mount_dir)
        r = probe.call("remove")
        self.assertTrue(r.result, r)
        self.assertEqual(self.state.calls("lvremove"), [["lvremove", "-y", snap]])
        # the directory was there before: it is left as it was
        self.assertEqual(os.listdir(mount_dir), [])
        self.assertFalse(os.path.ismount(mount_dir))
        self.assert_nothing_left()

    def test_snapshots_not_used(self):
        device, mount_point = self.origin()
        for flag in (False, True):
            probe = self.probe(os.path.join(mount_point, "data"), "snapshot_type:dattobd")
            probe.call("set_defect_flag", value=flag)
            r = probe.call("create", mount=True)
            self.assertEqual((r.result, r.log, r.defect_flag),
                             (False, [("Info", "Snapshots are not used ")], flag))
            r = probe.call("remove")
            self.assertEqual((r.result, r.log), (True, []))
        self.assertEqual(self.state.calls(), [])

    def test_a_failed_step_leaves_the_defect_flag(self):
        ok = self.script("ok")[0]
        failing = self.script("failing", status=3)[0]
        error, error_record = self.script("error")
        rows = [
            # (name, extra parameters, stand-in set-up, kept provider, setup calls, Error logged)
            ("before", "script_before_snapshot:" + failing, {}, True, 0, None),
            ("create", "script_error_snapshot:" + error, {"fail": "dbdctl setup-snapshot"},
             False, 1, SIG_DATTO_CREATE + ": command: dbdctl setup-snapshot -f 3 "),
            ("after", "script_after_snapshot:" + failing, {}, True, 1, None),
            ("zero size", "", {"lsblk": '{"other": 1}'}, False, 0,
             SIG_CREATE + ": unable to create a snapshot with a size of zero"),
            ("lvm on a loop device", "snapshot_type:lvm", {}, False, 0, None),
            ("xfs options", "script_after_snapshot:" + ok, {"fstype": "xfs"}, True, 1,
             SIG_MOUNT + ": command: mount -o ro,norecovery,nouuid /dev/datto0 "),
            ("mount", "", {"fail": "mount"}, True, 1,
             SIG_MOUNT + ": command: mount -o ro,norecovery /dev/datto0 "),
            ("size beyond 64 bits", "snapshot_size:2147483647",
             {"lsblk": '{"blockdevices": [{"name": "x", "type": "loop", "size": %d}]}' % 2 ** 50},
             False, 0, SIG_SIZE + ": 2147483647 % of 1125899906842624 bytes does not fit"),
        ]
        for name, extra, setup, kept, setups, error_text in rows:
            with self.subTest(name):
                device, mount_point = self.origin(name.replace(" ", "-"))
                self.state.save("fail.json", {setup["fail"]: 1} if "fail" in setup else {})
                answers = {}
                if "lsblk" in setup:
                    answers["-bJ " + device] = setup["lsblk"]
                if "fstype" in setup:
                    answers["-bfJ " + device] = json.dumps({"blockdevices": [{
                        "name": os.path.basename(device), "fstype": "xfs"}]})
                self.state.configure(lsblk_answers=answers)
                calls = len(self.state.calls("dbdctl"))
                tmp = os.path.join(self.dir, "tmp-" + name.replace(" ", "-"))
                os.makedirs(tmp)
                probe = self.probe(os.path.join(mount_point, "data"),
                                   DATTOBD + ("," + extra if extra else ""), tmp=tmp)
                r = probe.call("create", mount=True)
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                self.assertEqual(probe.call("state")["os_snapshot"], kept)
                setup_calls = [c for c in self.state.calls("dbdctl")[calls:]
                               if c[1] == "setup-snapshot"]
                self.assertEqual(len(setup_calls), setups)
                errors = [text for level, text in r.log if level == "Error"]
                if error_text:
                    self.assertTrue(any(e.startswith(error_text) for e in errors), r.log)
                self.state.save("fail.json", {})
                probe.call("remove")
                self.assertFalse(os.path.exists(tmp + "/77") and os.path.ismount(tmp + "/77"))
                self.assert_nothing_left()
        self.assertEqual(blockdev_bed.read_file(error_record), "error\n")

    def test_snapshot_of_a_given_device_is_removed_by_that_device(self):
        device, mount_point = self.origin()
        probe = self.probe("", DATTOBD)
        r = probe.call("create", device=device, mountpoint=mount_point, mount=True)
        self.assertTrue(r.result, r)
        self.assertEqual(r.device, "/dev/datto0")
        r = probe.call("remove")
        self.assertTrue(r.result, r)
        self.assertIn(("Info", "Dattobd snapshot was destroyed: /dev/datto0"), r.log)
        self.assertEqual([e for e in r.log if e[0] == "Error"], [])
        self.assert_nothing_left()


class MultipleMode(SnapshotCase):
    def test_full_cycle(self):
        probe = self.probe("", DATTOBD)
        origins = self.two_snapshots(probe)
        entries = probe.call("state")["entries"]
        self.assertEqual([(e["mount_dir"], e["device"]) for e in entries],
                         [(self.tmp + "/77", origins[0][0]),
                          (self.tmp + "/second", origins[1][0])])
        for (device, mount_point), mount_dir, old in zip(origins, [self.tmp + "/77",
                                                                    self.tmp + "/second"],
                                                          ["v1", "w1"]):
            blockdev_bed.write_file(os.path.join(mount_point, "data/file.txt"), "changed")
            self.assertEqual(blockdev_bed.read_file(os.path.join(mount_dir, "data/file.txt")), old)
            self.assertIn("ro", mount_options(mount_dir))
        r = probe.call("remove_all")
        self.assertTrue(r.result, r)
        self.assertEqual(len(probe.call("state")["entries"]), 2)
        self.assertFalse(os.path.exists(self.tmp + "/77"))
        self.assertFalse(os.path.exists(self.tmp + "/second"))
        self.assert_nothing_left()

    def test_a_snapshot_that_fails_after_creation_is_destroyed_at_once(self):
        failing = self.script("failing", status=1)[0]
        existing = os.path.join(self.tmp, "existing")
        os.makedirs(existing)
        a_file = os.path.join(self.tmp, "a file")
        blockdev_bed.write_file(a_file, "not a directory")
        rows = [("existing mount directory", "", existing,
                 SIG_MOUNT_MULTIPLE + ": Create directory failed: " + existing),
                ("after script fails", ",script_after_snapshot:" + failing, "", None),
                ("mount directory cannot be made", "", a_file + "/sub",
                 SIG_MOUNT_MULTIPLE + ": "),
                ("mount fails", "", self.tmp + "/unmountable",
                 SIG_MOUNT_MULTIPLE + ": command: mount -o ro,norecovery /dev/datto0 ")]
        for name, extra, mount_dir, error in rows:
            with self.subTest(name):
                device, mount_point = self.origin(name.replace(" ", "-"))
                self.state.save("fail.json", {"mount": 32} if name == "mount fails" else {})
                probe = self.probe("", DATTOBD + extra)
                r = probe.call("create_multiple", path=os.path.join(mount_point, "data"),
                               mount=True, mount_dir=mount_dir)
                self.assertNotIn("exception", r)
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                if error:
                    errors = [text for level, text in r.log if level == "Error"]
                    self.assertTrue(any(e.startswith(error) for e in errors), r.log)
                self.assertIn(("Info", "Dattobd snapshot was destroyed: /dev/datto0"), r.log)
                self.assertEqual(probe.call("state")["entries"], [])
                self.assert_nothing_left()
        self.assertTrue(os.path.isdir(existing))
        self.assertFalse(os.path.exists(self.tmp + "/unmountable"))

    def test_a_failed_create_runs_the_error_script_and_records_nothing(self):
        device, mount_point = self.origin()
        error, record = self.script("error")
        self.state.fail("dbdctl setup-snapshot", 1)
        probe = self.probe("", DATTOBD + ",script_error_snapshot:" + error)
        r = probe.call("create_multiple", path=os.path.join(mount_point, "data"), mount=True)
        self.assertEqual((r.result, r.defect_flag), (False, True), r)
        in_order(self, runless(r.log), [
            ("Error", SIG_DATTO_CREATE + ": command: dbdctl setup-snapshot -f 3 %s %s/"
             ".korvessa_dattobd_77 0" % (device, mount_point)),
            ("Info", "Run script '%s' after snapshot creation failed" % error)])
        self.assertEqual(blockdev_bed.read_file(record), "error\n")
        self.assertEqual(probe.call("state")["entries"], [])
        self.assertFalse(os.path.exists(self.tmp + "/77"))
        self.assert_nothing_left()

    def test_unmount_takes_only_the_snapshots_own_mount(self):
        probe = self.probe("", DATTOBD)
        device, mount_point = self.origin()
        r = probe.call("create_multiple", path=os.path.join(mount_point, "data"), mount=True)
        self.assertTrue(r.result, r)
        # the snapshot's device mounted a second time, by someone else, after the module did
        later = os.path.join(self.dir, "later")
        os.makedirs(later)
        blockdev_bed.run(["mount", "-o", "ro", "/dev/datto0", later])
        r = probe.call("remove_all")
        self.assertFalse(r.result)
        self.assertIn(("Info", "Unmount successful: %s, block device: /dev/datto0; remove "
                       "obsoleted: %s" % ((self.tmp + "/77",) * 2)), r.log)
        self.assertFalse(os.path.exists(self.tmp + "/77"))
        self.assertTrue(os.path.ismount(later))
        self.assertEqual(blockdev_bed.read_file(os.path.join(later, "data/file.txt")), "v1")
        self.assertEqual([d["minor"] for d in self.datto_devices()], [0])
        blockdev_bed.run(["umount", later])
        self.assertTrue(probe.call("remove_all").result)
        self.assert_nothing_left()

    def test_remove_all_goes_on_after_a_failure(self):
        probe = self.probe("", DATTOBD)
        self.two_snapshots(probe)
        self.state.fail("dbdctl destroy 0", 1)
        r = probe.call("remove_all")
        self.assertFalse(r.result)
        self.assertIn(("Info", "Dattobd snapshot was destroyed: /dev/datto1"), r.log)
        self.assertEqual([d["minor"] for d in self.datto_devices()], [0])
        self.state.save("fail.json", {})
        r = probe.call("remove_all")
        self.assertTrue(r.result, r)
        self.assert_nothing_left()


class MountSafety(SnapshotCase):
    """The unmount and the removal of the mount directory touch nothing but the snapshot's own
    mount and the directory this run made for it."""

    def test_removal_never_reaches_a_file_system_mounted_beneath(self):
        device, mount_point = self.origin()
        mount_dir = self.tmp + "/77"
        live = mount_dir + "/sub"
        os.makedirs(live)
        self.origin("live", at=live, files={"keep.txt": "live data"})
        probe = self.probe(os.path.join(mount_point, "data"))
        r = probe.call("create", mount=True)
        self.assertTrue(r.result, r)
        self.assertFalse(os.path.exists(os.path.join(live, "keep.txt")))  # hidden by the snapshot
        r = probe.call("remove")
        self.assertTrue(r.result, r)
        self.assertFalse(os.path.ismount(mount_dir))
        self.assertTrue(os.path.ismount(live))
        self.assertEqual(blockdev_bed.read_file(os.path.join(live, "keep.txt")), "live data")
        blockdev_bed.run(["umount", live])
        self.assert_nothing_left()

    def test_a_mount_directory_written_differently_is_unmounted(self):
        os.makedirs(self.tmp + "/real")
        os.symlink("real", self.tmp + "/link")
        tmp_link = os.path.join(self.dir, "tmp-link")
        os.symlink(self.tmp, tmp_link)
        rows = [
            # (name, temporary directory of the probe, mount directory of the multiple mode)
            ("trailing slash", self.tmp, self.tmp + "/a/"),
            ("double slash", self.tmp, self.tmp + "//b"),
            ("dot", self.tmp, self.tmp + "/./c"),
            ("symlink", self.tmp, self.tmp + "/link/d"),
            ("single mode, trailing slash", self.tmp + "/", None),
            ("single mode, symlink", tmp_link, None),
        ]
        for name, tmp, mount_dir in rows:
            with self.subTest(name):
                device, mount_point = self.origin(name.replace(" ", "-").replace(",", ""))
                probe = self.probe(os.path.join(mount_point, "data"), tmp=tmp)
                if mount_dir is None:
                    r = probe.call("create", mount=True)
                else:
                    r = probe.call("create_multiple", path=os.path.join(mount_point, "data"),
                                   mount=True, mount_dir=mount_dir)
                self.assertTrue(r.result, r)
                self.assertTrue(os.path.ismount(os.path.realpath(r.mount_dir)))
                r = probe.call("remove" if mount_dir is None else "remove_all")
                self.assertTrue(r.result, r)
                self.assertEqual([e for e in r.log if e[0] == "Error"], [])
                self.assert_nothing_left()
                self.assertEqual(sorted(os.listdir(self.tmp)), ["link", "real"])

    def test_unmount_leaves_mounts_that_are_not_the_snapshots(self):
        device, mount_point = self.origin()
        mount_dir = self.tmp + "/77"
        # the origin itself is also mounted where the snapshot would go; no snapshot was made
        os.makedirs(mount_dir)
        blockdev_bed.run(["mount", device, mount_dir])
        r = self.probe(os.path.join(mount_point, "data")).call("remove")
        self.assertTrue(r.result, r)
        self.assertEqual(blockdev_bed.read_file(os.path.join(mount_dir, "data/file.txt")), "v1")
        self.assertEqual(blockdev_bed.read_file(os.path.join(mount_point, "data/file.txt")), "v1")
        self.assertTrue(os.path.ismount(mount_dir) and os.path.ismount(mount_point))
        blockdev_bed.run(["umount", mount_dir])
        # a mount whose source is a relative name, beside a directory of that name in the
        # working directory
        elsewhere = os.path.join(self.dir, "cwd")
        self.tmpfs("kvsnap-cwd", os.path.join(elsewhere, "proc"))
        self.tmpfs("proc", mount_dir)
        probe = self.probe(cwd=elsewhere)
        for op in ("umount_multiple", "remove_all"):
            r = probe.call(op, mount_dir=mount_dir)
            self.assertTrue(r.result, r)
        self.assertTrue(os.path.ismount(mount_dir))
        self.assertTrue(os.path.ismount(os.path.join(elsewhere, "proc")))
        self.assertEqual(self.state.calls("umount"), [])

    def test_a_mount_directory_outside_the_temporary_directory_is_refused(self):
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, self.tmp + "/out")
        rows = [
            # (name, temporary directory, task id, mount directory of the multiple mode)
            ("outside", self.tmp, "77", os.path.join(self.dir, "outside")),
            ("dot-dot", self.tmp, "77", self.tmp + "/../escape"),
            ("symlink out", self.tmp, "77", self.tmp + "/out/x"),
            ("symlink out after a missing directory", self.tmp, "77",
             self.tmp + "/missing/../out/y"),
            ("sibling of the temporary directory", self.tmp, "77", self.tmp + "-x/y"),
            ("root as the temporary directory", "/", "77", os.path.join(self.dir, "root")),
            ("single mode, no task id", self.tmp, "", None),
            ("single mode, root", "", "", None),
        ]
        for name, tmp, task, mount_dir in rows:
            with self.subTest(name):
                device, mount_point = self.origin("origin-" + uuid.uuid4().hex)
                probe = self.probe(os.path.join(mount_point, "data"), tmp=tmp, task=task)
                mounts_before = blockdev_bed.mounts()
                if mount_dir is None:
                    r = probe.call("create", mount=True)
                else:
                    r = probe.call("create_multiple", path=os.path.join(mount_point, "data"),
                                   mount=True, mount_dir=mount_dir)
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                errors = [text for level, text in r.log if level == "Error"]
                self.assertTrue(any("temporary operation directory" in e for e in errors), r.log)
                self.assertEqual(blockdev_bed.mounts(), mounts_before)
                self.assertEqual(self.state.calls("dbdctl"), [])
                r = probe.call("remove" if mount_dir is None else "remove_all")
                self.assertEqual(blockdev_bed.mounts(), mounts_before)
                self.assert_nothing_left()
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "outside")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escape")))
        # nor is a mount there ever unmounted or its directory removed
        outside = self.tmpfs("kvsnap-outside", os.path.join(self.dir, "outside"))
        r = self.probe().call("umount_multiple", mount_dir=outside)
        self.assertFalse(r.result)
        self.assertTrue(os.path.ismount(outside))
        self.assertEqual(self.state.calls("umount"), [])

    def test_a_failed_unmount_fails_the_removal_and_keeps_everything(self):
        probe = self.probe("", DATTOBD)
        self.two_snapshots(probe)
        self.state.fail("umount", 32)
        r = probe.call("remove_all")
        self.assertFalse(r.result)
        for mount_dir in (self.tmp + "/77", self.tmp + "/second"):
            self.assertIn(("Error", SIG_UMOUNT_MULTIPLE + ": command: umount -- %s; "
                           "result: injected failure" % mount_dir), r.log)
            self.assertTrue(os.path.ismount(mount_dir))
        self.assertEqual(len(self.datto_devices()), 2)
        self.assertEqual([blockdev_bed.read_file(os.path.join(mount_dir, "data/file.txt"))
                          for mount_dir in (self.tmp + "/77", self.tmp + "/second")],
                         ["v1", "w1"])
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("remove_all").result)
        self.assert_nothing_left()
        # the single mode: its removal fails as well
        device, mount_point = self.origin("single")
        probe = self.probe(os.path.join(mount_point, "data"))
        self.assertTrue(probe.call("create", mount=True).result)
        self.state.fail("umount", 32)
        r = probe.call("remove")
        self.assertFalse(r.result)
        self.assertIn(("Error", SIG_UMOUNT + ": command: umount -- %s/77; result: injected "
                       "failure" % self.tmp), r.log)
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("remove").result)
        self.assert_nothing_left()

    def test_a_shutdown_during_remove_all_leaves_nothing_attached(self):
        probe = Probe(self, "", DATTOBD)
        self.addCleanup(probe.close)
        probe.expected_status = 17
        probe.call("install_signals")
        self.two_snapshots(probe)
        self.state.configure(hang="dbdctl destroy 0")
        probe.send("remove_all")
        deadline = time.time() + 120
        while ["dbdctl", "destroy", "0"] not in self.state.calls("dbdctl"):
            self.assertLess(time.time(), deadline, "dbdctl destroy never ran")
            time.sleep(0.05)
        probe.proc.send_signal(signal.SIGTERM)
        self.assertEqual(probe.proc.wait(timeout=120), 17)
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(self.tmp + "/second"))


def hanging_script(case, name):
    """A hook script that, once the file it returns second exists, notes its argument in a
    file of the test and then sleeps; returns (its path, the arming file, the note)."""
    record = os.path.join(case.dir, name + ".record")
    arm = os.path.join(case.dir, name + ".arm")
    path = os.path.join(KORVESSA, "scripts", "%s-%s.sh" % (name, uuid.uuid4().hex))
    with open(path, "w") as f:
        f.write("#!/bin/sh\n[ -e '%s' ] || exit 0\necho \"$1\" >> '%s'\nexec sleep 600\n"
                % (arm, record))
    os.chmod(path, 0o755)
    case.addCleanup(os.unlink, path)
    return path, arm, record


class Shutdowns(SnapshotCase):
    """A shutdown signal at any step of creation or removal: the clean-up removes exactly this
    run's snapshots, mounts and directories from its records, in both modes."""

    def stop(self, probe, hanging):
        """SIGTERM to the probe once hanging() holds; the probe must end with 17."""
        deadline = time.time() + 120
        while not hanging():
            self.assertLess(time.time(), deadline, "the step was never reached")
            time.sleep(0.05)
        probe.proc.send_signal(signal.SIGTERM)
        self.assertEqual(probe.proc.wait(timeout=120), 17)

    def make(self, mode, probe, origin, mount_dir):
        if mode == "single":
            probe.send("create", device=origin[0], mountpoint=origin[1], mount=True)
        else:
            probe.send("create_multiple", path=origin[1], mount=True, mount_dir=mount_dir)

    def run_row(self, mode, kind, step, knob):
        """One shutdown: kind "create" (or "lvm") is stopped while it makes a snapshot (in the
        multiple mode the second one, at a nested mount directory), kind "remove" while it
        removes them."""
        bystanders = [Bystander.snapshot(self, 5), Bystander.tmpfs(self)]
        script, arm, record = hanging_script(self, "hook")
        params = LVM if kind == "lvm" else DATTOBD
        if knob is None:
            params += ",script_%s_snapshot:%s" % (step.split()[0], script)
        origin = self.lvm_origin if kind == "lvm" else self.origin
        probe = self.probe("", params)
        probe.expected_status = 17
        probe.call("install_signals")
        first = origin("first")
        second = origin("second") if mode == "multiple" else first
        if mode == "multiple":
            self.make(mode, probe, first, self.tmp + "/first")
            self.assertTrue(Reply(json.loads(probe.proc.stdout.readline())).result)
        if kind == "remove":
            self.make(mode, probe, second, self.tmp + "/n1/n2/second")
            self.assertTrue(Reply(json.loads(probe.proc.stdout.readline())).result)
        if knob is not None:
            self.state.configure(**{knob: step})
        blockdev_bed.write_file(arm, "")
        if kind == "remove":
            probe.send("remove" if mode == "single" else "remove_all")
        else:
            self.make(mode, probe, second, self.tmp + "/n1/n2/second")
        self.stop(probe, lambda: os.path.exists(record if knob is None
                                                else self.state.path("hanging")))
        self.assert_nothing_left(bystanders)
        self.assertEqual(os.listdir(self.tmp), ["foreign"])
        if kind == "lvm":
            self.assertEqual([lv for lv in self.lvs() if "snap" in lv], [])

    def lvs(self):
        out = blockdev_bed.run(["lvs"], env=dict(os.environ, KVSNAP_STATE=self.state.dir)).stdout
        return [line.strip() for line in out.splitlines()[1:]]

    ROWS = [
        # (kind, step, stand-in knob holding it open; None: the hook script sleeps)
        ("create", "before script", None),
        ("create", "dbdctl setup-snapshot", "hang"),
        ("create", "dbdctl setup-snapshot", "hang_after"),
        ("create", "mount", "hang"),
        ("create", "mount", "hang_after"),
        ("create", "after script", None),
        ("remove", "umount", "hang"),
        ("remove", "umount", "hang_after"),
        ("remove", "dbdctl destroy", "hang"),
        ("remove", "dbdctl destroy", "hang_after"),
        ("lvm", "lvs", "hang"),
        ("lvm", "lvcreate", "hang"),
        ("lvm", "lvcreate", "hang_after"),
    ]

    def test_a_shutdown_at_each_step(self):
        for mode in ("single", "multiple"):
            for kind, step, knob in self.ROWS:
                with self.subTest(mode=mode, kind=kind, step=step, knob=knob):
                    try:
                        self.run_row(mode, kind, step, knob)
                    finally:
                        # the next row starts on a clean bed, whatever this one left
                        blockdev_bed.teardown(self.dir)
                        blockdev_bed.clear_device_names()
                        self.setUp()

    def test_a_shutdown_after_a_swapped_in_link_took_the_mount_elsewhere(self):
        """The mount landed at the link's target, and the shutdown came before the check after
        the mount: the clean-up still finds the snapshot there and takes it away."""
        for mode in ("single", "multiple"):
            with self.subTest(mode):
                live = os.path.join(self.dir, "live")
                blockdev_bed.write_file(os.path.join(live, "keep.txt"), "live data")
                try:
                    origin = self.origin("stray-" + mode)
                    probe = self.probe("", DATTOBD)
                    probe.expected_status = 17
                    probe.call("install_signals")
                    self.state.configure(mount_swaps_link=live, hang_after="mount")
                    self.make(mode, probe, origin, self.tmp + "/77")
                    self.stop(probe, lambda: os.path.exists(self.state.path("hanging")))
                    self.assertFalse(os.path.ismount(live))
                    self.assertEqual(os.listdir(live), ["keep.txt"])
                    self.assert_nothing_left()
                finally:
                    blockdev_bed.teardown(self.dir)
                    blockdev_bed.clear_device_names()
                    self.setUp()


    def test_a_shutdown_during_a_mount_leaves_a_mount_that_was_there_before(self):
        """Someone else had mounted the snapshot where a link swapped in for the mount directory
        leads before this run's mount ran there; the shutdown came while that mount was running:
        the clean-up leaves the mount that was there before. (A mount directory where a mount
        stands is refused before mount runs.)"""
        device, mount_point = self.origin()
        probe = self.probe(os.path.join(mount_point, "data"))
        probe.expected_status = 17
        probe.call("install_signals")
        r = probe.call("create", mount=False)
        self.assertEqual((r.result, r.device), (True, "/dev/datto0"), r)
        other = os.path.join(self.dir, "other")
        os.makedirs(other)
        blockdev_bed.run(["mount", "-o", "ro", "/dev/datto0", other])
        self.state.configure(mount_swaps_link=other, hang_after="mount")
        probe.send("mount", device="/dev/datto0", options="-o ro")
        self.stop(probe, lambda: os.path.exists(self.state.path("hanging")))
        self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [other])
        self.assertEqual(blockdev_bed.read_file(other + "/data/file.txt"), "v1")

class Bookkeeping(SnapshotCase):
    """What the records of a run keep and what they refuse."""

    def test_a_half_made_snapshot_whose_destroy_fails_stays_recorded(self):
        device, mount_point = self.origin()
        self.state.save("fail.json", {"mount": 32, "dbdctl destroy": 1})
        probe = self.probe("", DATTOBD)
        r = probe.call("create_multiple", path=mount_point, mount=True)
        self.assertEqual((r.result, r.defect_flag), (False, True), r)
        self.assertEqual(len(probe.call("state")["entries"]), 1)
        self.assertFalse(probe.call("remove_all").result)
        self.assertEqual([d["minor"] for d in self.datto_devices()], [0])
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("remove_all").result)
        self.assert_nothing_left()

    def test_a_second_create_is_refused_while_a_snapshot_is_recorded(self):
        device, mount_point = self.origin()
        probe = self.probe(os.path.join(mount_point, "data"))
        self.assertTrue(probe.call("create", mount=True).result)
        calls = self.state.calls()
        r = probe.call("create", mount=True)
        self.assertEqual((r.result, r.defect_flag), (False, True), r)
        self.assertEqual([level for level, _ in r.log], ["Error"], r.log)
        self.assertEqual(self.state.calls(), calls)
        r = probe.call("remove")
        self.assertTrue(r.result, r)
        self.assert_nothing_left()
        # once removed, the next snapshot may be made
        self.assertTrue(probe.call("create", mount=True).result)
        self.assertTrue(probe.call("remove_all").result)
        self.assert_nothing_left()

    def test_another_tasks_snapshot_of_the_same_device_is_never_destroyed(self):
        device, mount_point = self.origin()
        failing = self.script("failing", status=1)[0]
        rows = [("single", "create", "remove"), ("multiple", "create_multiple", "remove_all")]
        for mode, create, remove in rows:
            with self.subTest(mode):
                probe = self.probe(os.path.join(mount_point, "data"),
                                   DATTOBD + ",script_before_snapshot:" + failing)
                r = probe.call(create, path=mount_point, mount=True)
                self.assertFalse(r.result, r)
                # meanwhile another task snapshots the same device
                other = self.probe(os.path.join(mount_point, "data"), task="88")
                r = other.call("create", mount=False)
                self.assertTrue(r.result, r)
                self.assertEqual([d["block_device"] for d in self.datto_devices()], [device])
                r = probe.call(remove)
                self.assertTrue(r.result, r)
                self.assertEqual([c for c in self.state.calls("dbdctl") if c[1] == "destroy"],
                                 [])
                self.assertEqual(len(self.datto_devices()), 1)
                self.assertTrue(other.call("remove").result)
                self.assert_nothing_left()
                os.unlink(self.state.path("calls.jsonl"))

    def test_a_destroyed_snapshot_is_never_destroyed_again(self):
        origin, mount_point = self.logical_volume()
        loop = os.path.realpath(origin)
        self.state.configure(lsblk_answers={"-bJ " + loop: json.dumps({"blockdevices": [{
            "name": "vg0-data", "size": 32 * MIB, "ro": False, "type": "lvm"}]})})
        for mode, create in (("single", "create"), ("multiple", "create_multiple")):
            with self.subTest(mode):
                probe = self.probe(os.path.join(mount_point, "data"), LVM)
                self.assertTrue(probe.call(create, path=mount_point, mount=True).result)
                self.assertTrue(probe.call("remove_all").result)
                calls = self.state.calls()
                r = probe.call("remove_all")
                self.assertEqual((r.result, r.log), (True, []))
                self.assertEqual(self.state.calls(), calls)
                self.assert_nothing_left()

    def test_remove_all_fails_while_the_single_snapshot_stays_mounted(self):
        device, mount_point = self.origin()
        probe = self.probe(os.path.join(mount_point, "data"))
        self.assertTrue(probe.call("create", mount=True).result)
        self.state.fail("umount", 32)
        r = probe.call("remove_all")
        self.assertFalse(r.result, r)
        # an unmount that failed stops the removal before the destroy
        self.assertEqual([c for c in self.state.calls("dbdctl") if c[1] == "destroy"], [])
        self.assertTrue(os.path.ismount(self.tmp + "/77"))
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("remove_all").result)
        self.assert_nothing_left()


class ForeignMounts(SnapshotCase):
    """Mounts that someone else makes at or beneath the snapshot's directory, also between the
    module's check and its mount or umount."""

    def create(self, mode, probe, mount_point, mount_dir=""):
        if mode == "single":
            return probe.call("create", mount=True)
        return probe.call("create_multiple", path=mount_point, mount=True, mount_dir=mount_dir)

    def test_a_mount_laid_over_just_before_the_umount(self):
        rows = [("single", "remove"), ("multiple", "remove_all")]
        for mode, remove in rows:
            with self.subTest(mode=mode, over="tmpfs"):
                device, mount_point = self.origin("tmpfs-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.assertTrue(self.create(mode, probe, mount_point).result)
                self.state.configure(umount_lays_over="tmpfs")
                r = probe.call(remove)
                self.assertFalse(r.result, r)
                self.assertFalse(any(text.startswith("Unmount successful") for _, text in r.log),
                                 r.log)
                self.assertTrue(any(level == "Error" and self.tmp + "/77" in text
                                    for level, text in r.log), r.log)
                self.assertEqual(blockdev_bed.read_file(self.tmp + "/77/data/file.txt"), "v1")
                self.assertEqual(len(self.datto_devices()), 1)
                r = probe.call(remove)
                self.assertTrue(r.result, r)
                self.assert_nothing_left()
            with self.subTest(mode=mode, over="bind"):
                device, mount_point = self.origin("bind-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.assertTrue(self.create(mode, probe, mount_point).result)
                self.state.configure(umount_lays_over="bind")
                # the umount takes the bind mount; the snapshot stays recorded as mounted and
                # the next removal unmounts it
                r = probe.call(remove)
                self.assertFalse(r.result, r)
                self.assertTrue(os.path.ismount(self.tmp + "/77"))
                r = probe.call(remove)
                self.assertTrue(r.result, r)
                self.assert_nothing_left()

    def test_a_mount_on_top_is_never_unmounted(self):
        for mode, remove in (("single", "remove"), ("multiple", "remove_all")):
            with self.subTest(mode):
                device, mount_point = self.origin("top-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.assertTrue(self.create(mode, probe, mount_point).result)
                top = Bystander.tmpfs(self, "77")
                calls = len(self.state.calls("umount"))
                r = probe.call(remove)
                self.assertFalse(r.result, r)
                top.check(self)
                self.assertEqual(self.state.calls("umount")[calls:], [])
                blockdev_bed.run(["umount", top.mount])
                self.assertTrue(probe.call(remove).result)
                self.assert_nothing_left()

    def test_a_mount_directory_where_a_mount_stands_is_refused(self):
        """Two runs of one task with different resources share the temporary directory: the
        second never mounts over the first's mount."""
        first_device, first_mount_point = self.origin("first")
        device, mount_point = self.origin("second", files={"data/file.txt": "w1"})
        a = self.probe(os.path.join(first_mount_point, "data"))
        self.assertTrue(a.call("create", mount=True).result)
        b = self.probe(os.path.join(mount_point, "data"))
        calls = len(self.state.calls("mount"))
        r = b.call("create", mount=True)
        self.assertEqual((r.result, r.defect_flag), (False, True), r)
        self.assertIn(("Error", "%s: %s/77: /dev/datto0 is mounted there already; not mounted"
                       % (SIG_MOUNT, self.tmp)), r.log)
        self.assertEqual(self.state.calls("mount")[calls:], [])
        self.assertEqual(blockdev_bed.read_file(self.tmp + "/77/data/file.txt"), "v1")
        self.assertTrue(b.call("remove").result)
        self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [self.tmp + "/77"])
        self.assertTrue(a.call("remove").result)
        self.assert_nothing_left()

    def test_a_live_file_system_beneath_keeps_the_snapshot_mounted(self):
        for mode, remove in (("single", "remove"), ("multiple", "remove_all")):
            with self.subTest(mode):
                device, mount_point = self.origin("beneath-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.assertTrue(self.create(mode, probe, mount_point).result)
                live = self.tmp + "/77/data"
                self.origin("live-" + mode, at=live, files={"keep.txt": "live data"})
                r = probe.call(remove)
                self.assertFalse(r.result, r)
                self.assertEqual(blockdev_bed.read_file(os.path.join(live, "keep.txt")), "live data")
                self.assertNotIn(["umount", "-l", "--", self.tmp + "/77"],
                                 self.state.calls("umount"))
                blockdev_bed.run(["umount", live])
                self.assertTrue(probe.call(remove).result)
                self.assert_nothing_left()

    def test_a_busy_snapshot_is_detached_lazily(self):
        device, mount_point = self.origin()
        probe = self.probe(os.path.join(mount_point, "data"))
        self.assertTrue(probe.call("create", mount=True).result)
        holder = os.open(self.tmp + "/77/data/file.txt", os.O_RDONLY)
        try:
            r = probe.call("remove")
            self.assertFalse(r.result, r)
            self.assertEqual(self.state.calls("umount"), [
                ["umount", "--", self.tmp + "/77"], ["umount", "-l", "--", self.tmp + "/77"]])
            self.assertFalse(os.path.ismount(self.tmp + "/77"))
        finally:
            os.close(holder)
        self.assertTrue(probe.call("remove").result)
        self.assert_nothing_left()

    def test_a_link_swapped_in_before_the_mount(self):
        live = os.path.join(self.dir, "live")
        blockdev_bed.write_file(os.path.join(live, "keep.txt"), "live data")
        for mode in ("single", "multiple"):
            with self.subTest(mode):
                device, mount_point = self.origin("link-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.state.configure(mount_swaps_link=live)
                r = self.create(mode, probe, mount_point)
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                self.assertFalse(os.path.ismount(live))
                self.assertEqual(os.listdir(live), ["keep.txt"])
                probe.call("remove_all")
                self.assert_nothing_left()
                os.unlink(self.tmp + "/77")

    def test_a_directory_put_in_place_of_the_one_made_is_kept(self):
        """The mount directory this run made was replaced after the umount by another empty
        directory: that one is not this run's to remove, also on a file system that keeps no
        birth time, where the new directory may get the inode number of the one made."""
        no_birth_time = os.path.join(self.dir, "no-birth-time")
        image = os.path.join(self.dir, "no-birth-time.img")
        blockdev_bed.make_ext4(image, 32, inode_size=128)
        os.makedirs(no_birth_time)
        blockdev_bed.run(["mount", blockdev_bed.attach_loop(image), no_birth_time])
        for file_system, tmp in (("ext4", self.tmp), ("ext4 without birth time",
                                                      os.path.join(no_birth_time, "tmp"))):
            os.makedirs(tmp, exist_ok=True)
            for mode, remove in (("single", "remove"), ("multiple", "remove_all")):
                with self.subTest(mode, file_system=file_system):
                    device, mount_point = self.origin("moved-" + mode + uuid.uuid4().hex[:6])
                    probe = self.probe(os.path.join(mount_point, "data"), tmp=tmp)
                    self.assertTrue(self.create(mode, probe, mount_point).result)
                    self.state.configure(umount_swaps_directory=True)
                    r = probe.call(remove)
                    self.assertTrue(r.result, r.log)
                    self.assertTrue(os.path.isdir(tmp + "/77"))
                    self.assertTrue(any(level == "Warning" and tmp + "/77 is kept: " in text
                                        for level, text in r.log), r.log)
                    self.assert_nothing_left()
                    os.rmdir(tmp + "/77")

    def test_the_directories_made_for_a_nested_mount_directory_are_removed(self):
        rows = [("nested", ["a/b/c"]), ("siblings in a directory made", ["n1/a", "n1/b"]),
                ("siblings, the one made second first", ["n1/b", "n1/a"])]
        for name, mount_dirs in rows:
            with self.subTest(name):
                probe = self.probe("", DATTOBD)
                for mount_dir in mount_dirs:
                    device, mount_point = self.origin("nested-" + uuid.uuid4().hex[:8])
                    r = probe.call("create_multiple", path=mount_point, mount=True,
                                   mount_dir=self.tmp + "/" + mount_dir)
                    self.assertTrue(r.result, r)
                if name.endswith("first"):
                    self.assertTrue(probe.call("umount_multiple",
                                               mount_dir=self.tmp + "/" + mount_dirs[1]).result)
                r = probe.call("remove_all")
                self.assertTrue(r.result, r)
                self.assertEqual([e for e in r.log if e[0] != "Info"], [])
                self.assertEqual(os.listdir(self.tmp), [])
                self.assert_nothing_left()
                probe.close()

    def test_a_directory_made_above_someone_elses_mount_is_kept_with_a_warning(self):
        probe = self.probe("", DATTOBD)
        device, mount_point = self.origin()
        r = probe.call("create_multiple", path=mount_point, mount=True,
                       mount_dir=self.tmp + "/n1/a")
        self.assertTrue(r.result, r)
        foreign = Bystander.tmpfs(self, "n1/z")
        r = probe.call("remove_all")
        self.assertTrue(r.result, r)
        self.assertEqual([e for e in r.log if e[0] != "Info"], [
            ("Warning", "%s: %s/n1 is kept: %s/n1/z is mounted there"
             % (SIG_UMOUNT_MULTIPLE, self.tmp, self.tmp))])
        self.assert_nothing_left([foreign])
        blockdev_bed.run(["umount", foreign.mount])
        self.assertEqual(os.listdir(self.tmp), ["n1"])


class TrueResults(SnapshotCase):
    """A call that returns true has done what it says, as the mount table and the tools show it
    afterwards; a snapshot that a run cannot prove its own is never destroyed by it."""

    def create(self, mode, probe, mount_point, mount_dir="", mount=True):
        if mode == "single":
            return probe.call("create", mount=mount)
        return probe.call("create_multiple", path=mount_point, mount=mount, mount_dir=mount_dir)

    def test_a_mount_that_propagates_to_a_peer_fails_the_create(self):
        # the peer's copy of the mount is unmounted as a stray, and that takes the snapshot's
        # own mount with it
        peer = os.path.join(self.dir, "peer")
        blockdev_bed.shared_peer(self.tmp, peer)
        for mode, signature in (("single", SIG_MOUNT), ("multiple", SIG_MOUNT_MULTIPLE)):
            with self.subTest(mode):
                device, mount_point = self.origin("peer-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                r = self.create(mode, probe, mount_point)
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                self.assertIn(("Error", "%s: %s/77 does not show the snapshot /dev/datto0 after "
                               "mount; the snapshot is mounted nowhere" % (signature, self.tmp)),
                              r.log)
                self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0")
                                 if os.path.exists("/dev/datto0") else [], [])
                r = probe.call("remove" if mode == "single" else "remove_all")
                self.assertTrue(r.result, r)
                self.assertEqual(os.listdir(self.tmp), [])
                self.assert_nothing_left()

    def test_an_unmount_at_a_directory_used_again_takes_the_new_snapshot(self):
        probe = self.probe("", DATTOBD)
        mount_dir = self.tmp + "/x"
        for name, minor in (("first", "0"), ("second", "1")):
            device, mount_point = self.origin(name)
            r = probe.call("create_multiple", path=mount_point, mount=True, mount_dir=mount_dir)
            self.assertEqual((r.result, r.device), (True, "/dev/datto" + minor), r)
            self.assertEqual(blockdev_bed.mount_points_of("/dev/datto" + minor), [mount_dir])
            r = probe.call("umount_multiple", mount_dir=mount_dir)
            self.assertTrue(r.result, r)
            self.assertFalse(os.path.ismount(mount_dir))
            self.assertEqual(blockdev_bed.mount_points_of("/dev/datto" + minor), [])
        self.assertTrue(probe.call("remove_all").result)
        self.assert_nothing_left()

    def test_a_tool_that_made_the_snapshot_but_failed(self):
        """dbdctl made the snapshot with this call's copy-on-write file and then failed: the
        snapshot is this run's, and it is destroyed at once, or else by the removal."""
        rows = [("destroyed at once", None), ("its destroy fails too", 1)]
        for name, destroy_status in rows:
            with self.subTest(name):
                device, mount_point = self.origin("failed-" + uuid.uuid4().hex[:8])
                self.state.configure(fail_after="dbdctl setup-snapshot")
                if destroy_status is not None:
                    self.state.fail("dbdctl destroy", destroy_status)
                probe = self.probe(os.path.join(mount_point, "data"))
                calls = len(self.state.calls("dbdctl"))
                first = probe.call("create", mount=True)
                self.assertEqual((first.result, first.defect_flag), (False, True), first)
                self.assertIn(("Warning", SIG_DATTO_CREATE + ": the snapshot /dev/datto0 of %s "
                               "shows after the failed command with this run's copy-on-write "
                               "file: it is destroyed again" % device), first.log)
                self.assertEqual([c for c in self.state.calls("dbdctl")[calls:]
                                  if c[1] == "destroy"], [["dbdctl", "destroy", "0"]])
                self.assertFalse(os.path.exists(self.tmp + "/77"))
                if destroy_status is None:
                    self.assertEqual(self.datto_devices(), [])
                    self.assertEqual(probe.call("state").record, None)
                else:
                    self.assertIn(("Error", SIG_DATTO_CREATE + ": the snapshot /dev/datto0 of %s "
                                   "could not be destroyed; it stays recorded for the removal"
                                   % device), first.log)
                    self.assertEqual([d["minor"] for d in self.datto_devices()], [0])
                    self.assertEqual(probe.call("state").record, "created")
                    self.state.save("fail.json", {})
                    self.assertTrue(probe.call("remove").result)
                # nothing is left in the way of the next create
                r = probe.call("create", mount=True)
                self.assertTrue(r.result, r)
                self.assertTrue(probe.call("remove").result)
                self.assert_nothing_left()
                probe.close()

    def test_a_provider_whose_tool_failed_destroys_its_own_snapshot(self):
        """The tool made the snapshot, carrying this call's proof, and then failed: the
        provider's create destroys it again, and its remove has nothing left to do."""
        rows = [("dattobd", "dbdctl setup-snapshot", "/dev/datto0", ["dbdctl", "destroy", "0"]),
                ("lvm", "lvcreate", "/dev/mapper/vg0-data--kv--snap--77",
                 ["lvremove", "-y", "/dev/mapper/vg0-data--kv--snap--77"])]
        for name, tool, snap, remove in rows:
            with self.subTest(name):
                if name == "lvm":
                    self.logical_volume()
                    probe = self.probe(params=LVM)
                    probe.call("factory", device_type="lvm", snapshot_type="lvm")
                    arguments = dict(device="/dev/mapper/vg0-data", device_name="vg0-data",
                                     mount_point="/unused")
                else:
                    device, mount_point = self.origin()
                    probe = self.probe()
                    probe.call("factory", device_type="loop", snapshot_type="dattobd")
                    self.assertTrue(probe.call("check", device=device).result)
                    arguments = dict(device=device, mount_point=mount_point)
                self.state.configure(fail_after=tool)
                calls = len(self.state.calls())
                r = probe.call("provider_create", task_id="77", size=MIB, **arguments)
                self.assertFalse(r.result, r)
                self.assertFalse(os.path.lexists(snap))
                self.assertEqual([c for c in self.state.calls()[calls:]
                                  if c[0] in ("dbdctl", "lvremove") and c[1] != "setup-snapshot"],
                                 [remove])
                calls = len(self.state.calls())
                r = probe.call("provider_remove", device=arguments["device"])
                self.assertEqual(r.result, True)
                self.assertEqual([c[0] for c in self.state.calls()[calls:]
                                  if c[0] in ("dbdctl", "lvremove")], [])
                self.assert_nothing_left()
                # its removal fails too: the provider keeps claiming it, and its remove takes it
                self.state.configure(fail_after=tool)
                self.state.fail(" ".join(remove[:2]), 5)
                r = probe.call("provider_create", task_id="77", size=MIB, **arguments)
                self.assertFalse(r.result, r)
                self.assertTrue(os.path.lexists(snap))
                ending = (" could not be %s; it stays recorded for the removal"
                          % ("removed" if name == "lvm" else "destroyed"))
                self.assertTrue(any(level == "Error" and text.endswith(ending)
                                    for level, text in r.log), r.log)
                self.state.save("fail.json", {})
                r = probe.call("provider_remove", device=arguments["device"])
                self.assertTrue(r.result, r)
                self.assertFalse(os.path.lexists(snap))
                self.assert_nothing_left()
                probe.close()

    def test_two_runs_of_one_task_on_one_device(self):
        """Run A is held inside its tool while run B (same task, another temporary directory)
        makes its snapshot; then A's tool fails, and A's clean-up leaves B's snapshot."""
        rows = [("dattobd", DATTOBD, "dbdctl setup-snapshot", "/dev/datto0"),
                ("lvm", LVM, "lvcreate", "/dev/mapper/vg0-data--kv--snap--77")]
        for name, params, tool, snap in rows:
            with self.subTest(name):
                if name == "lvm":
                    device, mount_point = self.lvm_origin("data")
                else:
                    device, mount_point = self.origin(name)
                tmp_b = os.path.join(self.dir, "tmp-b-" + name)
                os.makedirs(tmp_b)
                a = self.probe(os.path.join(mount_point, "data"), params)
                b = self.probe(os.path.join(mount_point, "data"), params, tmp=tmp_b)
                self.state.configure(hang=tool)
                a.send("create", mount=True)
                self.state.wait_hanging(tool)
                r = b.call("create", mount=False)
                self.assertEqual((r.result, r.device), (True, snap), r)
                blockdev_bed.write_file(self.state.path("release"), "")
                r = a.answer()
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                # B's snapshot carries B's proof: A never claims it
                self.assertFalse(any("after the failed command with this run's" in text
                                     for _, text in r.log), r.log)
                calls = len(self.state.calls())
                r = a.call("remove")
                self.assertTrue(r.result, r)
                self.assertEqual([c[0] for c in self.state.calls()[calls:]
                                  if c[0] in ("dbdctl", "lvremove", "umount")], [])
                self.assertTrue(os.path.exists(snap))
                self.assertEqual(blockdev_bed.mount_points_of(snap), [])
                look = os.path.join(self.dir, "look-" + name)
                os.makedirs(look)
                blockdev_bed.run(["mount", "-o", "ro", snap, look])
                self.assertEqual(blockdev_bed.read_file(os.path.join(look, "data/file.txt")), "v1")
                blockdev_bed.run(["umount", look])
                self.assertEqual(os.listdir(self.tmp), [])
                self.assertTrue(b.call("remove").result)
                self.assertFalse(os.path.lexists(snap))
                self.assert_nothing_left()

    def test_snapshots_that_are_not_this_runs(self):
        by_hand = dict(os.environ, KVSNAP_STATE=self.state.dir)
        snap = "/dev/mapper/vg0-data--kv--snap--77"
        lv_origin, lv_mount_point = self.lvm_origin("data")
        with self.subTest("an LVM snapshot removed from outside"):
            probe = self.probe(os.path.join(lv_mount_point, "data"), LVM)
            self.assertTrue(probe.call("create", mount=False).result)
            blockdev_bed.run(["lvremove", "-y", snap], env=by_hand)
            calls = len(self.state.calls())
            r = probe.call("remove")
            self.assertEqual((r.result, r.log), (True, []))
            # lvs shows it gone, and nothing more is asked or run
            self.assertEqual([c[0] for c in self.state.calls()[calls:]], ["lvs"])
            self.assert_nothing_left()
        with self.subTest("an LVM volume of that name, someone else's"):
            blockdev_bed.run(["lvcreate", "--size=1M", "--snapshot", "--name", snap, lv_origin],
                             env=by_hand)
            probe = self.probe(os.path.join(lv_mount_point, "data"), LVM)
            r = probe.call("create", mount=True)
            self.assertFalse(r.result, r)
            calls = len(self.state.calls("lvremove"))
            r = probe.call("remove")
            self.assertEqual((r.result, r.log), (True, []))
            self.assertEqual(len(self.state.calls("lvremove")), calls)
            self.assertTrue(os.path.exists(snap))
            blockdev_bed.run(["lvremove", "-y", snap], env=by_hand)
            self.assert_nothing_left()
        with self.subTest("minor 0 destroyed from outside, then another task's minor 0"):
            device, mount_point = self.origin()
            first = self.probe(os.path.join(mount_point, "data"))
            self.assertEqual(first.call("create", mount=False).device, "/dev/datto0")
            blockdev_bed.run(["dbdctl", "destroy", "0"], env=by_hand)
            other = self.probe(os.path.join(mount_point, "data"), task="88")
            self.assertEqual(other.call("create", mount=False).device, "/dev/datto0")
            calls = len(self.state.calls("dbdctl"))
            r = first.call("remove")
            self.assertEqual((r.result, r.log), (True, []))
            self.assertEqual(len(self.state.calls("dbdctl")), calls)
            self.assertEqual([(d["minor"], runless(d["cow_file"])) for d in self.datto_devices()],
                             [(0, "/.korvessa_dattobd_88")])
            self.assertTrue(other.call("remove").result)
            self.assert_nothing_left()

    def test_a_mount_that_exits_0_without_mounting(self):
        # the snapshot is mounted elsewhere already, by someone else, and mount reports
        # success without mounting: the mount that shows there is not this run's
        device, mount_point = self.origin()
        probe = self.probe(os.path.join(mount_point, "data"))
        r = probe.call("create", mount=False)
        self.assertEqual((r.result, r.device), (True, "/dev/datto0"), r)
        other = os.path.join(self.dir, "other")
        os.makedirs(other)
        blockdev_bed.run(["mount", "-o", "ro", "/dev/datto0", other])
        self.state.fail("mount", 0)
        r = probe.call("mount", device="/dev/datto0", options="-o ro")
        self.assertFalse(r.result, r)
        self.assertIn(("Error", "%s: %s/77 does not show the snapshot /dev/datto0 after mount; "
                       "the snapshot is mounted at %s" % (SIG_MOUNT, self.tmp, other)), r.log)
        self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [other])
        blockdev_bed.run(["umount", other])
        self.state.save("fail.json", {})
        self.assertTrue(probe.call("remove").result)
        self.assert_nothing_left()

    # What the next run of a killed run's task says (docs/blockdev_snapshots.md quotes it).
    BY_HAND = ("when no run of this task works any more, unmount it wherever it is mounted "
               "(findmnt -n -o TARGET %s), remove each directory it was mounted at (rmdir), then "
               "remove it: %s")

    def by_hand_steps(self, snap, remove):
        """The steps of docs/blockdev_snapshots.md, exactly as it writes them and in its order."""
        by_hand = dict(os.environ, KVSNAP_STATE=self.state.dir)
        targets = blockdev_bed.run(["findmnt", "-n", "-o", "TARGET", snap],
                                   check=False).stdout.split()
        for target in targets:
            blockdev_bed.run(["umount", target])
        for target in targets:
            blockdev_bed.run(["rmdir", target])
        blockdev_bed.run(remove, env=by_hand)

    def test_a_killed_run_leaves_its_snapshot_and_the_next_run_says_what_to_do(self):
        snap_lvm = "/dev/mapper/vg0-data--kv--snap--77"
        for provider, mode in (("lvm", "single"), ("lvm", "multiple"),
                               ("dattobd", "single"), ("dattobd", "multiple")):
            with self.subTest(provider=provider, mode=mode):
                try:
                    if provider == "lvm":
                        device, mount_point = self.lvm_origin("data")
                        params, snap = LVM, snap_lvm
                        remove = ["/sbin/lvremove", "-y", snap]
                        advice = (SIG_LVM_CREATE + ": the logical volume %s exists already; it is "
                                  "not made or removed by this task. A run of this task that was "
                                  "killed leaves its snapshot so: " % snap
                                  + self.BY_HAND % (snap, " ".join(remove)))
                    else:
                        device, mount_point = self.origin()
                        params, snap = DATTOBD, "/dev/datto0"
                        remove = ["dbdctl", "destroy", "0"]
                        advice = ("SnapshotDattobd::check: the snapshot /dev/datto0 of %s exists "
                                  "already; it is not made or removed by this run. A run of a "
                                  "task that was killed leaves its snapshot so: " % device
                                  + self.BY_HAND.replace("this task", "that task")
                                  % (snap, " ".join(remove)))
                    killed = self.probe(os.path.join(mount_point, "data"), params)
                    self.assertTrue(TrueResults.create(self, mode, killed, mount_point).result)
                    killed.proc.send_signal(signal.SIGKILL)
                    killed.expected_status = -signal.SIGKILL
                    self.assertEqual(killed.proc.wait(timeout=120), -signal.SIGKILL)
                    self.assertEqual(blockdev_bed.mount_points_of(snap), [self.tmp + "/77"])
                    probe = self.probe(os.path.join(mount_point, "data"), params)
                    r = TrueResults.create(self, mode, probe, mount_point)
                    self.assertFalse(r.result)
                    self.assertIn(("Error", advice), r.log)
                    self.by_hand_steps(snap, remove)
                    # then the task runs again, and leaves nothing
                    probe = self.probe(os.path.join(mount_point, "data"), params)
                    r = TrueResults.create(self, mode, probe, mount_point)
                    self.assertTrue(r.result, r)
                    self.assertTrue(probe.call("remove_all").result)
                    self.assertEqual(os.listdir(self.tmp), [])
                    self.assert_nothing_left()
                finally:
                    blockdev_bed.teardown(self.dir)
                    blockdev_bed.clear_device_names()
                    self.setUp()


class Texts(SnapshotCase):
    """What the Errors and Warnings say is what happened."""

    def test_the_loser_of_a_race_for_a_device_leaves_the_winners_snapshot_alone(self):
        device, mount_point = self.origin()
        loser = self.probe(os.path.join(mount_point, "data"))
        winner = self.probe(os.path.join(mount_point, "data"), task="88", tmp=self.tmp + "-88")
        os.makedirs(self.tmp + "-88")
        self.state.configure(hang="dbdctl setup-snapshot")
        loser.send("create", mount=True)
        self.state.wait_hanging("dbdctl")
        self.assertTrue(winner.call("create", mount=True).result)
        blockdev_bed.write_file(self.state.path("release"), "")
        r = loser.answer()
        self.assertFalse(r.result, r)
        errors = [text for level, text in r.log if level == "Error"]
        self.assertFalse(any("destroy" in text for text in errors), errors)
        self.assertIn(SIG_DATTO_CREATE + ": the snapshot /dev/datto0 of %s shows after the failed "
                      "command; it is another run's (its copy-on-write file is "
                      "/.korvessa_dattobd_88), and it is left alone" % device, runless(errors))
        self.assertTrue(loser.call("remove").result)
        self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [self.tmp + "-88/88"])
        self.assertTrue(winner.call("remove").result)
        self.assert_nothing_left()

    def test_a_temporary_directory_shared_with_a_slave(self):
        """The mount's copy in the slave is no stray of this run's: it goes with the mount."""
        slave = os.path.join(self.dir, "slave")
        blockdev_bed.shared_peer(self.tmp, slave)
        blockdev_bed.run(["mount", "--make-slave", slave])
        for mode in ("single", "multiple"):
            with self.subTest(mode):
                device, mount_point = self.origin("slave-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                r = TrueResults.create(self, mode, probe, mount_point)
                self.assertTrue(r.result, r)
                self.assertEqual([e for e in r.log if e[0] != "Info"], [])
                self.assertTrue(probe.call("remove_all").result)
                self.assertEqual(blockdev_bed.mount_points_of(device), [mount_point])
                self.assertEqual(os.listdir(slave), [])
                self.assert_nothing_left()


class RecordedMounts(SnapshotCase):
    """This run's mount is the one its record names, wherever it stands now: an unmount that
    reports true has taken it, one that cannot reach it fails, and no other mount of the
    snapshot is ever taken for it."""

    def create(self, mode, probe, mount_point, mount_dir=""):
        return TrueResults.create(self, mode, probe, mount_point, mount_dir)

    def umount(self, mode, probe, mount_dir):
        if mode == "single":
            return probe.call("umount")
        return probe.call("umount_multiple", mount_dir=mount_dir)

    def test_an_unmount_that_reports_true_has_unmounted(self):
        """The temporary directory is given through a link; then the mount's surroundings
        change. Afterwards the removal goes through, whatever the change was."""
        link = elsewhere = None  # of the row's own test directory

        def tmpfs_over(case):
            case.tmpfs("kvsnap-over", case.tmp)
            return lambda: blockdev_bed.run(["umount", case.tmp])

        def parent_renamed(case):
            os.rename(case.tmp, case.tmp + "-renamed")
            return lambda: os.rename(case.tmp + "-renamed", case.tmp)

        def mount_moved(case):
            moved = os.path.join(case.dir, "moved")
            os.makedirs(moved)
            blockdev_bed.run(["mount", "--move", case.tmp + "/77", moved])
            return lambda: None

        def link_pointed_elsewhere(case):
            os.unlink(link)
            os.symlink(elsewhere, link)
            return lambda: (os.unlink(link), os.symlink(case.tmp, link))

        def tmpfs_over_with_a_link_to_someone_elses_mount(case):
            # the path of the mount directory leads through the link to another mount: umount
            # would follow it
            case.tmpfs("kvsnap-over", case.tmp)
            foreign = Bystander.tmpfs(case, "foreign")
            foreign_target = os.path.join(case.dir, "foreign")
            os.makedirs(foreign_target)
            blockdev_bed.run(["mount", "--move", foreign.mount, foreign_target])
            foreign.mount = foreign_target
            os.symlink(foreign_target, case.tmp + "/77")

            def undo():
                foreign.check(case)
                blockdev_bed.run(["umount", case.tmp])
                blockdev_bed.run(["umount", foreign_target])
            return undo

        rows = [("a tmpfs laid over the temporary directory", tmpfs_over, False),
                ("a tmpfs laid over the temporary directory, a link at the mount directory's "
                 "name to someone else's mount", tmpfs_over_with_a_link_to_someone_elses_mount,
                 False),
                ("the mount directory's parent renamed", parent_renamed, True),
                ("the mount moved", mount_moved, True),
                ("the mount directory a link pointed elsewhere", link_pointed_elsewhere, True)]
        for name, change, unmounts in rows:
            for mode in ("single", "multiple"):
                with self.subTest(name, mode=mode):
                    try:
                        link = os.path.join(self.dir, "tmp-link")
                        elsewhere = os.path.join(self.dir, "elsewhere")
                        os.makedirs(os.path.join(elsewhere, "77"))
                        os.symlink(self.tmp, link)
                        device, mount_point = self.origin()
                        probe = self.probe(os.path.join(mount_point, "data"), tmp=link)
                        r = self.create(mode, probe, mount_point, link + "/77")
                        self.assertTrue(r.result, r)
                        undo = change(self)
                        r = self.umount(mode, probe, link + "/77")
                        self.assertEqual(r.result, unmounts, r)
                        if unmounts:
                            self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [])
                        else:
                            self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"),
                                             [self.tmp + "/77"])
                            self.assertTrue(any(level == "Error" and self.tmp + "/77" in text
                                                for level, text in r.log), r.log)
                        undo()
                        r = probe.call("remove_all")
                        self.assertTrue(r.result, r)
                        self.assertEqual(os.listdir(self.tmp), [])
                        self.assertEqual(os.listdir(elsewhere), ["77"])
                        self.assert_nothing_left()
                    finally:
                        blockdev_bed.teardown(self.dir)
                        blockdev_bed.clear_device_names()
                        self.setUp()

    def test_a_reused_mount_id_names_someone_elses_mount(self):
        """The snapshot's mount is unmounted from outside while the run lives, and another file
        system gets its mount id: the run never unmounts that one, and its unmount has nothing
        left to do."""
        rows = [("single", "elsewhere", "remove"), ("multiple", "elsewhere", "remove_all"),
                ("single", "at the mount directory", "umount"),
                ("multiple", "at the mount directory", "umount_multiple")]
        for mode, where, op in rows:
            with self.subTest(mode=mode, where=where):
                device, mount_point = self.origin("reused-" + uuid.uuid4().hex[:8])
                probe = self.probe(os.path.join(mount_point, "data"))
                self.assertTrue(self.create(mode, probe, mount_point).result)
                mount_dir = self.tmp + "/77"
                target = mount_dir if where.startswith("at") else os.path.join(self.dir, "other")
                other = tmpfs_with_id(self, mount_dir, target)
                calls = len(self.state.calls("umount"))
                r = probe.call(op, mount_dir=mount_dir)
                self.assertTrue(r.result, r)
                self.assertFalse(any(text.startswith("Unmount successful") for _, text in r.log),
                                 r.log)
                self.assertEqual(self.state.calls("umount")[calls:], [])
                other.check(self)
                self.assertTrue(probe.call("remove_all").result)
                other.check(self)
                blockdev_bed.run(["umount", target])
                if target == mount_dir:
                    os.rmdir(mount_dir)
                self.assertEqual(os.listdir(self.tmp), [])
                self.assert_nothing_left()
                probe.close()

    def test_the_snapshots_mount_moved_on_top_of_another_is_unmounted(self):
        """The mount table lists the older mount first, wherever it stacks: the path tells which
        mount is on top."""
        for mode, remove in (("single", "remove"), ("multiple", "remove_all")):
            with self.subTest(mode):
                device, mount_point = self.origin("moved-on-top-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.assertTrue(self.create(mode, probe, mount_point).result)
                beneath = Bystander.tmpfs(self, "beneath")
                place = os.path.join(self.dir, "beneath-" + mode)
                os.makedirs(place)
                blockdev_bed.run(["mount", "--move", beneath.mount, place])
                os.rmdir(beneath.mount)
                beneath.mount = place
                blockdev_bed.run(["mount", "--move", self.tmp + "/77", place])
                self.assertEqual(blockdev_bed.read_file(place + "/data/file.txt"), "v1")
                r = probe.call(remove)
                self.assertTrue(r.result, r)
                self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0")
                                 if os.path.exists("/dev/datto0") else [], [])
                beneath.check(self)
                blockdev_bed.run(["umount", place])
                self.assertEqual(os.listdir(self.tmp), [])
                self.assert_nothing_left()

    def test_an_older_mount_moved_onto_this_runs_mount_while_it_runs(self):
        """The mount table lists the older mount first although it is on top: the create fails,
        and nothing is unmounted until that mount is gone."""
        for mode, signature in (("single", SIG_MOUNT), ("multiple", SIG_MOUNT_MULTIPLE)):
            with self.subTest(mode):
                device, mount_point = self.origin("moved-onto-" + mode)
                top = Bystander.tmpfs(self, "top")
                place = os.path.join(self.dir, "top-" + mode)
                os.makedirs(place)
                blockdev_bed.run(["mount", "--move", top.mount, place])
                os.rmdir(top.mount)
                probe = self.probe(os.path.join(mount_point, "data"))
                self.state.configure(hang_after="mount")
                Shutdowns.make(self, mode, probe, (device, mount_point), "")
                self.state.wait_hanging("mount")
                blockdev_bed.run(["mount", "--move", place, self.tmp + "/77"])
                top.mount = self.tmp + "/77"
                blockdev_bed.write_file(self.state.path("release"), "")
                r = probe.answer()
                self.assertEqual((r.result, r.defect_flag), (False, True), r)
                self.assertIn(("Error", "%s: %s/77 does not show the snapshot /dev/datto0 after "
                               "mount; the snapshot is mounted at %s/77"
                               % (signature, self.tmp, self.tmp)), r.log)
                top.check(self)
                r = probe.call("remove_all")
                self.assertFalse(r.result, r)
                top.check(self)
                blockdev_bed.run(["umount", top.mount])
                self.assertTrue(probe.call("remove_all").result)
                self.assertEqual(os.listdir(self.tmp), [])
                self.assert_nothing_left()
                probe.close()

    def test_multiple_mode_works_again_without_birth_times(self):
        """The directories made for a mount are removed again on a file system that keeps no
        birth time, and the next snapshot there can be made."""
        no_birth_time = os.path.join(self.dir, "no-birth-time")
        image = os.path.join(self.dir, "no-birth-time.img")
        blockdev_bed.make_ext4(image, 32, inode_size=128)
        os.makedirs(no_birth_time)
        blockdev_bed.run(["mount", blockdev_bed.attach_loop(image), no_birth_time])
        tmp = os.path.join(no_birth_time, "tmp")
        os.makedirs(tmp)
        device, mount_point = self.origin()
        for mode in ("single", "multiple"):
            probe = self.probe(os.path.join(mount_point, "data"), tmp=tmp)
            for run in ("first", "second"):
                with self.subTest(mode=mode, run=run):
                    r = self.create(mode, probe, mount_point, tmp + "/a/77")
                    self.assertTrue(r.result, r)
                    r = probe.call("remove_all")
                    self.assertEqual((r.result, [e for e in r.log if e[0] != "Info"]), (True, []))
                    self.assertEqual(os.listdir(tmp), [])
                    self.assert_nothing_left()

    def test_a_mount_of_the_snapshot_elsewhere_is_not_this_runs(self):
        """Someone mounts the snapshot elsewhere while this run's mount runs; a shutdown then
        unmounts this run's mount only."""
        for mode in ("single", "multiple"):
            with self.subTest(mode):
                try:
                    device, mount_point = self.origin()
                    probe = self.probe(os.path.join(mount_point, "data"))
                    probe.expected_status = 17
                    probe.call("install_signals")
                    self.state.configure(hang_after="mount")
                    Shutdowns.make(self, mode, probe, (device, mount_point), "")
                    Shutdowns.stop(self, probe, lambda: os.path.exists(self.state.path("hanging"))
                                   and self.someone_mounts("/dev/datto0"))
                    other = os.path.join(self.dir, "other")
                    self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [other])
                    self.assertEqual(blockdev_bed.read_file(other + "/data/file.txt"), "v1")
                    self.assertEqual(os.listdir(self.tmp), [])
                    blockdev_bed.run(["umount", other])
                    blockdev_bed.run(["dbdctl", "destroy", "0"],
                                     env=dict(os.environ, KVSNAP_STATE=self.state.dir))
                    self.assert_nothing_left()
                finally:
                    blockdev_bed.teardown(self.dir)
                    blockdev_bed.clear_device_names()
                    self.setUp()

    def test_a_snapshot_unmounted_by_this_run_is_mounted_again(self):
        for mode in ("single", "multiple"):
            with self.subTest(mode):
                device, mount_point = self.origin("again-" + mode)
                probe = self.probe(os.path.join(mount_point, "data"))
                r = self.create(mode, probe, mount_point)
                self.assertTrue(r.result, r)
                self.assertTrue(self.umount(mode, probe, r.mount_dir).result)
                self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [])
                r = probe.call("mount" if mode == "single" else "mount_multiple",
                               device="/dev/datto0", options="-o ro", mount_dir="")
                self.assertTrue(r.result, r)
                self.assertEqual(blockdev_bed.mount_points_of("/dev/datto0"), [self.tmp + "/77"])
                self.assertTrue(probe.call("remove_all").result)
                self.assert_nothing_left()

    def someone_mounts(self, snap):
        other = os.path.join(self.dir, "other")
        os.makedirs(other)
        blockdev_bed.run(["mount", "-o", "ro", snap, other])
        return True

    def test_a_run_stopped_in_its_create_leaves_another_runs_snapshot_of_its_task(self):
        """Run A is held inside its tool while run B (same task, another temporary directory)
        makes its snapshot; then A is stopped, and its clean-up leaves B's snapshot."""
        rows = [("dattobd", DATTOBD, "dbdctl setup-snapshot", "/dev/datto0"),
                ("lvm", LVM, "lvcreate", "/dev/mapper/vg0-data--kv--snap--77")]
        for name, params, tool, snap in rows:
            with self.subTest(name):
                try:
                    if name == "lvm":
                        device, mount_point = self.lvm_origin("data")
                    else:
                        device, mount_point = self.origin(name)
                    tmp_b = os.path.join(self.dir, "tmp-b")
                    os.makedirs(tmp_b)
                    a = self.probe(os.path.join(mount_point, "data"), params)
                    a.expected_status = 17
                    a.call("install_signals")
                    b = self.probe(os.path.join(mount_point, "data"), params, tmp=tmp_b)
                    self.state.configure(hang=tool)
                    a.send("create", mount=True)
                    self.state.wait_hanging(tool)
                    r = b.call("create", mount=True)
                    self.assertEqual((r.result, r.device), (True, snap), r)
                    calls = len(self.state.calls())
                    a.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(a.proc.wait(timeout=120), 17)
                    a.close()  # its tool, still held, ends too
                    self.assertEqual([c for c in self.state.calls()[calls:]
                                      if c[0] in ("dbdctl", "lvremove", "umount")], [])
                    self.assertEqual(blockdev_bed.mount_points_of(snap), [tmp_b + "/77"])
                    self.assertEqual(blockdev_bed.read_file(tmp_b + "/77/data/file.txt"), "v1")
                    self.assertTrue(b.call("remove").result)
                    self.assertFalse(os.path.lexists(snap))
                    self.assertEqual(os.listdir(self.tmp), [])
                    self.assert_nothing_left()
                finally:
                    blockdev_bed.teardown(self.dir)
                    blockdev_bed.clear_device_names()
                    self.setUp()


if __name__ == "__main__":
    main()
