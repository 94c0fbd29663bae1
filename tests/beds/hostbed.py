#!/usr/bin/env python3
"""A real host stack for tests: libvirtd and QEMU (TCG), a tiny guest with the real
QEMU guest agent, and a one-node Ceph.

Command line (one stack per state directory; see README.md):
    hostbed.py up   --dir D [--no-ceph]   start everything, write D/state.json
    hostbed.py down --dir D                stop what `up` started, by pid
    hostbed.py status --dir D

Library (python3 stdlib only):
    bed = hostbed.attach(D)                # the running stack, or HostbedError
    dom = bed.start_domain("kvtb-x", [FileDisk("vda", path), ...])
    dom.wait_agent(); dom.write_disk("/dev/vdb", 0, b"data"); dom.stop()
"""

import argparse
import base64
import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
import xml.etree.ElementTree as ElementTree

VIRSH = "/usr/bin/virsh"
QEMU_IMG = "/usr/bin/qemu-img"
STATE_FILE = "state.json"
AGENT_CHANNEL = "org.qemu.guest_agent.0"
STANDARD_DOMAIN = "kvtb-std"
DEFAULT_SCRIPT = "/opt/korvessa/scripts/isp_vmmanager.sh"
STEERED_SCRIPT = "/opt/korvessa/scripts/steered.sh"
CEPH_POOL = "vmpool"
CEPH_IMAGE = "31_ceph"
CEPH_USER = "vmuser"
CEPH_HOST = "127.0.0.1"
CEPH_PORT = 6789
GUEST_MODULES = ["virtio_pci", "virtio_console", "virtio_blk", "crc32c_generic", "ext4"]
# Binaries the stack cannot do without, with the Debian package that brings each.
REQUIRED_TOOLS = {
    "/usr/sbin/libvirtd": "libvirt-daemon-system",
    "/usr/sbin/virtlogd": "libvirt-daemon-system",
    VIRSH: "libvirt-clients",
    QEMU_IMG: "qemu-utils",
    "/usr/bin/qemu-system-x86_64": "qemu-system-x86",
    "/usr/bin/cpio": "cpio",
    "/usr/sbin/depmod": "kmod",
    "/usr/sbin/mkfs.ext4": "e2fsprogs",
    "/usr/sbin/debugfs": "e2fsprogs",
}
CEPH_TOOLS = {
    "/usr/bin/ceph-mon": "ceph-mon",
    "/usr/bin/ceph-osd": "ceph-osd",
    "/usr/bin/rbd": "ceph-common",
    "/usr/lib/x86_64-linux-gnu/qemu/block-rbd.so": "qemu-block-extra",
}


# A module run on the stack that outlives its time limit gets SIGTERM, and SIGKILL only this
# many seconds later: its own clean-up (commits of every overlay back into the disk's own file,
# the end of its tools) must have the time to run, also where it waits out its own bounds on a
# loaded machine; a SIGKILL at once would leave the machine on its overlays.
MODULE_GRACE = 120
# A commit's job that has been ready this long while the virsh that started it has not returned
# is taken for a virsh that waits for an event it will never get: virsh pivots within a moment
# of hearing that the job is ready, and the margin is wide for a loaded machine.
READY_BOUND = 30
# The longest wait for one commit of a test (the disks of the tests are small: seconds).
COMMIT_LIMIT = 300

# name -> {"xml": definition, "disks": {target: (kind, own source)}} of the domains defined by
# this process (a suite's own): the frame checks and puts right these, never another suite's.
_DEFINED = {}


class HostbedError(RuntimeError):
    pass


def log(text):
    print(f"hostbed: {text}", file=sys.stderr, flush=True)


def run(argv, check=True, timeout=120, env=None, input=None):
    """Runs argv (a list: never through a shell); returns CompletedProcess with text output."""
    p = subprocess.run(argv, capture_output=True, text=input is None or isinstance(input, str),
                       timeout=timeout, env=env, input=input)
    if check and p.returncode != 0:
        raise HostbedError(f"{' '.join(argv)}: rc {p.returncode}: {p.stdout}{p.stderr}")
    return p


def virsh(*args, check=True, timeout=60):
    return run([VIRSH, *args], check=check, timeout=timeout, env=dict(os.environ, LANG="C"))


