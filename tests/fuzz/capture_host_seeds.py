#!/usr/bin/env python3
"""Captures the seed inputs of the host-side fuzz targets from the real stack of tests/hostbed:
what virsh and qemu-img answer for a domain with every kind of disk the module meets.

    flock /work/hostbed.lock tests/fuzz/capture_host_seeds.py --dir build/hostbed --out DIR \
        [--inputs disk_discovery,ceph_params,guest_agent]

It starts the stack in --dir (and stops it again whatever happens; without Ceph when only the
guest agent's answers are asked for), defines a domain with a two-file chain, a single qcow2, a
relative backing path, a symlinked source, a raw file, a Ceph disk and an empty cdrom, and
writes to DIR:

    disk_discovery/<disk>   the disk's input of fuzz_disk_discovery (see fuzz_disk_discovery.cpp):
                            "<id> <name>", the block list, then qemu-img's answer for each
                            image of its chain, separated by lines "%%"
    ceph_params/<target>    the disk's input of fuzz_ceph_params: its target device, the domain
                            XML (virsh dumpxml), virsh secret-list and the value of the stack's
                            Ceph secret, separated by lines "%%"

The folder of the images is written as "@DIR@", which the disk-discovery target replaces by a
scratch folder of its own holding files of the same names (fuzz_disk_discovery.cpp). The Ceph
key in the seeds is the throwaway key of the test stack that made them.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "beds"))

import hostbed  # noqa: E402

DOMAIN = "kvtb-fuzzseeds"
PLACEHOLDER = "@DIR@"
SEPARATOR = "%%\n"


def qemu_img(*args, cwd=None):
    return subprocess.run([hostbed.QEMU_IMG, *args], check=True, cwd=cwd, capture_output=True,
                          text=True).stdout


def image_info(path):
    return qemu_img("info", "--force-share", path, "--output=json")


def lay_out_disks(d):
    j = lambda *p: os.path.join(d, *p)
    hostbed.make_chain(d, "41_chain", size_mb=8, ext4=False)
    hostbed.make_qcow2(j("42_single.qcow2"))
    hostbed.make_qcow2(j("43_rel.base.qcow2"))
    qemu_img("create", "-q", "-f", "qcow2", "-b", "43_rel.base.qcow2", "-F", "qcow2",
             "43_rel.qcow2", cwd=d)
    for sub in ("real", "links"):
        hostbed.disk_folder(j(sub))
    hostbed.make_qcow2(j("real", "44_target.qcow2"))
    os.symlink("../real/44_target.qcow2", j("links", "44_link.qcow2"))
    hostbed.make_raw(j("45_raw.raw"), size_mb=8)
    return [hostbed.FileDisk("vda", j("41_chain.qcow2")),
            hostbed.FileDisk("vdb", j("42_single.qcow2")),
            hostbed.FileDisk("vdc", j("43_rel.qcow2")),
            hostbed.FileDisk("vdd", j("links", "44_link.qcow2")),
            hostbed.FileDisk("vde", j("45_raw.raw"), fmt="raw"),
            hostbed.RbdDisk("vdf"),
            hostbed.CdromDisk("hdc")]


def chain_of(path):
    """The image files of a chain as qemu-img names them, source first."""
    chain = [path]
    while True:
        info = image_info(chain[-1])
        marker = '"full-backing-filename": "'
        at = info.find(marker)
        if at < 0:
            return chain
        chain.append(info[at + len(marker):info.index('"', at + len(marker))])


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def capture(bed, out):
    d = hostbed.disk_folder(os.path.join(bed.dir, "fuzzseeds"))
    disks = lay_out_disks(d)
    dom = bed.start_domain(DOMAIN, disks, agent=False)
    try:
        hide = lambda text: text.replace(d, PLACEHOLDER)
        block_list = dom.block_list()
        xml = hostbed.virsh("dumpxml", DOMAIN).stdout
        secrets = hostbed.virsh("secret-list").stdout
        key = hostbed.virsh("secret-get-value", bed.ceph()["secret_uuid"]).stdout
        for target in ("vdf", "vda", "hdc"):
            write(os.path.join(out, "ceph_params", target),
                  SEPARATOR.join([target + "\n", hide(xml), secrets, key]))
        rows = {"41 chain": disks[0], "42 single": disks[1], "43 rel": disks[2],
                "44 link": disks[3], "45 raw": disks[4], "31 ceph": disks[5]}
        for key, disk in rows.items():
            parts = [key + "\n", hide(block_list)]
            if isinstance(disk, hostbed.FileDisk):
                parts += [hide(image_info(image)) for image in chain_of(disk.path)]
            write(os.path.join(out, "disk_discovery", key.replace(" ", "_")),
                  SEPARATOR.join(parts))
    finally:
        dom.stop()


def agent_command(domain, request):
    """virsh's answer to one guest-agent request, sent as the module sends it: LANG=C, the
    request as one argument, stderr merged into stdout."""
    return subprocess.run([hostbed.VIRSH, "qemu-agent-command", domain, request],
                          env=dict(os.environ, LANG="C"), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60).stdout


def exec_request(path, args, capture_output=False):
    """The module's "guest-exec" request (capture_output: the form that asks for the program's
    output, which the module never sends, for the answers with "out-data" and "err-data")."""
    extra = ',"capture-output":true' if capture_output else ""
    return ('{"execute":"guest-exec", "arguments":{"path":' + json.dumps(path) + ',"arg":[' +
            ", ".join(json.dumps(arg) for arg in args) + "]" + extra + "}}")


def run_in_guest(domain, path, args, capture_output=False, polls=60):
    """The answers to the start of a guest program and to each status request, 0.3 seconds
    apart, until it has exited (or polls requests were made)."""
    answers = [agent_command(domain, exec_request(path, args, capture_output))]
    try:
        pid = json.loads(answers[0])["return"]["pid"]
    except (ValueError, KeyError, TypeError):
        return answers  # the agent refused to start it
    for _ in range(polls):
        answers.append(agent_command(
            domain, '{"execute":"guest-exec-status", "arguments":{"pid":%d}}' % pid))
        if '"exited":true' in answers[-1]:
            break
        time.sleep(0.3)
    return answers


def capture_agent(bed, out):
    dom = bed.standard_domain()
    steered = hostbed.STEERED_SCRIPT
    dom.steer("fails", "fail 3")
    dom.steer("sleeps", "sleep 2")
    cases = {
        "script_before": (hostbed.DEFAULT_SCRIPT, ["before"], False),
        "script_fails": (steered, ["fails"], False),
        "script_sleeps": (steered, ["sleeps"], False),
        "script_two_args": (steered, ["-f", "/opt/korvessa/scripts/isp_vmmanager.sh"], False),
        "test_present": ("/usr/bin/test", ["-f", hostbed.DEFAULT_SCRIPT], False),
        "test_absent": ("/usr/bin/test", ["-f", "/opt/korvessa/scripts/none.sh"], False),
        "no_program": ("/opt/korvessa/scripts/none.sh", [""], False),
        "killed": ("/bin/sh", ["-c", "kill -9 $$"], False),
        "output_captured": ("/bin/sh", ["-c", "echo out; echo err >&2; exit 4"], True),
    }
    for name, (path, args, capture_output) in cases.items():
        write(os.path.join(out, "guest_agent", name),
              SEPARATOR.join(run_in_guest(dom.name, path, args, capture_output)))
    dom.clear_script_log()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dir", required=True, help="state directory of the stack it starts")
    ap.add_argument("--out", required=True, help="where the seeds go")
    ap.add_argument("--inputs", default="disk_discovery,ceph_params,guest_agent",
                    help="the targets whose seeds are captured, comma-separated "
                         "(disk_discovery and ceph_params come together)")
    a = ap.parse_args()
    inputs = set(a.inputs.split(","))
    unknown = inputs - {"disk_discovery", "ceph_params", "guest_agent"}
    if unknown:
        ap.error("no such input: %s" % ", ".join(sorted(unknown)))
    bed = hostbed.up(a.dir, with_ceph=bool(inputs & {"disk_discovery", "ceph_params"}))
    try:
        out = os.path.abspath(a.out)
        if inputs & {"disk_discovery", "ceph_params"}:
            capture(bed, out)
        if "guest_agent" in inputs:
            capture_agent(bed, out)
    finally:
        hostbed.down(a.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
