"""The round trip of a running machine with a 2 GiB disk on the local real stack: a full backup,
then a restore of its disks (restore type 2), each timed and broken down by phase:

  archiver        the stand-in archiver's runs (timed by a wrapper around it);
  platform tasks  the changes the platform's tasks carry out (stop, writing the image, ...);
  polling waits   the module's one-second waits between the polls of an unfinished task;
  module          everything else: the module's own work and waiting on its tools (virsh,
                  qemu-img, the guest agent), its requests, its start and end.

    python3 bench_round_trip.py --binary build/kv_module_isp_vmmanager --build-dir build \\
        --bed-dir build/hostbed [--size-mib 2048]

The stack is brought up in --bed-dir and torn down at the end."""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "blackbox"))
sys.path.insert(0, HERE)

import domain_platform  # noqa: E402
import hostbed  # noqa: E402
import kvbed  # noqa: E402
import platform_standin  # noqa: E402

DOMAIN = "kvtb-bench"
VM = 951
POLL_SECONDS = 1.0  # the module's wait between two polls of an unfinished task
TIMING_WRAPPER = """#!/bin/sh
start=$(date +%s.%N)
/opt/korvessa/bin/kvfd.standin "$@"
rc=$?
echo "$start $(date +%s.%N)" >> /opt/korvessa/var/kvfd/times
exit $rc
"""


class Phases:
    def __init__(self, bed, platform):
        self.bed, self.platform = bed, platform

    def archiver_seconds(self):
        path = self.bed.path("var/kvfd/times")
        if not os.path.exists(path):
            return 0.0
        with open(path) as f:
            spans = [tuple(map(float, line.split())) for line in f if line.strip()]
        os.remove(path)
        return sum(end - start for start, end in spans)

    def platform_seconds(self):
        seconds = sum(self.platform.action_seconds.values())
        self.platform.action_seconds.clear()
        return seconds

    def polling_waits(self):
        polls = len(self.platform.requests_to("/vm/v3/task"))
        tasks = len({q["path"] for q in self.platform.requests_to("/vm/v3/task")})
        self.platform.clear_log()
        return (polls - tasks) * POLL_SECONDS

    def run(self, args):
        started = time.monotonic()
        r = self.bed.run(args, timeout=3600)
        wall = time.monotonic() - started
        if r.rc != 0:
            raise SystemExit("exit code %d\n%r" % (r.rc, r))
        phases = {"archiver": self.archiver_seconds(), "platform tasks": self.platform_seconds(),
                  "polling waits": self.polling_waits()}
        phases["module"] = wall - sum(phases.values())
        phases["wall"] = wall
        return phases


def machine(stack, folder, size_mib):
    """A running domain whose one disk (qcow2) is filled with random data."""
    d = hostbed.disk_folder(folder)
    noise = os.path.join(d, "noise.raw")
    with open("/dev/urandom", "rb") as src, open(noise, "wb") as out:
        for _ in range(size_mib):
            out.write(src.read(1 << 20))
    disk = os.path.join(d, "95_sys.qcow2")
    hostbed.run([hostbed.QEMU_IMG, "convert", "-f", "raw", "-O", "qcow2", noise, disk],
                timeout=1200)
    os.remove(noise)
    return stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", disk)], wait_agent=True)


def report(size_mib, backup, restore):
    rows = ["archiver", "platform tasks", "polling waits", "module", "wall"]
    print("round trip of a machine with a %d MiB disk (seconds)" % size_mib)
    print("%-16s %9s %9s %9s" % ("phase", "backup", "restore", "total"))
    for row in rows:
        print("%-16s %9.2f %9.2f %9.2f" % (row, backup[row], restore[row],
                                           backup[row] + restore[row]))
    whole = backup["wall"] + restore["wall"]
    own = backup["module"] + restore["module"]
    print("module's own share (polling waits excepted): %.2f%% of %.1f s" % (100 * own / whole,
                                                                            whole))


def main():
    parser = hostbed.script_arguments(__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=2048)
    args = parser.parse_args()
    bed_dir = os.path.abspath(args.bed_dir)
    stack = hostbed.up(bed_dir)
    bed = kvbed.Bed(args.binary, args.build_dir)
    try:
        work = hostbed.disk_folder(tempfile.mkdtemp(prefix="bench-", dir=bed_dir))
        dom = machine(stack, os.path.join(work, "disks"), args.size_mib)
        platform = domain_platform.DomainPlatform(stack, os.path.join(work, "platform"))
        platform.keep_restored_copies = False
        platform.set_task_plan(polls=1)
        platform.add_real_vm("bench", DOMAIN, [(95, "sys")], host_id=VM)
        with platform_standin.Server(platform) as server:
            bed.write_module_config(server.url, timeout=3600)
            bed.install_kvfd()
            os.rename(bed.path("bin/kvfd"), bed.path("bin/kvfd.standin"))
            bed.write("bin/kvfd", TIMING_WRAPPER, mode=0o755)
            bed.write_task_secret("42")
            tmp = os.path.join(work, "tmp")
            os.makedirs(tmp)
            phases = Phases(bed, platform)
            platform.clear_log()
            backup = phases.run(["-1", "-b", str(VM), "-d", tmp, "-n", "bench1", "-m", "media",
                                 "-T", "42"])
            restore = phases.run(["-r", "bench1", "-d", tmp, "-m", "media", "-T", "42", "-e",
                                  "last:true,restore_type:2"])
        dom.stop()
        report(args.size_mib, backup, restore)
    finally:
        bed.close()
        hostbed.down(bed_dir)


if __name__ == "__main__":
    main()