def wait_for(what, probe, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if probe():
            return
        time.sleep(step)
    raise HostbedError(f"timed out after {timeout} s waiting for {what}")


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def stop_pid(pid, name, grace=10, killed_because=None):
    """SIGTERM, then SIGKILL after `grace` seconds; only the given pid is touched.
    killed_because: why the SIGKILL is the usual end of this daemon (logged so), not a fault."""
    if not pid or not pid_alive(pid):
        return
    t = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    end = time.monotonic() + grace
    while time.monotonic() < end and pid_alive(pid):
        time.sleep(0.1)
    if pid_alive(pid):
        if killed_because:
            log(f"{name} ({pid}) given {grace} s after SIGTERM, then SIGKILL as usual: "
                f"{killed_because}")
        else:
            log(f"{name} ({pid}) ignored SIGTERM, killing")
        os.kill(pid, signal.SIGKILL)
    log(f"stopped {name} ({pid}) in {time.monotonic() - t:.2f} s")


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


class Timer:
    """Collects named durations of the set-up steps (printed and kept in state.json)."""

    def __init__(self):
        self.steps = {}

    def step(self, name, start):
        took = round(time.monotonic() - start, 2)
        self.steps[name] = took
        log(f"T {name} {took:.2f} s")


# ---------------------------------------------------------------------------------------------
# Disks


class FileDisk:
    """A disk held in a file (or a block device with kind='block')."""

    def __init__(self, target, path, fmt="qcow2", device="disk", kind="file", bus=None,
                 readonly=False, shareable=False):
        self.target, self.path, self.fmt, self.device, self.kind = target, path, fmt, device, kind
        self.bus = bus or ("virtio" if target.startswith("vd") else "ide")
        self.readonly = readonly or device == "cdrom"
        self.shareable = shareable

    def xml(self, bed):
        attr = "dev" if self.kind == "block" else "file"
        source = f"<source {attr}='{xml_escape(self.path)}'/>" if self.path else ""
        return (f"<disk type='{self.kind}' device='{self.device}'>"
                f"<driver name='qemu' type='{self.fmt}'/>{source}"
                f"<target dev='{self.target}' bus='{self.bus}'/>"
                + ("<readonly/>" if self.readonly else "")
                + ("<shareable/>" if self.shareable else "") + "</disk>")


class CdromDisk(FileDisk):
    """A cdrom drive with no medium: virsh lists its source as "-"."""

    def __init__(self, target="hdc"):
        super().__init__(target, None, fmt="raw", device="cdrom", bus="ide")


class RbdDisk:
    """A Ceph RADOS block device, reached with the stack's cephx user and libvirt secret."""

    def __init__(self, target, image=f"{CEPH_POOL}/{CEPH_IMAGE}"):
        self.target, self.image = target, image

    def xml(self, bed):
        ceph = bed.ceph()
        return (f"<disk type='network' device='disk'><driver name='qemu' type='raw'/>"
                f"<auth username='{ceph['user']}'>"
                f"<secret type='ceph' uuid='{ceph['secret_uuid']}'/></auth>"
                f"<source protocol='rbd' name='{xml_escape(self.image)}'>"
                f"<host name='{ceph['host']}' port='{ceph['port']}'/></source>"
                f"<target dev='{self.target}' bus='virtio'/></disk>")


def peak_memory_kib(pid):
    """The peak resident memory (VmHWM) of a running process in KiB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def script_arguments(description):
    """The command line of a script that runs the module on the stack: the binary, the build
    folder and the folder to bring the stack up in; the script adds its own options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--bed-dir", required=True)
    return parser


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("'", "&apos;").replace('"', "&quot;"))


def make_qcow2(path, size="32M", backing=None, backing_fmt=None):
    argv = [QEMU_IMG, "create", "-q", "-f", "qcow2"]
    if backing:
        argv += ["-b", backing, "-F", backing_fmt or "raw"]
    argv += [path] + ([] if backing else [size])
    run(argv)
    return path


def make_raw(path, size_mb=32, ext4=False):
    with open(path, "wb") as f:
        f.truncate(size_mb << 20)
    if ext4:
        # initialised in full: the guest's kernel then has no inode tables or journal to zero
        # in the background, and a guest left alone writes nothing
        run(["/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
             path])
    return path


def qcow2_header_naming(backing, size="1M"):
    """The bytes of a small qcow2 image whose backing file is `backing` (raw): what a guest may
    write at the start of its own raw disk to pass it off as an overlay of a host file."""
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "header.qcow2")
        run([QEMU_IMG, "create", "-q", "-f", "qcow2", "-o", "cluster_size=4096", "-u", "-b",
             backing, "-F", "raw", image, size])
        with open(image, "rb") as f:
            return f.read()


def make_chain(folder, stem, size_mb=64, ext4=True):
    """<stem>.base.raw (ext4 when asked) under <stem>.qcow2: the overlay's path is returned."""
    base = make_raw(os.path.join(folder, stem + ".base.raw"), size_mb, ext4)
    return make_qcow2(os.path.join(folder, stem + ".qcow2"), backing=base, backing_fmt="raw")


def disk_folder(path):
    """A folder for disk images, readable by QEMU, which runs as libvirt-qemu."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    return path


def read_image(source, offset=0, length=None, fmt=None, bed=None):
    """The bytes of a disk image as the guest sees them (qcow2 chains flattened); `source` is a
    file path or, with bed, 'rbd:<pool>/<image>'. Works while a domain uses the image."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "flat.raw")
        argv = [QEMU_IMG, "convert", "-U", "-O", "raw"]
        if source.startswith("rbd:"):
            c = bed.ceph()
            source = f"{source}:id={c['user']}:key={c['key']}:mon_host={c['host']}"
            argv = [QEMU_IMG, "convert", "-f", "raw", "-O", "raw"]
        elif fmt:
            argv += ["-f", fmt]
        run(argv + [source, out], timeout=300, env=dict(os.environ, CEPH_ARGS="--client_mount_timeout=5"))
        with open(out, "rb") as f:
            f.seek(offset)
            return f.read(length) if length is not None else f.read()


def read_ext4_file(image, path):
    """A file's content from an ext4 file system held in a (flattened) image, or None."""
    with tempfile.TemporaryDirectory() as tmp:
        flat = os.path.join(tmp, "fs.raw")
        run([QEMU_IMG, "convert", "-U", "-O", "raw", image, flat], timeout=300)
        p = run(["/usr/sbin/debugfs", "-R", f"cat {path}", flat], check=False)
        if p.returncode != 0 or "File not found" in p.stderr:
            return None
        return p.stdout


# ---------------------------------------------------------------------------------------------
# Domains


