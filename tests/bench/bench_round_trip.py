"""The round trip of a running machine with two disks (a --size-mib disk, 2 GiB by default,
and a 256 MiB one, both filled with random data) on the local real stack: a full backup, then
a restore of its disks (restore type 2), --rounds times (the machine is started again between
rounds), each run split into its shares (tests/bench/run_attribution.py):

  archiver        the stand-in archiver's runs;
  platform        the stand-in platform's own answering time, its tasks' work included (stop,
                  writing each image into its disk, ...);
  fixed waits     the one-second waits between the polls of an unfinished platform task, and
                  the pauses between a guest command's status polls;
  module          the rest: the module's own work and its tools (virsh, qemu-img, the guest
                  agent), its requests, its start and end; "removals" is the part of it spent
                  in its own unlink/rmdir calls (mostly the restored images).

Each run is followed by its floor: the same tool commands and REST requests by hand (the
restore's requests against the same stand-in, whose tasks then leave the stack alone and whose
image requests name a small placeholder file). Before each run the page cache is settled (sync,
the machine's disk files read once). Medians over the rounds.

    python3 bench_round_trip.py --binary build/kv_module_isp_vmmanager --build-dir build \\
        --bed-dir build/hostbed [--size-mib 2048] [--rounds 5]

The stack is brought up in --bed-dir and torn down at the end."""

import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "beds"))
sys.path.insert(0, HERE)

import domain_platform  # noqa: E402
import hostbed  # noqa: E402
import kvbed  # noqa: E402
import platform_standin  # noqa: E402
import run_attribution as ra  # noqa: E402
import tool_floor  # noqa: E402

DOMAIN = "kvtb-bench"
VM = 951
DATA_MIB = 256
GOAL_RESTORE_SECONDS = 0.15
GOAL_PEAK_MIB = 20.0


def random_qcow2(folder, name, size_mib):
    noise = os.path.join(folder, "noise.raw")
    with open("/dev/urandom", "rb") as src, open(noise, "wb") as out:
        for _ in range(size_mib):
            out.write(src.read(1 << 20))
    disk = os.path.join(folder, name)
    hostbed.run([hostbed.QEMU_IMG, "convert", "-f", "raw", "-O", "qcow2", noise, disk],
                timeout=1200)
    os.remove(noise)
    return disk


def machine(stack, folder, size_mib):
    """A running domain with two qcow2 disks filled with random data."""
    d = hostbed.disk_folder(folder)
    disks = [random_qcow2(d, "95_sys.qcow2", size_mib),
             random_qcow2(d, "96_data.qcow2", DATA_MIB)]
    dom = stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", disks[0]),
                                      hostbed.FileDisk("vdb", disks[1])], wait_agent=True)
    return dom, disks


class RoundTrip:
    def __init__(self, bed, platform, server, work):
        self.bed, self.platform, self.work = bed, platform, work
        self.floor = tool_floor.Floor(server.url, platform)
        self.placeholder = os.path.join(work, "placeholder.img")
        with open(self.placeholder, "wb") as f:
            f.write(b"\0" * 65536)
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.tmp)
        self.rounds = 0

    def traced(self, args, settle):
        ra.settle_page_cache(settle)
        r, trace, peak = ra.run_traced(self.bed, os.path.join(self.work, "trace"), args)
        if r.rc != 0:
            raise SystemExit("exit code %d\n%r" % (r.rc, r))
        return ra.Attribution(trace, self.platform, peak)

    def one(self, disks):
        self.rounds += 1
        name = "bench%d" % self.rounds
        backup = self.traced(["-1", "-b", str(VM), "-d", self.tmp, "-n", name, "-m", "media",
                              "-T", "42"], disks)
        backup.replay_floor(self.floor)
        restore = self.traced(["-r", name, "-d", self.tmp, "-m", "media", "-T", "42", "-e",
                               "last:true,restore_type:2"], disks)
        self.platform.acting = False
        try:
            restore.replay_floor(self.floor, self.image_body,
                                 lambda text: self.image_check(text, name, disks))
        finally:
            self.platform.acting = True
        shutil.rmtree(self.bed.path("var/kvfd/store/" + name))
        return backup, restore

    def image_check(self, text, name, disks):
        """The restore's check of an image it unpacked (gone with the restore directory by the
        time of the floor) made on the disk restored from it: the same format, the same size."""
        rest = "'%s/%s.rest/" % (self.tmp, name)
        if "qemu-img info" not in text or rest not in text:
            return None
        for target, disk in zip(("vda", "vdb"), disks):
            text = text.replace(rest + target + "'", "'%s'" % disk)
        return text

    def image_body(self, entry):
        if entry["path"].endswith("/from_image"):
            return json.dumps({"path": self.placeholder})
        return None


