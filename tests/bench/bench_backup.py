#!/usr/bin/env python3
"""Backup figures on the real host stack: the module's own time against the floor of its tool
calls (run it under the stack's lock; it brings the stack up in --bed-dir and down at the end).

1. a stopped machine with one raw disk (--size-mib, 2 GiB by default), backed up through the
   stand-in archiver, which copies every listed file; beside it a plain `cp` of the same file;
2. a running machine with two disks (a qcow2 chain and a qcow2 with 64 MiB written): guest
   scripts, one snapshot, the commits; its time on the overlays beyond the archiver's run and
   the module's peak memory (VmHWM).

Each round runs the module, then its floor: the same tool commands and REST requests by hand
(see tests/bench/run_attribution.py for how the time is split). Before each timed copy the
page cache is settled: sync, then the disk files are read once (warm). Both sides get the same
work from the running machine's guest: before each of them the guest is left until it has
written nothing to its disks for a while, so that a commit carries only what the guest scripts
of that side wrote; what the guest wrote during each side is printed. Medians over --rounds,
with the spread (lowest and highest round) beside them.

    python3 tests/bench/bench_backup.py --binary build/kv_module_isp_vmmanager \\
        --build-dir build --bed-dir build/hostbed [--rounds 5] [--size-mib 2048]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "beds"))

import hostbed  # noqa: E402
import kvbed  # noqa: E402
import platform_standin  # noqa: E402
import run_attribution as ra  # noqa: E402
import tool_floor  # noqa: E402

GOAL_RATIO = 1.25
GOAL_PEAK_MIB = 20.0


def new_bed(args, url):
    bed = kvbed.Bed(args.binary, args.build_dir)
    bed.write_module_config(url)
    bed.install_kvfd()
    bed.write_task_secret("42")
    tmp = os.path.join(bed.work, "tmp")
    os.makedirs(tmp)
    os.chmod(tmp, 0o755)
    return bed, tmp


def backup_args(vm, tmp, params=None):
    args = ["-1", "-b", str(vm), "-d", tmp, "-n", "bench", "-m", "media", "-T", "42"]
    return args + (["-e", params] if params else [])


def fill(path, size_mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(block)


def guest_sectors_written(dom):
    """The sectors (512 bytes) the guest's block layer has written to its virtio disks so far."""
    out = dom.sh("cat /sys/block/vd*/stat").decode()
    return sum(int(line.split()[6]) for line in out.splitlines() if line.strip())


def quiet_guest(dom, still=2.0, timeout=300):
    """Syncs the guest, then waits until it has written nothing to its disks for `still`
    seconds; returns its written sectors then."""
    dom.sh("sync")
    end = time.monotonic() + timeout
    last, since = guest_sectors_written(dom), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.25)
        now = guest_sectors_written(dom)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            return now
    raise RuntimeError("the guest of %s did not stop writing within %d s" % (dom.name, timeout))


def traced_backup(bed, tmp, platform, floor, vm, params, settle, dom=None):
    """One round: the module's run, then its floor. With dom (a running machine) each side
    starts from a quiet guest, and attribution.guest_kib gives what the guest wrote during
    each (module, floor)."""
    start = quiet_guest(dom) if dom else 0
    ra.settle_page_cache(settle)
    r, trace, peak = ra.run_traced(bed, os.path.join(bed.tmp, "trace"),
                                   backup_args(vm, tmp, params))
    if r.rc != 0:
        raise RuntimeError("backup failed: %r" % r)
    module_sectors = guest_sectors_written(dom) - start if dom else 0
    attribution = ra.Attribution(trace, platform, peak)
    start = quiet_guest(dom) if dom else 0
    attribution.replay_floor(floor)
    floor_sectors = guest_sectors_written(dom) - start if dom else 0
    attribution.guest_kib = (module_sectors / 2.0, floor_sectors / 2.0)
    return attribution


def stopped_machine(stack, platform, floor, url, args):
    d = hostbed.disk_folder(tempfile.mkdtemp(prefix="bench-off-", dir=stack.dir))
    disk = os.path.join(d, "11_big.raw")
    fill(disk, args.size_mib)
    dom = stack.define_domain("kvtb-bench-off", [hostbed.FileDisk("vda", disk, fmt="raw")])
    vm = platform.add_real_vm("bench-off", dom.name, [(11, "big")])
    runs, plain = [], []
    try:
        for _ in range(args.rounds):
            bed, tmp = new_bed(args, url)
            try:
                target = os.path.join(bed.work, "copy.raw")
                ra.settle_page_cache([disk])
                start = time.monotonic()
                subprocess.run(["cp", disk, target], check=True)
                plain.append(time.monotonic() - start)
                os.unlink(target)
                runs.append(traced_backup(bed, tmp, platform, floor, vm,
                                          "backup_if_shutdown:yes", [disk]))
            finally:
                bed.close()
    finally:
        dom.stop()
        shutil.rmtree(d, ignore_errors=True)
    return runs, plain