class Domain:
    """A libvirt domain of type 'qemu' booting the tiny guest."""

    def __init__(self, bed, name):
        self.bed, self.name = bed, name

    def agent(self, command, arguments=None, timeout=30, check=True):
        """One guest-agent command; the parsed "return" member (or None with check=False)."""
        msg = {"execute": command}
        if arguments is not None:
            msg["arguments"] = arguments
        p = virsh("qemu-agent-command", self.name, json.dumps(msg), "--timeout", str(timeout),
                  check=check, timeout=timeout + 10)
        if p.returncode != 0:
            return None
        return json.loads(p.stdout)["return"]

    def wait_agent(self, timeout=120):
        start = time.monotonic()
        wait_for(f"the guest agent of {self.name}",
                 lambda: self.agent("guest-ping", timeout=2, check=False) is not None, timeout, 0.3)
        return round(time.monotonic() - start, 2)

    def exec(self, argv, timeout=60):
        """Runs argv in the guest; (exitcode, stdout bytes, stderr bytes)."""
        pid = self.agent("guest-exec", {"path": argv[0], "arg": argv[1:], "capture-output": True})["pid"]
        end = time.monotonic() + timeout
        while True:
            st = self.agent("guest-exec-status", {"pid": pid})
            if st.get("exited"):
                dec = lambda k: base64.b64decode(st.get(k, ""))
                return st.get("exitcode", -1), dec("out-data"), dec("err-data")
            if time.monotonic() > end:
                raise HostbedError(f"{argv} did not end in {self.name} within {timeout} s")
            time.sleep(0.1)

    def sh(self, script, timeout=60):
        rc, out, err = self.exec(["/bin/sh", "-c", script], timeout)
        if rc != 0:
            raise HostbedError(f"guest sh {script!r}: rc {rc}: {out!r} {err!r}")
        return out

    def write_file(self, path, data, mode="w"):
        """Writes bytes into a guest file through the agent's file calls, then flushes it."""
        h = self.agent("guest-file-open", {"path": path, "mode": mode})
        try:
            self.agent("guest-file-write", {"handle": h, "buf-b64": base64.b64encode(data).decode()})
            self.agent("guest-file-flush", {"handle": h})
        finally:
            self.agent("guest-file-close", {"handle": h})
        self.flush(path)

    def flush(self, path):
        """fsync of path in the guest: its data, and QEMU's caches of the image, reach the host.
        A plain sync(1) does not make QEMU write its qcow2 metadata."""
        self.sh("sync; sync '%s'" % path.replace("'", "'\\''"))

    def write_disk(self, device, offset, data):
        """Writes bytes at offset of a guest block device (such as /dev/vdb), then flushes it."""
        h = self.agent("guest-file-open", {"path": device, "mode": "r+"})
        try:
            self.agent("guest-file-seek", {"handle": h, "offset": offset, "whence": "set"})
            self.agent("guest-file-write", {"handle": h, "buf-b64": base64.b64encode(data).decode()})
            self.agent("guest-file-flush", {"handle": h})
        finally:
            self.agent("guest-file-close", {"handle": h})
        self.flush(device)

    def read_file(self, path):
        rc, out, err = self.exec(["/bin/cat", path])
        if rc != 0:
            raise HostbedError(f"guest cat {path}: {err!r}")
        return out

    def script_log(self):
        """What the guest scripts and the freeze hook recorded in /run/script.log, in order:
        one list of words per line ([argument, uptime] and, for steered.sh, its path)."""
        rc, out, _ = self.exec(["/bin/sh", "-c", "cat /run/script.log 2>/dev/null; true"])
        return [line.split(" ", 2) for line in out.decode().splitlines()]

    def clear_script_log(self):
        """Empties /run/script.log and /mnt/script.log and forgets every steering."""
        self.sh("rm -f /run/script.log /run/steer.* /mnt/script.log; sync")

    def steer(self, argument, what):
        """What steered.sh does when called with argument: "fail <code>", "sleep <s>", or
        None for exit 0. The argument "freeze" steers the agent's freeze hook ("sleep <s>")."""
        path = "/run/steer." + argument
        if what is None:
            self.exec(["/bin/rm", "-f", path])
        else:
            self.write_file(path, what.encode())

    def power_off_from_guest(self, timeout=120):
        """Has the guest power its machine off (`poweroff -f`; the domain needs acpi) and waits
        until libvirt reports it shut off. The guest may go down before its agent answers the
        command that asked for it: that is the command's own effect, not a failure, so the
        agent's answer is not checked; the machine's state is."""
        msg = {"execute": "guest-exec",
               "arguments": {"path": "/bin/busybox", "arg": ["poweroff", "-f"]}}
        asked = virsh("qemu-agent-command", self.name, json.dumps(msg), "--timeout", "30",
                      check=False, timeout=60)
        try:
            wait_for(f"{self.name} to power off", lambda: self.state() == "shut off", timeout)
        except HostbedError as e:
            raise HostbedError(f"{e}; the agent answered the power-off with rc "
                               f"{asked.returncode}: {asked.stdout}{asked.stderr}") from None

    def in_job(self, answer_within=10):
        """Whether libvirt works on a job of the domain (such as a snapshot): its job query then
        answers "Unbounded", or is held until the job ends (no answer within answer_within
        seconds; wide, so that a slow answer on a loaded machine is not taken for a job)."""
        try:
            p = virsh("domjobinfo", self.name, check=False, timeout=answer_within)
        except subprocess.TimeoutExpired:
            return True
        return p.returncode == 0 and "Unbounded" in p.stdout

    def state(self):
        p = virsh("domstate", self.name, check=False)
        return p.stdout.strip() if p.returncode == 0 else "undefined"

    def block_list(self):
        return virsh("domblklist", self.name, "--details").stdout

    def sources(self, kinds=None):
        """target -> source of the domain's block list (of the given types only, such as
        ("file",), when kinds is set)."""
        result = {}
        for line in self.block_list().splitlines()[2:]:
            fields = line.split(None, 3)
            if len(fields) == 4 and (kinds is None or fields[0] in kinds):
                result[fields[2]] = fields[3]
        return result

    def active(self):
        return self.state() not in ("shut off", "crashed", "undefined")

    def live_disks(self):
        """target -> (source, whether a block job's mirror is ready: True, False, or None
        without a mirror) of the domain's live definition (the persistent one when it is shut
        off); {} when it is not defined."""
        p = virsh("dumpxml", self.name, check=False, timeout=60)
        if p.returncode != 0:
            return {}
        disks = {}
        for disk in ElementTree.fromstring(p.stdout).iter("disk"):
            target, source = disk.find("target"), disk.find("source")
            if target is None:
                continue
            path = None
            if source is not None:
                path = source.get("file") or source.get("dev") or source.get("name")
            mirror = disk.find("mirror")
            disks[target.get("dev")] = (path, None if mirror is None
                                        else mirror.get("ready") == "yes")
        return disks

    def block_job(self, target):
        """What `virsh blockjob --info` says of the disk's block job, or None without one."""
        p = virsh("blockjob", self.name, target, "--info", check=False, timeout=60)
        text = (p.stdout + p.stderr).strip()
        if p.returncode == 0 and (not text or text.startswith("No current block job")):
            return None
        if p.returncode != 0 and not self.active():
            return None
        return text or "rc %d" % p.returncode

    def wrongs(self):
        """What keeps the domain, as this process defined it, from being right: a block job on
        one of its disks, a disk not on its own file (on an overlay, say). [] when it is right
        or no longer defined; None when this process did not define it."""
        own = _DEFINED.get(self.name)
        if own is None:
            return None
        if self.state() == "undefined":
            return []
        found = []
        live = self.live_disks()
        active = self.active()
        for target, (kind, path) in sorted(own["disks"].items()):
            if not path:
                continue
            job = self.block_job(target) if active else None
            if job:
                found.append("%s: a block job (%s)" % (target, " ".join(job.split())))
            source = live.get(target, (None, None))[0]
            if source != path:
                found.append("%s on %s, not on its own file %s" % (target, source, path))
        return found

    def end_block_job(self, target):
        """Ends a block job left on the disk: a job that is (or within READY_BOUND seconds
        becomes) ready is pivoted, which completes a commit; else it is aborted. Says what was
        done."""
        deadline = time.monotonic() + READY_BOUND
        while self.block_job(target) and not self.live_disks().get(target, (0, 0))[1]:
            if time.monotonic() > deadline:
                break
            time.sleep(0.5)
        info = self.block_job(target)
        if not info:
            return "%s: the block job ended by itself" % target
        if self.live_disks().get(target, (0, 0))[1]:
            p = virsh("blockjob", self.name, target, "--pivot", check=False, timeout=120)
            if not self.block_job(target):
                return "%s: the ready block job pivoted (%s)" % (target, " ".join(info.split()))
            what = "pivot failed (%s); " % (p.stdout + p.stderr).strip()
        else:
            what = ""
        p = virsh("blockjob", self.name, target, "--abort", check=False, timeout=120)
        return "%s: %sthe block job (%s) aborted: rc %d %s" % (
            target, what, " ".join(info.split()), p.returncode, (p.stdout + p.stderr).strip())

    def put_right(self):
        """Puts the domain back as this process defined it: each leftover block job ended
        (end_block_job), each disk off its own file committed back into it (commit_back); as a
        last resort the domain is destroyed and defined again from its recorded definition (and
        started, and its agent waited for, if it ran). Returns what was found and what was done
        ([] when it was right); HostbedError when it is still not right."""
        found = self.wrongs()
        if not found:
            return []
        done = ["found " + "; ".join(found)]
        own = _DEFINED[self.name]
        active = self.active()
        if active:
            for target, (kind, path) in sorted(own["disks"].items()):
                if path and self.block_job(target):
                    done.append(self.end_block_job(target))
            live = self.live_disks()
            for target, (kind, path) in sorted(own["disks"].items()):
                if path and live.get(target, (None, None))[0] != path:
                    how = commit_back(self, target, path if kind == "file" else None)
                    done.append("%s: %s" % (target, how))
        left = self.wrongs()
        if left:
            done.append("defined again from its definition, as it still was: " + "; ".join(left))
            self.recreate(active)
            left = self.wrongs()
            if left:
                raise HostbedError("%s cannot be put right (%s); done: %s" % (
                    self.name, "; ".join(left), "; ".join(done)))
        return done

    def recreate(self, start):
        """Destroys the domain and defines it again from this process's record of it; starts
        it (and waits for its agent, when it has one) if start."""
        xml = _DEFINED[self.name]["xml"]
        virsh("destroy", self.name, check=False, timeout=120)
        if virsh("undefine", self.name, "--snapshots-metadata", "--checkpoints-metadata",
                 check=False).returncode != 0:
            virsh("undefine", self.name, check=False)
        with tempfile.NamedTemporaryFile("w", suffix=".xml", dir=self.bed.dir) as f:
            f.write(xml)
            f.flush()
            virsh("define", f.name)
        if start:
            virsh("start", self.name, timeout=120)
            if AGENT_CHANNEL in xml:
                self.wait_agent()

    def stop(self):
        """Destroys and undefines the domain; nothing is left when it did not exist."""
        virsh("destroy", self.name, check=False)
        virsh("undefine", self.name, check=False)
        self.bed.forget_domain(self.name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def commit_back(dom, target, base=None):
    """Commits the disk's overlays back into base (None: the bottom of its chain) with
    `virsh blockcommit --active --pivot`, and watches it: virsh may never return once the job
    is ready (it waits for an event it may not get). When the job has been ready for
    READY_BOUND seconds (its live definition's mirror ready='yes') and virsh still runs, the
    job is pivoted here and that virsh ended; a job that is gone (or never began) for
    READY_BOUND seconds while virsh runs ends that virsh too, and a wait past COMMIT_LIMIT
    seconds ends virsh and aborts the job. Returns what happened; the caller checks the disk's
    source."""
    ready_bound, limit = READY_BOUND, COMMIT_LIMIT
    argv = [VIRSH, "blockcommit", dom.name, target, "--active", "--pivot"]
    if base:
        argv += ["--base", base]
    with tempfile.TemporaryFile("w+") as out:
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, LANG="C"))
        started = time.monotonic()
        ready_since = gone_since = None
        how = None
        try:
            while proc.poll() is None:
                now = time.monotonic()
                if now - started > limit:
                    p = virsh("blockjob", dom.name, target, "--abort", check=False, timeout=120)
                    how = ("virsh did not return within %d s: ended, the job aborted (rc %d)"
                           % (limit, p.returncode))
                    break
                ready = dom.live_disks().get(target, (None, None))[1]
                ready_since = (ready_since or now) if ready else None
                gone_since = (gone_since or now) if ready is None else None
                if (gone_since is not None and now - gone_since >= ready_bound
                        and not dom.block_job(target)):
                    how = ("no block job for %d s and virsh had not returned: virsh ended"
                           % ready_bound)
                    break
                if ready_since is not None and now - ready_since >= ready_bound:
                    p = virsh("blockjob", dom.name, target, "--pivot", check=False, timeout=120)
                    how = ("the job was ready for %d s and virsh had not returned: pivoted here "
                           "(rc %d %s), virsh ended" % (ready_bound, p.returncode,
                                                        (p.stdout + p.stderr).strip()))
                    break
                time.sleep(0.5)
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        out.seek(0)
        said = " ".join(out.read().split())
    return how or "virsh blockcommit: rc %d %s" % (proc.returncode, said)


