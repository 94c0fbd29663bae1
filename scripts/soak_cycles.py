"""Soak of backup and restore cycles on the local real stack.

Each cycle takes the current machine (a running domain with an ext4 system disk over a base
file and a data disk), writes markers into it through its guest agent, starts a writer in the
guest that keeps appending to a file and writing the data disk, and backs the machine up with
the real binary. It then writes other markers, restores the backup (restore types 1, 2 and 3 in
turn, the machine started again), and checks:

  - every disk as restored equals the backed-up state byte for byte (qemu-img compare against
    the chains the stand-in archiver stored);
  - the restored machine runs, its agent answers, it gives back the markers of the backup and
    not the later ones, and the writer's file is whole (lines 1..k);
  - after every run of the module: the machine on its own files (no overlay in its block list),
    its file systems thawed, the work directory empty, no resource lock file, no process of the
    run left (the stand-in platform's own work, a disk's task that goes on after the module
    ended, is waited for first).

Every tenth cycle a SIGTERM is sent to the module at a random moment of the backup or of the
restore (chosen in proportion to their usual length); the same checks follow (a stopped restore
keeps its restore directory, whole, only where its Error says so), an interrupted restore is
then run again to the end and checked (as type 3 when an interrupted type 1 had
already deleted the machine: type 1 needs the machine it replaces), and the next cycle must
succeed.

    python3 scripts/soak_cycles.py --binary build/kv_module_isp_vmmanager --build-dir build \\
        --bed-dir build/hostbed [--cycles 200] [--seed N] [--log soak.jsonl]

The stack is brought up in --bed-dir and torn down at the end. Every run is recorded as a line
of JSON in --log; the end is a summary: failures, time per cycle, the module's peak memory. The
exit status is 1 when any cycle failed."""

import json
import os
import random
import re
import shutil
import signal
import statistics
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "beds"))

import domain_platform  # noqa: E402
import hostbed  # noqa: E402
import kvbed  # noqa: E402
import platform_standin  # noqa: E402

DOMAIN = "kvtb-soak"
VM = 701
DISKS = [(71, "sys"), (72, "data")]
MARK_OFFSET = 4096  # where the data-disk marker goes; the writer stays above 1 MiB
MARK_LENGTH = 24
WRITER = ("rm -f /mnt/writer.log; touch /run/writing; i=0; "
          "while [ -e /run/writing ]; do i=$((i+1)); echo $i >> /mnt/writer.log; "
          "dd if=/dev/urandom of=/dev/vdb bs=4096 seek=$((256 + i % 256)) count=1 "
          "conv=notrunc 2>/dev/null; sync /mnt/writer.log; done")
TYPES = {1: "restore_type:1",
         2: "restore_type:2",
         3: "restore_type:3,ip_address:10.9.9.9,mac_address:52:54:00:12:34:56"}
RUN_TIMEOUT = 900
PLATFORM_WORK_TIMEOUT = 1200  # the longest a disk's task of the stand-in may take
# The module's words for a restore directory it keeps (a restore stopped after it asked for the
# deletion of the machine, of type 1, or while a disk's task of any type may still read from it),
# each followed by the directory at the end of its Error (kvbed.log_line).
KEPT = re.compile(r"The restore directory is kept(?: while the restoration of the disk ID: "
                  r"\S+ may still read from it)?: (.*) " + re.escape(kvbed.RESET) + "$",
                  re.MULTILINE)


class CycleFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CycleFailed(what)


def marker(cycle, when):
    return ("CYCLE %06d %s" % (cycle, when)).ljust(MARK_LENGTH).encode()


