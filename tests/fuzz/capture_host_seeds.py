#!/usr/bin/env python3
"""Captures the seed inputs of the host-side fuzz targets from the real stack of tests/hostbed:
what virsh and qemu-img answer for a domain with every kind of disk the module meets.

    flock /work/hostbed.lock tests/fuzz/capture_host_seeds.py --dir build/hostbed --out DIR

It starts the stack in --dir (and stops it again whatever happens), defines a domain with a
two-file chain, a single qcow2, a relative backing path, a symlinked source, a raw file, a Ceph
disk and an empty cdrom, and writes to DIR:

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
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "hostbed"))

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


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--dir", required=True, help="state directory of the stack it starts")
    ap.add_argument("--out", required=True, help="where the seeds go")
    a = ap.parse_args()
    bed = hostbed.up(a.dir)
    try:
        capture(bed, os.path.abspath(a.out))
    finally:
        hostbed.down(a.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
