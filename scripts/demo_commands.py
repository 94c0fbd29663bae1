"""Shows the module at work on the black-box bed, one command after another."""

import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "tests", "beds")))
import kvbed  # noqa: E402
import platform_standin  # noqa: E402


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


def show_platform(bed):
    """-t and the listings against a small stand-in platform (two nodes, three machines)."""
    platform = platform_standin.Platform()
    platform.populate_small()
    with platform_standin.Server(platform) as server:
        bed.write_module_config(server.url)
        print("=" * 78)
        print("stand-in platform at %s, module configuration %s:" % (server.url,
                                                                     kvbed.MODULE_CONFIG))
        sys.stdout.write(open(bed.path(kvbed.MODULE_CONFIG)).read())
        show(bed, ["-t"], "client check")
        show(bed, ["-l"], "machines of the platform")
        show(bed, ["-L"], "machines with the header line")
        show(bed, ["-c"], "header line only")
        platform.set_panel("billmanager")
        show(bed, ["-t"], "client check against a platform of another panel")
        platform.set_panel("vmmanager")
        platform.add_rule("/vm/v3/host", status=503, times=1)
        show(bed, ["-l"], "a listing whose first machine-list request is answered with 503")
        platform.add_rule("/vm/v3/host", status=500,
                          body=platform_standin.error_object(5000, "database down"))
        show(bed, ["-L"], "a listing whose machine-list request fails")
        print("requests the platform received: %d, the last ones:" % len(platform.log))
        for request in platform.log[-4:]:
            print("  %s %s" % (request["method"], request["path"]))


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
        show_platform(bed)
        print("=" * 78)
        print("log file /opt/korvessa/log/kv_module_isp_vmmanager.log of these runs:")
        bed.run(["-V"])
        sys.stdout.write(bed.whole_log())
    finally:
        bed.close()


if __name__ == "__main__":
    main()