class Soak:
    def __init__(self, stack, bed, platform, server, work, rng, log):
        self.stack, self.bed, self.platform, self.server = stack, bed, platform, server
        self.work, self.rng, self.log = work, rng, log
        self.tmp = os.path.join(bed.work, "tmp")
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o755)
        self.host_id = None
        self.original_disks = None
        self.durations = {"backup": [], "restore": []}
        self.peaks = {"backup": [], "restore": []}

    # ---- the machine --------------------------------------------------------------------

    def fresh_machine(self):
        """Removes every machine and starts the original one again on new files."""
        self.remove_machines(keep=None)
        folder = hostbed.disk_folder(os.path.join(self.work, "original"))
        top = hostbed.make_chain(folder, "%d_%s" % DISKS[0])
        data = hostbed.make_qcow2(os.path.join(folder, "%d_%s.qcow2" % DISKS[1]))
        self.stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", top),
                                         hostbed.FileDisk("vdb", data)], wait_agent=True)
        self.original_disks = folder
        self.host_id = self.platform.add_real_vm("soak", DOMAIN, DISKS, host_id=VM)

    def domain(self):
        return self.stack.domain(self.platform.hosts[self.host_id]["live_domain"])

    def remove_machines(self, keep):
        """Every machine of the platform but `keep` goes: its domain, its files, its record."""
        with self.platform.lock:
            gone = [h for h in self.platform.hosts if h != keep]
        for host_id in gone:
            host = self.platform.hosts[host_id]
            if host.get("live_domain"):
                self.stack.domain(host["live_domain"]).stop()
            self.platform._remove_domain(host_id)
            with self.platform.lock:
                for disk in host["disks"]:
                    self.platform.disks.pop(disk, None)
                self.platform.hosts.pop(host_id, None)
                self.platform.list_cache = None
        if self.original_disks and (keep is None or self.platform.hosts.get(keep, {}).get(
                "live_domain") != DOMAIN):
            self.stack.domain(DOMAIN).stop()
            shutil.rmtree(self.original_disks, ignore_errors=True)
            self.original_disks = None

    # ---- one run of the module ----------------------------------------------------------

    def run(self, kind, args, kill_after=None):
        """Runs the module; with kill_after, sends it SIGTERM that many seconds in (when it
        still runs). Returns (result, record)."""
        run = self.bed.start(args)
        started = time.monotonic()
        peak, killed, last_line = 0, None, None
        while run.proc.poll() is None:
            peak = max(peak, hostbed.peak_memory_kib(run.pid) or 0)
            elapsed = time.monotonic() - started
            if kill_after is not None and killed is None and elapsed >= kill_after:
                lines = run.stdout_so_far().splitlines()
                last_line = lines[-1] if lines else ""
                run.signal(signal.SIGTERM)
                killed = round(elapsed, 2)
            if elapsed > RUN_TIMEOUT:
                how = run.kill()  # SIGTERM first: its own clean-up runs
                raise CycleFailed("%s ran longer than %d s and was %s" % (kind, RUN_TIMEOUT, how))
            time.sleep(0.02)
        result = run.wait(timeout=60)
        wall = time.monotonic() - started
        # The platform's own work may go on after a run that was stopped (a disk's task reading
        # the kept restore directory): everything after a run looks at a platform at rest.
        check(self.server.wait_idle(PLATFORM_WORK_TIMEOUT),
              "the platform's tasks still work %d s after the %s" % (PLATFORM_WORK_TIMEOUT, kind))
        record = {"run": kind, "rc": result.rc, "seconds": round(wall, 2), "peak_kib": peak}
        if killed is not None:
            record.update(sigterm_at=killed, last_stdout_line=last_line)
        self.log(record)
        self.peaks[kind].append(peak)
        if kill_after is None and result.rc == 0:
            self.durations[kind].append(wall)
        return result, record

    def backup_args(self, name):
        return ["-1", "-b", str(self.host_id), "-d", self.tmp, "-n", name, "-m", "media",
                "-T", "42"]

    def restore_args(self, name, restore_type):
        return ["-r", name, "-d", self.tmp, "-m", "media", "-T", "42", "-e",
                "last:true,wake_up_on_restore:yes," + TYPES[restore_type]]

    # ---- what must hold after every run -------------------------------------------------

    def assert_clean(self, result, products=()):
        """Nothing of a run may be left but its products (the backup's <name>.snap, which is
        the client's): no work files, lock files, processes or overlays (run() has waited for
        the platform's own work, so any process left is the module's)."""
        left = sorted(set(os.listdir(self.tmp)) - set(products))
        check(not left, "work files left in the work directory: %s" % left)
        locks = self.bed.path("var/korvessa-modules")
        left = sorted(os.listdir(locks)) if os.path.isdir(locks) else []
        check(not left, "resource lock files left: %s" % left)
        check(not self.processes_left(), "processes of the run left: %s" % self.processes_left())
        host = self.platform.hosts.get(self.host_id)
        if host and host.get("live_domain"):
            dom = self.domain()
            if dom.state() == "running":
                self.assert_own_files(dom)
                status = dom.agent("guest-fsfreeze-status", timeout=10, check=False)
                check(status in (None, "thawed"), "guest file systems left %s" % status)

    def assert_own_files(self, dom):
        sources = dom.sources(("file",))
        check(sources == self.own_sources, "domain %s not on its own files: %s (own %s)" % (
            dom.name, sources, self.own_sources))
        for path in sources.values():
            check(not path.startswith(self.tmp), "domain on an overlay: %s" % path)

    def processes_left(self):
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if self.tmp in cmdline or self.bed.root in cmdline:
                found.append("%s: %s" % (pid, cmdline.strip()))
        return found

    # ---- the guest ----------------------------------------------------------------------

    def write_markers(self, dom, cycle, when):
        dom.write_file("/mnt/cycle.txt", marker(cycle, when))
        dom.write_disk("/dev/vdb", MARK_OFFSET, marker(cycle, when))

    def start_writer(self, dom):
        dom.sh("rm -f /run/writing")
        return dom.agent("guest-exec", {"path": "/bin/sh", "arg": ["-c", WRITER]})["pid"]

    def stop_writer(self, dom, pid):
        dom.exec(["/bin/rm", "-f", "/run/writing"])
        deadline = time.monotonic() + 60
        while not dom.agent("guest-exec-status", {"pid": pid}).get("exited"):
            check(time.monotonic() < deadline, "the guest writer does not end")
            time.sleep(0.1)

    def check_restored_guest(self, dom, cycle):
        check(dom.state() == "running", "restored machine is %s" % dom.state())
        dom.wait_agent()
        check(dom.read_file("/mnt/cycle.txt") == marker(cycle, "before"),
              "restored /mnt/cycle.txt is not the backed-up one")
        rc, out, err = dom.exec(["/bin/dd", "if=/dev/vdb", "bs=4096", "skip=1", "count=1"])
        check(out[:MARK_LENGTH] == marker(cycle, "before"),
              "restored data disk marker %r" % out[:MARK_LENGTH])
        rc, _, _ = dom.exec(["/bin/sh", "-c", "test -e /mnt/after.txt"])
        check(rc != 0, "a file written after the backup is in the restored machine")
        rc, out, _ = dom.exec(["/bin/sh", "-c", "cat /mnt/writer.log 2>/dev/null; true"])
        lines = out.decode(errors="replace").split("\n")
        check(lines[-1] == "", "the writer's file ends in a cut line: %r" % lines[-1:])
        check(lines[:-1] == [str(i) for i in range(1, len(lines))],
              "the writer's file is not lines 1..k: %r" % lines[:5])
        return len(lines) - 1

    # ---- a cycle ------------------------------------------------------------------------

    def kill_plan(self):
        """(run, seconds) of the SIGTERM of an interrupting cycle."""
        usual = {kind: statistics.median(d) if d else 10.0 for kind, d in self.durations.items()}
        kind = self.rng.choices(["backup", "restore"], [usual["backup"], usual["restore"]])[0]
        return kind, round(self.rng.uniform(0.0, usual[kind]), 2)

    def cycle(self, n, interrupt):
        restore_type = (n - 1) % 3 + 1
        name = "soak%d" % n
        plan = self.kill_plan() if interrupt else (None, None)
        report = {"cycle": n, "restore_type": restore_type}
        if plan[0]:
            report["sigterm"] = {"run": plan[0], "after": plan[1]}
        dom = self.domain()
        self.own_sources = dom.sources(("file",))
        self.platform.clear_log()
        self.write_markers(dom, n, "before")
        writer = self.start_writer(dom)
        try:
            result, record = self.run("backup", self.backup_args(name),
                                      plan[1] if plan[0] == "backup" else None)
        finally:
            self.stop_writer(dom, writer)
        self.assert_clean(result, products=[name + ".snap"])
        if os.path.exists(os.path.join(self.tmp, name + ".snap")):
            os.remove(os.path.join(self.tmp, name + ".snap"))
        check(dom.state() == "running", "the machine is %s after the backup" % dom.state())
        if "sigterm_at" in record:
            report["sigterm"].update(exit=result.rc, phase=record["last_stdout_line"])
            report["outcome"] = "backup interrupted (exit %d)" % result.rc
            self.drop_archive(name)
            return report
        check(result.rc == 0, "backup exit %d:\n%s" % (result.rc, result.log))
        expected = domain_platform.backed_up_images(self.bed.kvfd_stored(name), self.scratch())
        self.write_markers(dom, n, "after")
        dom.write_file("/mnt/after.txt", b"written after the backup\n")

        result, record = self.run("restore", self.restore_args(name, restore_type),
                                  plan[1] if plan[0] == "restore" else None)
        if "sigterm_at" in record:
            report["sigterm"].update(exit=result.rc, phase=record["last_stdout_line"])
            # Once type 1 has asked for the deletion, and while a disk's task may still read
            # it, the unpacked backup stays, said so.
            rest = os.path.join(self.tmp, name + ".rest")
            said = KEPT.findall(result.log)
            check(all(d == rest for d in said), "kept a directory other than %s: %s" % (
                rest, said))
            kept = bool(said)
            check(kept or restore_type != 1 or self.host_id in self.platform.hosts,
                  "the machine was deleted and nothing says so:\n%s" % result.log)
            if kept:
                check(sorted(os.listdir(rest)) == sorted(["vm.config", "vm.disks"] +
                                                         list(expected)),
                      "the kept restore directory holds %s" % os.listdir(rest))
            self.assert_clean(result, products=[name + ".rest"] if kept else [])
            if restore_type == 1 and self.host_id not in self.platform.hosts:
                # deleted before the new one was made: as an operator would, make a new machine
                restore_type = report["run_again_as_type"] = 3
            result, record = self.run("restore", self.restore_args(name, restore_type))
        check(result.rc == 0, "restore exit %d:\n%s" % (result.rc, result.log))
        self.adopt_restored(restore_type)
        self.assert_clean(result)
        self.compare_disks(expected)
        report["writer_lines"] = self.check_restored_guest(self.domain(), n)
        self.own_sources = self.domain().sources(("file",))
        self.remove_machines(keep=self.host_id)
        self.drop_archive(name)
        report["outcome"] = "ok"
        return report

    def adopt_restored(self, restore_type):
        """The restored machine becomes the current one (types 1 and 3 make a new one)."""
        if restore_type != 2:
            self.host_id = max(self.platform.hosts)
        host = self.platform.hosts[self.host_id]
        check(host.get("live_domain"), "the restored machine has no domain")
        self.own_sources = {self.platform.disks[d]["target_dev"]: self.platform.disk_file(
            host, self.platform.disks[d]["target_dev"]) for d in host["disks"]}

    def compare_disks(self, expected):
        host = self.platform.hosts[self.host_id]
        targets = sorted(self.platform.disks[d]["target_dev"] for d in host["disks"])
        check(targets == sorted(expected), "restored disks %s, backed up %s" % (
            targets, sorted(expected)))
        for disk_id in host["disks"]:
            target = self.platform.disks[disk_id]["target_dev"]
            copy = self.platform.restored_copies.pop(disk_id, None)
            check(copy, "disk %s was not restored" % target)
            p = hostbed.run([hostbed.QEMU_IMG, "compare", "-q", "-f", "raw", "-F", "raw", copy,
                             expected[target]], check=False, timeout=600)
            os.remove(copy)
            check(p.returncode == 0, "disk %s differs from the backup: %s" % (
                target, p.stdout + p.stderr))

    def scratch(self):
        folder = os.path.join(self.work, "scratch")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder

    def drop_archive(self, name):
        shutil.rmtree(self.bed.path("var/kvfd/store/" + name), ignore_errors=True)
        for copy in self.platform.restored_copies.values():
            if os.path.exists(copy):
                os.remove(copy)
        self.platform.restored_copies.clear()

    def recover(self):
        """After a failed cycle: a fresh machine, an empty work directory, no locks."""
        for entry in os.listdir(self.tmp):
            path = os.path.join(self.tmp, entry)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        shutil.rmtree(self.bed.path("var/korvessa-modules"), ignore_errors=True)
        self.fresh_machine()