def running_machine(stack, platform, floor, url, args):
    d = hostbed.disk_folder(tempfile.mkdtemp(prefix="bench-run-", dir=stack.dir))
    top = hostbed.make_chain(d, "13_sys")
    data = hostbed.make_qcow2(os.path.join(d, "14_data.qcow2"), size="256M")
    dom = stack.start_domain("kvtb-bench-run", [hostbed.FileDisk("vda", top),
                                                hostbed.FileDisk("vdb", data)], wait_agent=True)
    dom.sh("dd if=/dev/urandom of=/dev/vdb bs=1M count=64 conv=fsync 2>/dev/null")
    vm = platform.add_real_vm("bench-run", dom.name, [(13, "sys"), (14, "data")])
    files = [os.path.join(d, name) for name in os.listdir(d)]
    runs = []
    try:
        for _ in range(args.rounds):
            bed, tmp = new_bed(args, url)
            try:
                runs.append(traced_backup(bed, tmp, platform, floor, vm, None, files, dom))
            finally:
                bed.close()
    finally:
        dom.stop()
        shutil.rmtree(d, ignore_errors=True)
    return runs


def spread(values, form="%.3f"):
    """The median of values and, beside it, the lowest and the highest."""
    return (form + " (" + form + " to " + form + ")") % (ra.median(values), min(values),
                                                         max(values))


def report(title, runs, out):
    m = ra.median
    rounds = len(runs)
    module = m([r.module for r in runs])
    floor = m([r.floor.seconds for r in runs])
    ratios = [r.module / r.floor.seconds for r in runs]
    out("%s (medians of %d rounds, seconds; lowest to highest round in brackets):"
        % (title, rounds))
    out("  module %s, floor %s" % (spread([r.module for r in runs]),
                                   spread([r.floor.seconds for r in runs])))
    out("  module span %.3f = archiver %.3f + platform stand-in %.3f + fixed waits %.3f "
        "+ module %.3f" % (m([r.span for r in runs]), m([r.archiver for r in runs]),
                           m([r.platform for r in runs]), m([r.waits for r in runs]), module))
    out("  of the module: tool commands of the sequence %.3f, beyond the sequence %.3f, "
        "own removals %.3f" % (m([r.tools for r in runs]),
                               m([sum(s for _, s in r.beyond) for r in runs]),
                               m([r.removals for r in runs])))
    out("  floor %.3f (wall %.3f - waits %.3f - platform %.3f)" % (
        floor, m([r.floor.wall for r in runs]), m([r.floor.waits for r in runs]),
        m([r.floor.platform for r in runs])))
    ra.step_table(runs, out, "    ")
    ra.gap_table(runs, out, "    ")
    out("  ratio module/floor %s (median of the rounds' ratios; per round %s)" % (
        spread(ratios, "%.2f"),
        ", ".join("%.3f/%.3f" % (r.module, r.floor.seconds) for r in runs)))
    if any(r.guest_kib != (0.0, 0.0) for r in runs):
        out("  the guest wrote, from a quiet start: during the module's run %s KiB, during the "
            "floor %s KiB" % (spread([r.guest_kib[0] for r in runs], "%.0f"),
                              spread([r.guest_kib[1] for r in runs], "%.0f")))
    out("  ratio without the module's own removals of its work files (which the floor does "
        "not do) %.2f" % ra.median([(r.module - r.removals) / r.floor.seconds for r in runs]))
    return ra.median(ratios)


def main():
    parser = hostbed.script_arguments(__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--machines", choices=("both", "stopped", "running"), default="both")
    args = parser.parse_args()
    bed_dir = os.path.abspath(args.bed_dir)
    stack = hostbed.up(bed_dir, with_ceph=False)
    out = print
    try:
        platform = platform_standin.Platform()
        with platform_standin.Server(platform) as server:
            floor = tool_floor.Floor(server.url, platform)
            stopped, plain, running = [], [], []
            if args.machines in ("both", "stopped"):
                stopped, plain = stopped_machine(stack, platform, floor, server.url, args)
            if args.machines in ("both", "running"):
                running = running_machine(stack, platform, floor, server.url, args)
        ra.describe_method(out)
        if stopped:
            out("")
            report("stopped machine, one %d MiB raw disk" % args.size_mib, stopped, out)
            archiver, cp = ra.median([r.archiver for r in stopped]), ra.median(plain)
            out("  the stand-in archiver's copy %.3f s against cp of the same file %.3f s "
                "(%.2fx; synced, file warm)" % (archiver, cp, archiver / cp))
        if running:
            out("")
            ratio = report("running machine, two disks", running, out)
            overlays = ra.median([r.overlay_seconds() for r in running])
            out("  on overlays beyond the archiver's run %.3f s" % overlays)
            out("")
            ratios = [r.module / r.floor.seconds for r in running]
            out("running-machine ratio module/floor %.2f (rounds %.2f to %.2f; goal <= %.2f): %s"
                % (ratio, min(ratios), max(ratios), GOAL_RATIO,
                   "met" if ratio <= GOAL_RATIO else "missed"))
        peak = max(r.peak_kib for r in stopped + running) / 1024.0
        out("module peak memory (VmHWM, max over all runs) %.1f MiB (goal < %.0f MiB): %s" % (
            peak, GOAL_PEAK_MIB, "met" if peak < GOAL_PEAK_MIB else "missed"))
    finally:
        hostbed.down(bed_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
