"""Shows the module's main job on the local real stack: a running machine is backed up, written
into, restored (disks only) and started again, with the stand-in platform acting on the real
domain and the stand-in archiver keeping the backup.

    python3 scripts/demo_main_job.py --binary build/kv_module_isp_vmmanager --build-dir build \\
        --bed-dir build/hostbed

The stack is brought up in --bed-dir and torn down at the end, whatever happened."""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "beds"))

import domain_platform  # noqa: E402
import hostbed  # noqa: E402
import kvbed  # noqa: E402
import platform_standin  # noqa: E402

DOMAIN = "kvtb-demo"
VM = 901
GREETING = "/mnt/greeting.txt"
# The stdout lines of the module worth showing, by their beginning.
KEY_LINES = ("MODULE PID:", "VM ID:", "   Disk:", "       /", "File list to backup", "Packed:", "Transferred:",
             "Unpacked:", "Task", "MAIN ", "Snapshots created", "Blockcommited")


def banner(text):
    print("=" * 78)
    print(text)
    sys.stdout.flush()


class Timed:
    def __init__(self, what):
        self.what = what

    def __enter__(self):
        self.started = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.started
        print("   (%s: %.1f s)" % (self.what, self.seconds))
        sys.stdout.flush()


def run(bed, args, title, every_line=False, timeout=900):
    banner("$ kv_module_isp_vmmanager " + " ".join(args) + "    # " + title)
    with Timed("took"):
        r = bed.run(args, timeout=timeout)
        for line in r.stdout.splitlines():
            if every_line or line.startswith(KEY_LINES) or " : " in line:
                print("   " + line)
        # the Info lines go to stderr as well; the errors and warnings are what matters here
        for line in r.stderr.splitlines():
            if "Error" in line or "Warning" in line:
                print("   [stderr] " + line)
        print("-> exit code %d" % r.rc)
    if r.rc != 0:
        raise SystemExit("the demo stops: exit code %d\n%s" % (r.rc, r.log))
    return r


def guest_text(dom, path):
    rc, out, _ = dom.exec(["/bin/sh", "-c", "cat '%s' 2>&1" % path])
    return out.decode(errors="replace").strip()


def main_job(stack, bed, work):
    d = hostbed.disk_folder(os.path.join(work, "disks"))
    top = hostbed.make_chain(d, "91_sys")
    data = hostbed.make_qcow2(os.path.join(d, "92_data.qcow2"))
    banner("a running machine: domain %s, vda %s (over %s), vdb %s" % (DOMAIN, top,
                                                                      "91_sys.base.raw", data))
    with Timed("domain started, guest agent answering"):
        dom = stack.start_domain(DOMAIN, [hostbed.FileDisk("vda", top),
                                          hostbed.FileDisk("vdb", data)], wait_agent=True)
    platform = domain_platform.DomainPlatform(stack, os.path.join(work, "platform"))
    platform.set_task_plan(polls=1)
    platform.add_real_vm("demo", DOMAIN, [(91, "sys"), (92, "data")], host_id=VM)
    with platform_standin.Server(platform) as server:
        bed.write_module_config(server.url, timeout=600)
        bed.install_kvfd()
        bed.write_task_secret("42")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        run(bed, ["-l"], "the machines of the platform", every_line=True)

        dom.write_file(GREETING, b"written before the backup\n")
        banner("guest: %s reads %r" % (GREETING, guest_text(dom, GREETING)))
        run(bed, ["-1", "-b", str(VM), "-d", tmp, "-n", "demo1", "-m", "media", "-T", "42"],
            "full backup of the running machine")
        expected = domain_platform.backed_up_images(bed.kvfd_stored("demo1"), work)

        dom.write_file(GREETING, b"written AFTER the backup\n")
        dom.write_file("/mnt/late.txt", b"a file made after the backup\n")
        banner("guest after the backup: %s reads %r, /mnt/late.txt reads %r" % (
            GREETING, guest_text(dom, GREETING), guest_text(dom, "/mnt/late.txt")))

        run(bed, ["-r", "demo1", "-d", tmp, "-m", "media", "-T", "42",
                  "-e", "last:true,restore_type:2,wake_up_on_restore:yes"],
            "restore: disks only, then start the machine")
        banner("each disk as restored against the backed-up state (qemu-img compare):")
        for disk_id in platform.hosts[VM]["disks"]:
            target = platform.disks[disk_id]["target_dev"]
            p = hostbed.run([hostbed.QEMU_IMG, "compare", "-f", "raw", "-F", "raw",
                             platform.restored_copies[disk_id], expected[target]], check=False)
            print("   %s: %s (exit code %d)" % (target, p.stdout.strip(), p.returncode))
        print("   platform tasks, seconds of work by action: %s" % ", ".join(
            "%s %.1f" % kv for kv in sorted(platform.action_seconds.items())))
        dom.wait_agent()
        banner("guest after the restore: %s reads %r; /mnt/late.txt: %r" % (
            GREETING, guest_text(dom, GREETING), guest_text(dom, "/mnt/late.txt")))
    dom.stop()


def main():
    parser = hostbed.script_arguments(__doc__.splitlines()[0])
    args = parser.parse_args()
    bed_dir = os.path.abspath(args.bed_dir)
    banner("$ hostbed.py up --dir %s    # libvirtd, QEMU, the guest, Ceph" % bed_dir)
    with Timed("stack up"):
        stack = hostbed.up(bed_dir)
    bed = kvbed.Bed(args.binary, args.build_dir)
    work = hostbed.disk_folder(tempfile.mkdtemp(prefix="demo-", dir=bed_dir))
    try:
        main_job(stack, bed, work)
    finally:
        bed.close()
        banner("$ hostbed.py down --dir %s" % bed_dir)
        with Timed("stack down"):
            hostbed.down(bed_dir)


if __name__ == "__main__":
    main()