def summary(reports, soak, started):
    cycles = [r for r in reports if "seconds" in r]
    failed = [r for r in reports if r.get("outcome", "").startswith("FAILED")]
    normal = [r["seconds"] for r in cycles if "sigterm" not in r]
    interrupted = [r["seconds"] for r in cycles if "sigterm" in r]
    print("=" * 78)
    print("soak: %d cycles in %.1f min, %d failed" % (len(cycles), (time.monotonic() - started) / 60,
                                                     len(failed)))
    for r in failed:
        print("  cycle %d: %s" % (r["cycle"], r["outcome"]))
    for label, values in (("cycle", normal), ("interrupted cycle", interrupted)):
        if values:
            print("  time per %s: median %.1f s, mean %.1f s, max %.1f s (%d)" % (
                label, statistics.median(values), statistics.mean(values), max(values),
                len(values)))
    for kind in ("backup", "restore"):
        if soak.durations[kind]:
            print("  %s runs: median %.1f s" % (kind, statistics.median(soak.durations[kind])))
        if soak.peaks[kind]:
            print("  module peak memory during %s: max %.1f MiB, median %.1f MiB" % (
                kind, max(soak.peaks[kind]) / 1024, statistics.median(soak.peaks[kind]) / 1024))
    for r in cycles:
        if "sigterm" in r:
            print("  cycle %d: SIGTERM in the %s after %.2f s (exit %s, at %r): %s" % (
                r["cycle"], r["sigterm"]["run"], r["sigterm"]["after"],
                r["sigterm"].get("exit"), r["sigterm"].get("phase", "")[:60],
                r["outcome"].splitlines()[0]))
    return 1 if failed else 0