def report(backups, restores, out):
    m = ra.median
    rows = [("archiver", lambda r: r.archiver), ("platform", lambda r: r.platform),
            ("fixed waits", lambda r: r.waits), ("module", lambda r: r.module),
            ("  removals", lambda r: r.removals),
            ("  beyond floor", lambda r: sum(s for _, s in r.beyond)),
            ("span", lambda r: r.span), ("floor", lambda r: r.floor.seconds)]
    out("%-16s %9s %9s" % ("share (s)", "backup", "restore"))
    for label, value in rows:
        out("%-16s %9.3f %9.3f" % (label, m([value(r) for r in backups]),
                                   m([value(r) for r in restores])))
    for title, runs in (("backup", backups), ("restore", restores)):
        out("%s, by step:" % title)
        ra.step_table(runs, out)
        ra.gap_table(runs, out)
    backup_ratio = m([r.module / r.floor.seconds for r in backups])
    own = [r.module - r.removals for r in restores]
    restore_ratio = m([(r.module - r.removals) / r.floor.seconds for r in restores])
    out("backup: module/floor %.2f; without its own removals of its work files (which the "
        "floor does not do) %.2f" % (backup_ratio,
                                     m([(r.module - r.removals) / r.floor.seconds
                                        for r in backups])))
    out("restore: module less its removals %.3f s (goal <= %.2f s: %s), removals %.3f s, "
        "module less removals/floor %.2f" % (m(own), GOAL_RESTORE_SECONDS,
                                             "met" if m(own) <= GOAL_RESTORE_SECONDS
                                             else "missed", m([r.removals for r in restores]),
                                             restore_ratio))
    peak = max(r.peak_kib for r in backups + restores) / 1024.0
    out("module peak memory (VmHWM, max over all runs) %.1f MiB (goal < %.0f MiB: %s)" % (
        peak, GOAL_PEAK_MIB, "met" if peak < GOAL_PEAK_MIB else "missed"))


def main():
    parser = hostbed.script_arguments(__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    bed_dir = os.path.abspath(args.bed_dir)
    stack = hostbed.up(bed_dir, with_ceph=False)
    bed = kvbed.Bed(args.binary, args.build_dir)
    try:
        work = hostbed.disk_folder(tempfile.mkdtemp(prefix="bench-", dir=bed_dir))
        dom, disks = machine(stack, os.path.join(work, "disks"), args.size_mib)
        platform = domain_platform.DomainPlatform(stack, os.path.join(work, "platform"))
        platform.keep_restored_copies = False
        platform.set_task_plan(polls=1)
        platform.add_real_vm("bench", DOMAIN, [(95, "sys"), (96, "data")], host_id=VM)
        backups, restores = [], []
        with platform_standin.Server(platform) as server:
            bed.write_module_config(server.url, timeout=3600)
            bed.install_kvfd()
            bed.write_task_secret("42")
            trip = RoundTrip(bed, platform, server, work)
            for _ in range(args.rounds):
                backup, restore = trip.one(disks)
                backups.append(backup)
                restores.append(restore)
                hostbed.virsh("start", DOMAIN, timeout=120)
                dom.wait_agent()
        dom.stop()
        print("round trip of a machine with a %d MiB and a %d MiB disk, medians of %d rounds"
              % (args.size_mib, DATA_MIB, args.rounds))
        ra.describe_method(print)
        report(backups, restores, print)
    finally:
        bed.close()
        hostbed.down(bed_dir)


if __name__ == "__main__":
    main()
