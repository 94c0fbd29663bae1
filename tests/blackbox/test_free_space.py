"""The free-space check on a real ext4 file system, driven through the probe program
(tests/tools/kv_free_space_probe.cpp). ext4 keeps a share of its blocks for root: the space that
counts is what the caller may use, not every free block. The suite runs in a private mount
namespace of its own with a private /dev (tests/beds/blockdev_bed.py)."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import blockdev_bed  # noqa: E402

_ARGS = None
SUITE_DIR = None  # holds the private /dev's first mount point and every test's directory


class FreeSpace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=SUITE_DIR)
        self.addCleanup(blockdev_bed.teardown, self.dir)
        image = os.path.join(self.dir, "fs.img")
        blockdev_bed.make_ext4(image, 32)
        device = blockdev_bed.attach_loop(image)
        self.mount_point = os.path.join(self.dir, "mnt")
        os.makedirs(self.mount_point)
        blockdev_bed.run(["mount", "-t", "ext4", device, self.mount_point])

    def probe(self, path, need):
        r = subprocess.run([os.path.join(_ARGS.build_dir, "tests", "kv_free_space_probe"), path,
                            str(need)], capture_output=True, text=True)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.stdout.strip()

    def test_blocks_kept_for_root_do_not_count(self):
        info = os.statvfs(self.mount_point)
        available = info.f_bavail * info.f_frsize
        free = info.f_bfree * info.f_frsize
        # mkfs.ext4 keeps 5 % of the blocks for root
        self.assertGreater(free - available, 100 * info.f_frsize, info)
        cases = [
            ("nothing", 0, "enough"),
            ("all that the caller may use", available, "enough"),
            ("one byte more", available + 1, "short"),
            ("between the caller's and root's share", (available + free) // 2, "short"),
            ("every free block", free, "short"),
        ]
        inside = os.path.join(self.mount_point, "lost+found")
        for name, need, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.probe(self.mount_point, need), answer)
                self.assertEqual(self.probe(inside, need), answer)
        self.assertEqual(os.statvfs(self.mount_point).f_bfree, info.f_bfree)


def main():
    global _ARGS, SUITE_DIR
    blockdev_bed.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--build-dir", required=True)
    _ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        sys.exit("the free-space bed needs root (mount namespaces, loop devices)")
    SUITE_DIR = tempfile.mkdtemp(prefix="kvfree-")
    try:
        blockdev_bed.private_dev(SUITE_DIR)
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        blockdev_bed.teardown(SUITE_DIR)
    sys.exit(not program.result.wasSuccessful())


if __name__ == "__main__":
    main()
