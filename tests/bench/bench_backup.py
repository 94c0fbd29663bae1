#!/usr/bin/env python3
"""Backup figures on the real host stack (run it under the stack's lock, with the stack up):

1. a stopped machine with a 2 GiB disk backed up through a pass-through archiver (the stand-in,
   which copies every listed file), against a plain `cp` of the same disk file;
2. a running machine with two disks: how long the machine stays on its overlays beyond the
   archiver's own run (the snapshot, the "after" script and the commit), and the module's peak
   memory (VmHWM) during the backup.

    python3 tests/bench/bench_backup.py --binary build/kv_module_isp_vmmanager \
        --build-dir build --bed-dir build/hostbed [--rounds 3]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "hostbed"))

import hostbed  # noqa: E402
import kvbed  # noqa: E402
import platform_standin  # noqa: E402

GIB = 1 << 30


def new_bed(args, url):
    bed = kvbed.Bed(args.binary, args.build_dir)
    bed.write_module_config(url)
    bed.install_kvfd()
    bed.write_task_secret("42")
    tmp = os.path.join(bed.work, "tmp")
    os.makedirs(tmp)
    os.chmod(tmp, 0o755)
    return bed, tmp


def bed_rounds(args, url):
    """One fresh bed (and its work directory) per round, closed after the round."""
    for _ in range(args.rounds):
        bed, tmp = new_bed(args, url)
        try:
            yield bed, tmp
        finally:
            bed.close()


def backup_args(vm, tmp, params=None):
    args = ["-1", "-b", str(vm), "-d", tmp, "-n", "bench", "-m", "media", "-T", "42"]
    return args + (["-e", params] if params else [])


def fill(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def stopped_machine(stack, platform, url, args):
    d = hostbed.disk_folder(tempfile.mkdtemp(prefix="bench-off-", dir=stack.dir))
    disk = os.path.join(d, "11_big.raw")
    fill(disk, 2 * GIB)
    dom = stack.define_domain("kvtb-bench-off", [hostbed.FileDisk("vda", disk, fmt="raw")])
    vm = platform.add_real_vm("bench-off", dom.name, [(11, "big")])
    module, plain = [], []
    try:
        for bed, tmp in bed_rounds(args, url):
            target = os.path.join(bed.work, "copy.raw")
            start = time.monotonic()
            subprocess.run(["cp", disk, target], check=True)
            plain.append(time.monotonic() - start)
            os.unlink(target)
            start = time.monotonic()
            r = bed.run(backup_args(vm, tmp, "backup_if_shutdown:yes"), timeout=600)
            module.append(time.monotonic() - start)
            if r.rc != 0:
                raise RuntimeError("backup failed: %r" % r)
    finally:
        dom.stop()
        shutil.rmtree(d, ignore_errors=True)
    return module, plain


class OverlayWatch(threading.Thread):
    """Polls the domain's block list and notes when it was first and last seen on overlays."""

    def __init__(self, dom, tmp):
        super().__init__(daemon=True)
        self.dom, self.tmp = dom, tmp
        self.first = self.last = None
        self.stop = False

    def run(self):
        while not self.stop:
            listing = hostbed.virsh("domblklist", self.dom.name, check=False).stdout
            if self.tmp in listing:
                now = time.monotonic()
                self.first = self.first or now
                self.last = now
            time.sleep(0.01)


def running_machine(stack, platform, url, args):
    d = hostbed.disk_folder(tempfile.mkdtemp(prefix="bench-run-", dir=stack.dir))
    top = hostbed.make_chain(d, "13_sys")
    data = hostbed.make_qcow2(os.path.join(d, "14_data.qcow2"), size="256M")
    dom = stack.start_domain("kvtb-bench-run", [hostbed.FileDisk("vda", top),
                                                hostbed.FileDisk("vdb", data)], wait_agent=True)
    dom.sh("dd if=/dev/urandom of=/dev/vdb bs=1M count=64 conv=fsync 2>/dev/null")
    vm = platform.add_real_vm("bench-run", dom.name, [(13, "sys"), (14, "data")])
    beyond, peaks = [], []
    try:
        for bed, tmp in bed_rounds(args, url):
            watch = OverlayWatch(dom, tmp)
            watch.start()
            run = bed.start(backup_args(vm, tmp))
            peak = 0
            archiver_start = archiver_end = None
            while run.proc.poll() is None:
                peak = max(peak, hostbed.peak_memory_kib(run.pid) or 0)
                out = run.stdout_so_far()
                if archiver_start is None and "KVFD PID: " in out:
                    archiver_start = time.monotonic()
                if archiver_end is None and "Transferred: " in out:
                    archiver_end = time.monotonic()
                time.sleep(0.005)
            r = run.wait()
            watch.stop = True
            watch.join()
            if r.rc != 0:
                raise RuntimeError("backup failed: %r" % r)
            beyond.append((watch.last - watch.first) - (archiver_end - archiver_start))
            peaks.append(peak)
    finally:
        dom.stop()
        shutil.rmtree(d, ignore_errors=True)
    return beyond, peaks


def main():
    parser = hostbed.script_arguments(__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    stack = hostbed.attach(args.bed_dir)
    platform = platform_standin.Platform()
    with platform_standin.Server(platform) as server:
        module, plain = stopped_machine(stack, platform, server.url, args)
        m, p = statistics.median(module), statistics.median(plain)
        print("stopped machine, 2 GiB disk: backup %.2f s, cp %.2f s (medians of %d), "
              "ratio %.3f (goal <= 1.05)" % (m, p, args.rounds, m / p))
        beyond, peaks = running_machine(stack, platform, server.url, args)
        print("running machine, two disks: on overlays beyond the archiver's run %.2f s "
              "(median of %d; goal < 2 s); module peak memory %.1f MiB (max; goal < 20 MiB)"
              % (statistics.median(beyond), args.rounds, max(peaks) / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
