"""Test bed for the framework's block-device snapshots: real loop devices over files with real
ext4 file systems, really mounted, inside the suite's private mount namespace.

The suite re-executes itself under `unshare -m --propagation private` (enter_namespace), so
every mount it and its children make stays in its namespace. In there /dev is a tmpfs holding
copies of the host's device nodes (private_dev), so that the stand-ins can create the nodes
/dev/datto<N> and /dev/mapper/<name> without touching the host. Loop devices belong to the
whole machine: every image file lives in the test's own directory, and teardown() detaches
every loop device whose backing file lies there, also when the test failed.

The stand-ins for lvcreate, lvremove, lvs, lsmod, dbdctl, lsblk, mount and umount
(blockdev_standins.py) keep their state in the directory named by the environment variable
KVSNAP_STATE.
"""

import errno
import fcntl
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

NAMESPACE_MARK = "KVSNAP_PRIVATE_NAMESPACE"
LOOP_CTL_GET_FREE = 0x4C82
LOOP_MAJOR = 7


def enter_namespace():
    """Re-executes this program in a private mount namespace unless it runs in one already."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    env = dict(os.environ)
    env[NAMESPACE_MARK] = "1"
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable]
               + sys.argv, env)


def run(args, check=True, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check and proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), proc.returncode,
                                                       proc.stdout, proc.stderr))
    return proc


def private_dev(work_dir):
    """Lays a tmpfs over /dev holding the host's device nodes and symbolic links (not its
    sub-directories), so that nodes can be added here without touching the host."""
    fresh = os.path.join(work_dir, "dev")
    os.makedirs(fresh)
    run(["mount", "-t", "tmpfs", "-o", "mode=755,size=4m", "kvsnapdev", fresh])
    for name in os.listdir("/dev"):
        source = os.path.join("/dev", name)
        target = os.path.join(fresh, name)
        info = os.lstat(source)
        if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
            os.mknod(target, info.st_mode, info.st_rdev)
            os.chown(target, info.st_uid, info.st_gid)
        elif stat.S_ISLNK(info.st_mode):
            os.symlink(os.readlink(source), target)
    os.makedirs(os.path.join(fresh, "mapper"))
    run(["mount", "--move", fresh, "/dev"])


def overlay(standin_dir, target):
    """Lays standin_dir over target: its programs hide those of the same name."""
    run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s:%s" % (standin_dir, target),
         target])


def sysfs_dev(name):
    """(major, minor) of a block device of /sys/block, waiting a little for it to appear."""
    path = "/sys/block/%s/dev" % name
    deadline = time.time() + 20
    while True:
        try:
            with open(path) as f:
                major, minor = f.read().strip().split(":")
            return int(major), int(minor)
        except FileNotFoundError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def ensure_loop_node(index):
    """/dev/loop<index> in the private /dev, made when the kernel added the device later."""
    path = "/dev/loop%d" % index
    if not os.path.exists(path):
        major, minor = sysfs_dev("loop%d" % index)
        try:
            os.mknod(path, 0o660 | stat.S_IFBLK, os.makedev(major, minor))
        except FileExistsError:
            pass
    return path


def attach_loop(image, read_only=False):
    """Attaches a free loop device to image; returns its path. Another process may take the
    free device first: then the next one is tried."""
    for _ in range(100):
        fd = os.open("/dev/loop-control", os.O_RDWR)
        try:
            index = fcntl.ioctl(fd, LOOP_CTL_GET_FREE)
        finally:
            os.close(fd)
        device = ensure_loop_node(index)
        args = ["losetup"] + (["-r"] if read_only else []) + [device, image]
        if run(args, check=False).returncode == 0:
            return device
        time.sleep(0.05)
    raise RuntimeError("no free loop device for " + image)


def backing_file(device):
    """The backing file of a loop device (given by any node of it), or None."""
    rdev = os.stat(device).st_rdev
    path = "/sys/dev/block/%d:%d/loop/backing_file" % (os.major(rdev), os.minor(rdev))
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def loops_backed_under(directory):
    """Loop devices (as /dev/loopN) whose backing file lies in directory."""
    found = []
    prefix = os.path.realpath(directory) + "/"
    for name in os.listdir("/sys/block"):
        if not name.startswith("loop"):
            continue
        try:
            with open("/sys/block/%s/loop/backing_file" % name) as f:
                back = f.read().strip()
        except (FileNotFoundError, NotADirectoryError):
            continue
        if back.startswith(prefix):
            found.append("/dev/" + name)
    return found


def detach_loop(device):
    ensure_loop_node(int(os.path.basename(device)[len("loop"):]))
    return run(["losetup", "-d", device], check=False).returncode == 0


def unescape_mounts(field):
    out, i = "", 0
    while i < len(field):
        if field[i] == "\\" and i + 3 < len(field) and field[i + 1:i + 4].isdigit():
            out += chr(int(field[i + 1:i + 4], 8))
            i += 4
        else:
            out += field[i]
            i += 1
    return out


def mounts():
    """(source, mount point) of every mount of this namespace, in mount order."""
    with open("/proc/self/mounts") as f:
        return [(unescape_mounts(line.split(" ")[0]), unescape_mounts(line.split(" ")[1]))
                for line in f if line.strip()]


def same_device(path_a, path_b):
    try:
        a, b = os.stat(path_a), os.stat(path_b)
    except OSError:
        return False
    return stat.S_ISBLK(a.st_mode) and stat.S_ISBLK(b.st_mode) and a.st_rdev == b.st_rdev


def device_in_use(device):
    """Whether the block device is open: held by a mount (also one detached lazily but still
    busy) or an exclusive opener, which an exclusive open reports as EBUSY, or open in any
    process but this one."""
    try:
        fd = os.open(device, os.O_RDONLY | os.O_EXCL)
    except OSError as e:
        if e.errno == errno.EBUSY:
            return True
        raise
    os.close(fd)
    rdev = os.stat(device).st_rdev
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd_name in fds:
            try:
                info = os.stat("/proc/%s/fd/%s" % (pid, fd_name))
            except OSError:
                continue
            if stat.S_ISBLK(info.st_mode) and info.st_rdev == rdev:
                return True
    return False


def mount_points_of(device):
    """Where the block device is mounted in this namespace (through any of its nodes)."""
    return [target for source, target in mounts()
            if source.startswith("/dev/") and same_device(source, device)]


def teardown(directory):
    """Unmounts everything beneath directory, detaches the loop devices backed by files in it
    and removes it; never follows a mount out of it."""
    prefix = os.path.realpath(directory) + "/"
    for _, target in reversed(mounts()):
        if target.startswith(prefix):
            run(["umount", "-l", target], check=False)
    for device in loops_backed_under(directory):
        for target in mount_points_of(device):
            run(["umount", "-l", target], check=False)
        detach_loop(device)
    if any(target.startswith(prefix) for _, target in mounts()):
        raise RuntimeError("still mounted beneath " + directory)
    shutil.rmtree(directory, ignore_errors=True)


def clear_device_names():
    """Removes the nodes and links that the stand-ins add to the private /dev: /dev/datto<N>
    and everything in /dev/mapper."""
    for name in os.listdir("/dev"):
        if name.startswith("datto"):
            os.unlink(os.path.join("/dev", name))
    for name in os.listdir("/dev/mapper"):
        os.unlink(os.path.join("/dev/mapper", name))


def make_ext4(image, size_mb, inode_size=None):
    """A file of size_mb MiB holding an empty ext4 file system; inode_size 128 makes one that
    keeps no birth time."""
    with open(image, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    run(["mkfs.ext4", "-q", "-F"] + (["-I", str(inode_size)] if inode_size else []) + [image])


def shared_peer(directory, peer):
    """Makes directory a shared mount with peer as its peer (a bind mount of it), as a bind
    mount of a shared file system makes one on a systemd host: whatever is mounted beneath the
    one shows beneath the other, and an unmount of either copy takes both."""
    os.makedirs(peer, exist_ok=True)
    run(["mount", "--bind", directory, directory])
    run(["mount", "--make-shared", directory])
    run(["mount", "--bind", directory, peer])


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())


def read_file(path):
    with open(path) as f:
        return f.read()


# The stand-ins' state, shared with blockdev_standins.py.

class State:
    """The directory of the stand-ins' state: calls.jsonl (every call's argv), fail.json
    (program or "dbdctl <command>" -> exit status), config.json, lvm.json, datto-info (the
    dattobd status file) and dattobd.json (what backs each dattobd minor)."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(os.path.join(directory, "copies"), exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def load(self, name, default):
        try:
            with open(self.path(name)) as f:
                return json.load(f)
        except FileNotFoundError:
            return default

    def save(self, name, value):
        temporary = self.path(name + ".new")
        with open(temporary, "w") as f:
            json.dump(value, f, indent=1)
        os.replace(temporary, self.path(name))

    def calls(self, program=None):
        try:
            with open(self.path("calls.jsonl")) as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [c for c in calls if program is None or c[0] == program]

    def fail(self, key, status):
        failures = self.load("fail.json", {})
        failures[key] = status
        self.save("fail.json", failures)

    def configure(self, **settings):
        config = self.load("config.json", {})
        config.update(settings)
        self.save("config.json", config)

    def wait_hanging(self, what, seconds=120):
        """Waits until a stand-in told to hang (configure(hang=...)) is held; raises
        AssertionError naming `what` when none is within `seconds`."""
        deadline = time.time() + seconds
        while not os.path.exists(self.path("hanging")):
            if time.time() > deadline:
                raise AssertionError(what + " never ran")
            time.sleep(0.05)