# ---------------------------------------------------------------------------------------------
# The stack


class Bed:
    def __init__(self, folder, state):
        self.dir, self.st = folder, state

    def save(self):
        tmp = os.path.join(self.dir, STATE_FILE + ".tmp")
        with open(tmp, "w") as f:
            json.dump(self.st, f, indent=1)
        os.replace(tmp, os.path.join(self.dir, STATE_FILE))

    def ceph(self):
        if not self.st.get("ceph"):
            raise HostbedError("Ceph is not part of this stack (started with --no-ceph)")
        return self.st["ceph"]

    @property
    def disks_dir(self):
        return disk_folder(os.path.join(self.dir, "disks"))

    def domain_xml(self, name, disks, agent=True, acpi=False):
        g = self.st["guest"]
        # with ACPI the guest can power its machine off itself
        features = "<features><acpi/></features>" if acpi else ""
        devices = "".join(d.xml(self) for d in disks)
        channel = (f"<channel type='unix'><target type='virtio' name='{AGENT_CHANNEL}'/></channel>"
                   if agent else "")
        console = os.path.join(self.dir, "console", uuid.uuid4().hex + ".log")
        return (f"<domain type='qemu'><name>{xml_escape(name)}</name>"
                f"<memory unit='MiB'>256</memory><vcpu>1</vcpu>"
                f"<os><type arch='x86_64' machine='pc'>hvm</type>"
                f"<kernel>{g['kernel']}</kernel><initrd>{g['initrd']}</initrd>"
                f"<cmdline>console=ttyS0 panic=-1 quiet</cmdline></os>{features}"
                f"<on_poweroff>destroy</on_poweroff><on_crash>destroy</on_crash><devices>"
                f"{devices}<serial type='file'><source path='{console}'/><target port='0'/></serial>"
                f"{channel}<memballoon model='none'/></devices>"
                # QEMU runs as root here, so the bed works wherever the checkout lies, also
                # beneath folders that the libvirt-qemu user cannot enter (mktemp -d is 0700)
                f"<seclabel type='static' model='dac' relabel='no'><label>+0:+0</label>"
                f"</seclabel></domain>")

    def define_domain(self, name, disks, agent=True, acpi=False):
        """Defines a domain without starting it (libvirt keeps it shut off); it is recorded so
        that `down` removes it in any case, and its definition is kept (own_domains)."""
        os.makedirs(os.path.join(self.dir, "console"), exist_ok=True)
        os.chmod(os.path.join(self.dir, "console"), 0o777)
        xml = self.domain_xml(name, disks, agent, acpi)
        with tempfile.NamedTemporaryFile("w", suffix=".xml", dir=self.dir, delete=False) as f:
            f.write(xml)
        try:
            self.record_domain(name)
            _DEFINED[name] = {"xml": xml, "disks": {
                d.target: ("network", d.image) if isinstance(d, RbdDisk) else ("file", d.path)
                for d in disks}}
            virsh("define", f.name)
        finally:
            os.unlink(f.name)
        return Domain(self, name)

    def own_domains(self):
        """The domains this process defined and has not stopped."""
        return [Domain(self, name) for name in sorted(_DEFINED)]

    def start_domain(self, name, disks, agent=True, wait_agent=False, acpi=False):
        """Defines and starts a domain; it is recorded so that `down` removes it in any case.
        With acpi the guest can power its machine off (`poweroff -f`)."""
        dom = self.define_domain(name, disks, agent, acpi)
        if virsh("start", name, timeout=120, check=False).returncode != 0:
            err = virsh("start", name, timeout=120, check=False)
            if err.returncode != 0:
                dom.stop()
                raise HostbedError(f"domain {name} does not start: {err.stderr}")
        if wait_agent:
            dom.wait_agent()
        return dom

    def domain(self, name):
        return Domain(self, name)

    # Each domain is recorded in a file of its own, so that suites running side by side do not
    # overwrite each other's records.
    def domain_record(self, name):
        folder = os.path.join(self.dir, "domains")
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, hashlib.sha1(name.encode()).hexdigest())

    def record_domain(self, name):
        with open(self.domain_record(name), "w") as f:
            f.write(name)

    def forget_domain(self, name):
        _DEFINED.pop(name, None)
        if os.path.exists(self.domain_record(name)):
            os.unlink(self.domain_record(name))

    def standard_domain(self):
        """The domain `up` started: vda a two-file chain (ext4), vdb a single qcow2, vdc the
        Ceph disk (when Ceph is up); the agent answers."""
        return Domain(self, self.st["standard_domain"]["name"])