def main():
    parser = hostbed.script_arguments(__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--interrupt-every", type=int, default=10)
    parser.add_argument("--log", default="soak.jsonl")
    parser.add_argument("--stop-on-failure", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    log_file = open(args.log, "w")

    def log(record):
        log_file.write(json.dumps(record) + "\n")
        log_file.flush()

    log({"seed": seed, "cycles": args.cycles})
    print("soak: %d cycles, seed %d, log %s" % (args.cycles, seed, args.log))
    bed_dir = os.path.abspath(args.bed_dir)
    stack = hostbed.up(bed_dir)
    bed = kvbed.Bed(args.binary, args.build_dir, hostbed.MODULE_GRACE)
    started = time.monotonic()
    reports = []
    status = 1
    try:
        work = hostbed.disk_folder(tempfile.mkdtemp(prefix="soak-", dir=bed_dir))
        platform = domain_platform.DomainPlatform(stack, os.path.join(work, "platform"))
        platform.set_task_plan(polls=0)
        with platform_standin.Server(platform) as server:
            bed.write_module_config(server.url, timeout=600)
            bed.install_kvfd()
            bed.write_task_secret("42")
            soak = Soak(stack, bed, platform, server, work, random.Random(seed), log)
            soak.fresh_machine()
            for n in range(1, args.cycles + 1):
                cycle_started = time.monotonic()
                interrupt = args.interrupt_every and n % args.interrupt_every == 0
                try:
                    report = soak.cycle(n, interrupt)
                except Exception as e:  # noqa: BLE001 - every failure is reported, then recovered
                    detail = str(e) if isinstance(e, CycleFailed) else traceback.format_exc()
                    report = {"cycle": n, "outcome": "FAILED: " + detail}
                    if args.stop_on_failure:
                        reports.append(report)
                        log(report)
                        raise
                    soak.recover()
                report["seconds"] = round(time.monotonic() - cycle_started, 2)
                reports.append(report)
                log(report)
                print("cycle %d: %s (%.1f s)" % (n, report["outcome"].splitlines()[0],
                                                 report["seconds"]))
                sys.stdout.flush()
            soak.remove_machines(keep=None)
        status = summary(reports, soak, started)
    finally:
        bed.close()
        hostbed.down(bed_dir)
        log_file.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
