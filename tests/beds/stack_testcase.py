"""Shared frame of the suites that run on the real host stack (see README.md).

A suite subclasses StackTestCase, which gives each test a fresh kvbed.Bed (self.bed, a private
mount namespace for the runs) and the running stack (self.stack, a hostbed.Bed), and ends with
stack_testcase.main(). ctest runs it as
    test_x.py --binary <module> --build-dir <build> --bed-dir <stack dir> --probe <kv_host_probe>
A stack that is not running makes every test fail with the reason; nothing is skipped.

One fault fails one test: each test starts from machines known to be right, and a test that
leaves one wrong fails and is followed by one that finds it right. Before each test and after
it, every domain that the suite defined (hostbed.Bed.own_domains) is checked: no block job, every
disk on its own file. What is wrong is put right (hostbed.Domain.put_right: a leftover job
pivoted or aborted, a disk committed back, as a last resort the domain defined again from its
definition). After the test, first the runs the test started and that still run are ended with
SIGTERM, SIGKILL only after hostbed.MODULE_GRACE (as is a run that outlives its time limit), so
that the module's own clean-up runs; only then the machines are judged.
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
    GRACE = hostbed.MODULE_GRACE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stack = hostbed.attach(_OWN.bed_dir)

    def setUp(self):
        self._beds = []
        super().setUp()
        # A test that left a machine wrong has failed already; what the class's set-up or a
        # frame that could not put it right left is said here.
        for dom, done in self.put_machines_right():
            sys.stderr.write("before %s: %s was not right; put right: %s\n"
                             % (self.id(), dom.name, "; ".join(done)))
        # runs before the bed's close (clean-ups run last first), after the test's own
        self.addCleanup(self.check_machines_after)

    def new_bed(self):
        bed = super().new_bed()
        self._beds.append(bed)
        return bed

    def put_machines_right(self):
        """[(domain, what was done)] for each domain of the suite that was not right."""
        return [(dom, done) for dom in self.stack.own_domains() for done in [dom.put_right()]
                if done]

    def check_machines_after(self):
        """Fails the test when it left a machine wrong, after putting it right."""
        for bed in self._beds:
            bed.end_runs()
        found = self.put_machines_right()
        if found:
            self.fail("the test left the machine wrong; put right for the next test: "
                      + " | ".join("%s: %s" % (dom.name, "; ".join(done)) for dom, done in found))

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
