"""Shows the module at work on the black-box bed, one command after another."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvbed  # noqa: E402


def show(bed, args, title):
    print("=" * 78)
    print("$ kv_module_isp_vmmanager " + " ".join(args) + "    # " + title)
    r = bed.run(args)
    sys.stdout.write(r.stdout)
    if r.stdout and not r.stdout.endswith("\n"):
        print()
    for line in r.stderr.splitlines():
        print("[stderr] " + line)
    print("-> exit code %d" % r.rc)


def main():
    args, _ = kvbed.parse_args()
    bed = kvbed.Bed(args.binary, args.build_dir)
    try:
        show(bed, ["-V"], "version")
        show(bed, ["--show-module-properties"], "module properties")
        show(bed, ["--show-backup-options"], "special backup options")
        show(bed, ["-1"], "full backup supported?")
        show(bed, ["-2"], "incremental backup supported?")
        show(bed, ["-3"], "differential backup supported?")
        show(bed, ["-D"], "deduplication supported?")
        show(bed, ["-a"], "archiving supported?")
        show(bed, ["--autonomous"], "autonomous mode supported?")
        show(bed, ["--need_esign", "--verify_in_client_defined_storage"],
             "does verification need e-signature data?")
        show(bed, ["-V", "-t"], "a rejected command line")
        print("=" * 78)
        print("log file /opt/korvessa/log/kv_module_isp_vmmanager.log of these runs:")
        sys.stdout.write(bed.run(["-V"]).log)
    finally:
        bed.close()


if __name__ == "__main__":
    main()