def attach(folder):
    """The stack that `up` started in folder; HostbedError saying why when it is not running."""
    folder = os.path.abspath(folder)
    path = os.path.join(folder, STATE_FILE)
    if not os.path.exists(path):
        raise HostbedError(f"no host stack in {folder}: start it with "
                           f"'tests/beds/hostbed.py up --dir {folder}' (ctest does it in the "
                           f"hostbed.up test)")
    with open(path) as f:
        bed = Bed(folder, json.load(f))
    if virsh("version", check=False).returncode != 0:
        raise HostbedError(f"the host stack in {folder} is recorded but libvirtd does not answer")
    return bed


# ---------------------------------------------------------------------------------------------
# Setting up


def check_tools(with_ceph):
    tools = dict(REQUIRED_TOOLS, **(CEPH_TOOLS if with_ceph else {}))
    missing = sorted({pkg for path, pkg in tools.items() if not os.path.exists(path)})
    if missing:
        raise HostbedError("this machine lacks what the host stack needs: install the Debian "
                           f"packages {' '.join(missing)} (scripts/install-deps does)")


def build_guest(cache):
    """Kernel and initramfs (busybox-static, the real qemu-ga and its libraries), built once per
    package versions into cache."""
    kpkg = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
    kpkg = next(l.split()[1] for l in kpkg.splitlines() if "Depends: linux-image-" in l)
    versions = run(["apt-cache", "policy", kpkg, "qemu-guest-agent", "busybox-static"]).stdout
    key = uuid.uuid5(uuid.NAMESPACE_OID, versions + GUEST_INIT + " ".join(GUEST_MODULES)).hex[:12]
    out = disk_folder(os.path.join(cache, key))
    kernel, initrd = os.path.join(out, "vmlinuz"), os.path.join(out, "initrd.gz")
    if os.path.exists(initrd):
        return kernel, initrd
    with tempfile.TemporaryDirectory(dir=cache) as work:
        debs, ex, root = (os.path.join(work, x) for x in ("debs", "ex", "initrd"))
        os.makedirs(debs)
        p = subprocess.run(["apt-get", "download", kpkg, "qemu-guest-agent", "busybox-static"],
                           cwd=debs, capture_output=True, text=True)
        if p.returncode != 0:
            run(["apt-get", "update", "-qq"], timeout=300)
            run(["apt-get", "download", kpkg, "qemu-guest-agent", "busybox-static"], timeout=600)
        for deb in glob.glob(os.path.join(debs, "*.deb")):
            run(["dpkg-deb", "-x", deb, ex])
        kver = sorted(os.listdir(os.path.join(ex, "lib/modules")))[0]
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "mnt", "run", "tmp",
                  f"lib/modules/{kver}"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        shutil.copy(os.path.join(ex, "bin/busybox"), os.path.join(root, "bin"))
        ga = os.path.join(ex, "usr/sbin/qemu-ga")
        shutil.copy(ga, os.path.join(root, "usr/sbin"))
        for lib in run(["ldd", ga]).stdout.split():
            if lib.startswith("/"):
                os.makedirs(root + os.path.dirname(lib), exist_ok=True)
                shutil.copy(lib, root + lib)
        run(["/usr/sbin/depmod", "-b", ex, kver])
        mods = []
        for m in GUEST_MODULES:
            deps = run(["/usr/sbin/modprobe", "-d", ex, "-S", kver, "--show-depends", m]).stdout
            for line in deps.splitlines():
                parts = line.split()
                if parts and parts[0] == "insmod":
                    b = os.path.basename(parts[1])
                    if b != "crc32c-intel.ko" and b not in mods:
                        shutil.copy(parts[1], os.path.join(root, "lib/modules", kver))
                        mods.append(b)
        with open(os.path.join(root, "init"), "w") as f:
            f.write(GUEST_INIT.replace("@KVER@", kver).replace("@MODS@", " ".join(mods)))
        os.chmod(os.path.join(root, "init"), 0o755)
        find = subprocess.Popen(["find", "."], cwd=root, stdout=subprocess.PIPE)
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root,
                                stdin=find.stdout, stdout=subprocess.PIPE)
        with open(initrd + ".tmp", "wb") as f:
            gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=f)
            gz.wait()
        if find.wait() or cpio.wait() or gz.returncode:
            raise HostbedError("packing the initramfs failed")
        shutil.copy(os.path.join(ex, "boot", f"vmlinuz-{kver}"), kernel)
        os.chmod(kernel, 0o644)
        os.replace(initrd + ".tmp", initrd)
        os.chmod(initrd, 0o644)
    return kernel, initrd


