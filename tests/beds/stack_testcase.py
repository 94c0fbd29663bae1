"""Shared frame of the suites that run on the real host stack (see README.md).

A suite subclasses StackTestCase, which gives each test a fresh kvbed.Bed (self.bed, a private
mount namespace for the runs) and the running stack (self.stack, a hostbed.Bed), and ends with
stack_testcase.main(). ctest runs it as
    test_x.py --binary <module> --build-dir <build> --bed-dir <stack dir> --probe <kv_host_probe>
A stack that is not running makes every test fail with the reason; nothing is skipped.
"""

import argparse
import json
import os
import sys

import hostbed
import kvbed

_OWN = None


class StackTestCase(kvbed.BedTestCase):
    stack = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stack = hostbed.attach(_OWN.bed_dir)

    def probe(self, *args, env=None, timeout=120):
        """Runs kv_host_probe in the bed; (parsed JSON of stdout, the run's Result)."""
        r = self.bed.run(list(args), program=_OWN.probe, env=env, timeout=timeout)
        try:
            return json.loads(r.stdout), r
        except ValueError:
            self.fail("probe printed no JSON: %r" % r)


def options():
    return _OWN


def main():
    global _OWN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bed-dir", required=True)
    parser.add_argument("--probe", required=True)
    _OWN, rest = parser.parse_known_args()
    _OWN.bed_dir = os.path.abspath(_OWN.bed_dir)
    _OWN.probe = os.path.abspath(_OWN.probe)
    sys.argv = [sys.argv[0]] + rest
    kvbed.main()