# The guest: mounts /dev/vda (ext4) on /mnt when it can, gives the default guest script that a
# backup runs and a steered one, and starts the real qemu-ga on its virtio port with a freeze
# hook. The scripts and the hook append a line "<what> <uptime in s>" to /run/script.log (the
# scripts to /mnt/script.log too, when /mnt is mounted), so a test sees "before", "freeze",
# "thaw" and "after" in their order. steered.sh then does what /run/steer.<its argument> says:
# "fail <code>" exits with that code, "sleep <s>" sleeps first; without the file it exits 0.
# The freeze hook sleeps the same way on "sleep <s>" in /run/steer.freeze (or .thaw), so that a
# quiesced snapshot can be made to take its time.
GUEST_INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
mount -t tmpfs run /run; mount -t tmpfs tmp /tmp
for m in @MODS@; do insmod /lib/modules/@KVER@/$m 2>/dev/null; done
mkdir -p /dev/virtio-ports
for i in $(seq 50); do
  for p in /sys/class/virtio-ports/*; do
    [ -e $p/name ] && ln -sf /dev/${p##*/} /dev/virtio-ports/$(cat $p/name)
  done
  [ -e /dev/virtio-ports/org.qemu.guest_agent.0 ] && break; sleep 0.2
done
mount -t ext4 /dev/vda /mnt 2>/dev/null
mkdir -p /opt/korvessa/scripts /etc/qemu
cat > /opt/korvessa/scripts/isp_vmmanager.sh <<'END'
#!/bin/sh
line="$1 $(cut -d' ' -f1 /proc/uptime)"
echo "$line" >> /run/script.log
if grep -q " /mnt " /proc/mounts; then echo "$line" >> /mnt/script.log; sync; sync /mnt/script.log; fi
END
cat > /opt/korvessa/scripts/steered.sh <<'END'
#!/bin/sh
echo "$1 $(cut -d' ' -f1 /proc/uptime) $0" >> /run/script.log
what=$(cat "/run/steer.$1" 2>/dev/null)
case "$what" in
  fail*) exit ${what#fail } ;;
  sleep*) sleep ${what#sleep } ;;
esac
exit 0
END
cat > /etc/qemu/fsfreeze-hook <<'END'
#!/bin/sh
echo "$1 $(cut -d' ' -f1 /proc/uptime)" >> /run/script.log
what=$(cat "/run/steer.$1" 2>/dev/null)
case "$what" in
  sleep*) sleep ${what#sleep } ;;
esac
exit 0
END
chmod +x /opt/korvessa/scripts/isp_vmmanager.sh /opt/korvessa/scripts/steered.sh /etc/qemu/fsfreeze-hook
echo "qemu-ga starting at $(cut -d' ' -f1 /proc/uptime)"
/usr/sbin/qemu-ga -m virtio-serial -p /dev/virtio-ports/org.qemu.guest_agent.0 -t /run -F/etc/qemu/fsfreeze-hook &
while true; do sleep 3600; done
"""


def socket_answers(path):
    import socket
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def port_busy(host, port):
    import socket
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


def start_daemons(folder, st):
    """virtlogd and libvirtd as plain daemons (no systemd). A daemon that already answers is
    used as it is and left running by `down`."""
    if os.path.exists("/dev/kvm"):
        # Not usable for guests here, but libvirt re-probes QEMU at every start unless the
        # libvirt-qemu user can open it.
        shutil.chown("/dev/kvm", group="kvm")
        os.chmod("/dev/kvm", 0o660)
    st["daemons"] = {}
    running = {"virtlogd": lambda: socket_answers("/run/libvirt/virtlogd-sock"),
               "libvirtd": lambda: virsh("version", check=False).returncode == 0}
    for name in ("virtlogd", "libvirtd"):
        if running[name]():
            log(f"{name} already answers: using it")
            continue
        pidfile = os.path.join(folder, name + ".pid")
        env = dict(os.environ, LIBVIRT_LOG_OUTPUTS=f"3:file:{folder}/{name}.log")
        run([f"/usr/sbin/{name}", "-d", "-p", pidfile], env=env)
        wait_for(f"{name}'s pid file", lambda: read_pid(pidfile) > 0, 30, 0.05)
        st["daemons"][name] = read_pid(pidfile)
        wait_for(f"{name} to answer", running[name], 60, 0.1)


def start_ceph(folder, st):
    """One mon and one memstore OSD on 127.0.0.1 with cephx; pool, image, user, libvirt secret."""
    if port_busy(CEPH_HOST, CEPH_PORT):
        raise HostbedError(f"{CEPH_HOST}:{CEPH_PORT} is taken: another host stack (one per "
                           f"machine) or Ceph monitor runs here; stop it first")
    c = disk_folder(os.path.join(folder, "ceph"))
    for d in ("run", "log", "mon/ceph-a", "osd/ceph-0"):
        os.makedirs(os.path.join(c, d), exist_ok=True)
    fsid = str(uuid.uuid4())
    conf = os.path.join(c, "ceph.conf")
    with open(conf, "w") as f:
        f.write(CEPH_CONF.format(fsid=fsid, c=c, host=CEPH_HOST, port=CEPH_PORT))
    st["ceph"] = {"dir": c, "conf": conf, "pids": {}, "host": CEPH_HOST, "port": CEPH_PORT,
                  "pool": CEPH_POOL, "image": CEPH_IMAGE, "user": CEPH_USER}
    kr = lambda n: os.path.join(c, n + ".keyring")
    run(["ceph-authtool", "--create-keyring", kr("mon.a"), "--gen-key", "-n", "mon.",
         "--cap", "mon", "allow *"])
    run(["ceph-authtool", "--create-keyring", kr("client.admin"), "--gen-key", "-n",
         "client.admin", "--cap", "mon", "allow *", "--cap", "osd", "allow *", "--cap", "mgr",
         "allow *"])
    run(["ceph-authtool", kr("mon.a"), "--import-keyring", kr("client.admin")])
    monmap = os.path.join(c, "monmap")
    run(["monmaptool", "--create", "--add", "a", f"{CEPH_HOST}:{CEPH_PORT}", "--fsid", fsid, monmap])
    run(["ceph-mon", "-c", conf, "--mkfs", "-i", "a", "--monmap", monmap, "--keyring", kr("mon.a")])
    run(["ceph-mon", "-c", conf, "-i", "a", "--pid-file", os.path.join(c, "mon.pid")])
    wait_for("ceph-mon's pid file", lambda: read_pid(os.path.join(c, "mon.pid")) > 0, 30, 0.05)
    st["ceph"]["pids"]["ceph-mon"] = read_pid(os.path.join(c, "mon.pid"))
    ce = ["ceph", "-c", conf, "--connect-timeout", "30"]
    run(ce + ["osd", "create"])
    run(["ceph-osd", "-c", conf, "-i", "0", "--mkfs", "--mkkey", "--no-mon-config"])
    run(ce + ["auth", "add", "osd.0", "osd", "allow *", "mon", "allow profile osd", "mgr",
              "allow profile osd", "-i", kr("osd.0")])
    run(ce + ["osd", "crush", "add", "osd.0", "1.0", "host=localhost", "root=default"])
    run(["ceph-osd", "-c", conf, "-i", "0", "--pid-file", os.path.join(c, "osd.pid")])
    wait_for("ceph-osd's pid file", lambda: read_pid(os.path.join(c, "osd.pid")) > 0, 30, 0.05)
    st["ceph"]["pids"]["ceph-osd"] = read_pid(os.path.join(c, "osd.pid"))
    wait_for("the OSD to be up", lambda: " 1 up" in run(ce + ["osd", "stat"]).stdout, 60, 0.5)
    run(ce + ["osd", "pool", "create", CEPH_POOL, "8", "8"])
    run(ce + ["osd", "pool", "set", CEPH_POOL, "size", "1", "--yes-i-really-mean-it"])
    run(["rbd", "-c", conf, "pool", "init", CEPH_POOL], timeout=120)
    run(["rbd", "-c", conf, "create", "--size", "16M", f"{CEPH_POOL}/{CEPH_IMAGE}"])
    run(ce + ["auth", "get-or-create", f"client.{CEPH_USER}", "mon", "profile rbd", "osd",
              f"profile rbd pool={CEPH_POOL}"])
    key = run(ce + ["auth", "get-key", f"client.{CEPH_USER}"]).stdout.strip()
    st["ceph"]["key"] = key
    # The secret's usage name holds both user and host, so that it can be found by both.
    secret_uuid = str(uuid.uuid4())
    sxml = os.path.join(c, "secret.xml")
    with open(sxml, "w") as f:
        f.write(f"<secret ephemeral='no' private='no'><uuid>{secret_uuid}</uuid>"
                f"<usage type='ceph'><name>client.{CEPH_USER} {CEPH_HOST} secret</name></usage>"
                f"</secret>")
    virsh("secret-define", sxml)
    st["ceph"]["secret_uuid"] = secret_uuid
    virsh("secret-set-value", secret_uuid, key)


CEPH_CONF = """[global]
fsid = {fsid}
mon_host = {host}:{port}
public_network = 127.0.0.0/8
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_crush_chooseleaf_type = 0
run_dir = {c}/run
log_file = {c}/log/$name.log
admin_socket = {c}/run/$name.asok
keyring = {c}/$name.keyring
[mon]
mon_data = {c}/mon/$cluster-$id
[osd]
osd_data = {c}/osd/$cluster-$id
osd_objectstore = memstore
memstore_device_bytes = 1073741824
"""


def up(folder, with_ceph=True, cache=None):
    folder = os.path.abspath(folder)
    if os.path.exists(os.path.join(folder, STATE_FILE)):
        log(f"a stack is recorded in {folder}: stopping it first")
        down(folder)
    check_tools(with_ceph)
    shutil.rmtree(folder, ignore_errors=True)
    disk_folder(folder)
    cache = disk_folder(cache or os.path.join(os.path.dirname(folder), "hostbed-cache"))
    timer, t0 = Timer(), time.monotonic()
    bed = Bed(folder, {"dir": folder, "times": timer.steps})
    bed.save()
    try:
        t = time.monotonic()
        kernel, initrd = build_guest(cache)
        bed.st["guest"] = {"kernel": kernel, "initrd": initrd}
        timer.step("guest", t)
        t = time.monotonic()
        start_daemons(folder, bed.st)
        bed.save()
        timer.step("daemons", t)
        if with_ceph:
            t = time.monotonic()
            try:
                start_ceph(folder, bed.st)
            finally:
                bed.save()
            timer.step("ceph", t)
        t = time.monotonic()
        d = bed.disks_dir
        disks = [FileDisk("vda", make_chain(d, "21_sys")),
                 FileDisk("vdb", make_qcow2(os.path.join(d, "22_data.qcow2")))]
        if with_ceph:
            disks.append(RbdDisk("vdc"))
        dom = bed.start_domain(STANDARD_DOMAIN, disks)
        bed.st["standard_domain"] = {"name": STANDARD_DOMAIN, "disks": {
            "vda": disks[0].path, "vdb": disks[1].path,
            **({"vdc": f"{CEPH_POOL}/{CEPH_IMAGE}"} if with_ceph else {})}}
        bed.save()
        timer.step("domain-start", t)
        t = time.monotonic()
        dom.wait_agent()
        timer.step("agent", t)
        timer.step("total", t0)
        bed.save()
        return bed
    except BaseException:
        log("set-up failed: tearing down what was started")
        down(folder)
        raise


def down(folder):
    """Removes the recorded domains and the libvirt secret, then stops the daemons this stack
    started, by their recorded pids."""
    folder = os.path.abspath(folder)
    path = os.path.join(folder, STATE_FILE)
    if not os.path.exists(path):
        return
    with open(path) as f:
        st = json.load(f)
    libvirt_up = virsh("version", check=False).returncode == 0
    records = glob.glob(os.path.join(folder, "domains", "*"))
    names = []
    for record in records:
        with open(record) as f:
            names.append(f.read())
    if libvirt_up:
        for name in names:
            virsh("destroy", name, check=False)
            virsh("undefine", name, check=False)
        if st.get("ceph", {}).get("secret_uuid"):
            virsh("secret-undefine", st["ceph"]["secret_uuid"], check=False)
    # The OSD keeps its data in memory only: nothing to lose by not waiting for it.
    for name in ("ceph-osd", "ceph-mon"):
        stop_pid((st.get("ceph") or {}).get("pids", {}).get(name), name, grace=1,
                 killed_because="the stack's Ceph is made anew at each start, nothing to wait for")
    for name in ("libvirtd", "virtlogd"):
        stop_pid(st.get("daemons", {}).get(name), name)
    os.unlink(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("command", choices=["up", "down", "status"])
    ap.add_argument("--dir", required=True, help="state directory of the stack")
    ap.add_argument("--no-ceph", action="store_true", help="leave Ceph out (local use only)")
    ap.add_argument("--cache", help="where the guest is built (default: beside --dir)")
    a = ap.parse_args()
    try:
        if a.command == "up":
            bed = up(a.dir, not a.no_ceph, a.cache)
            print(json.dumps(bed.st["times"]))
        elif a.command == "down":
            down(a.dir)
        else:
            bed = attach(a.dir)
            print(json.dumps(bed.st, indent=1))
    except HostbedError as e:
        print(f"hostbed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
