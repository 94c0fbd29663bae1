#!/usr/bin/env python3
"""What a bed gives a test about one run: the run's own lines of the module's log (the runs of
a bed share one log file, which the module rotates), and a run that outlives its time limit
ended with SIGTERM first, SIGKILL only after the bed's grace, so that its own clean-up runs."""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "beds"))

import kvbed  # noqa: E402
from signal_bed import process_state  # noqa: E402

LOG = "/opt/korvessa/log/" + kvbed.LOG_NAME


def write(text):
    return "echo %s >> %s; " % (text, LOG)


def rotate(stamp):
    """The log rotated as the module rotates it: renamed to "<log>.<time>", a new file begun."""
    return "mv -n %s %s.2026-1-2H3-4-%s; " % (LOG, LOG, stamp)


def sh(bed, script, **kwargs):
    return bed.run(["-c", script], program="/bin/sh", **kwargs)


class OwnLogLines(kvbed.BedTestCase):
    def test_a_run_is_judged_by_its_own_lines(self):
        # (what an earlier run wrote, what the run writes ({w} its words, {n} its rotations),
        # its own lines)
        rows = [
            (write("earlier"), write("{w}1"), "{w}1\n"),
            (write("earlier"), "true", ""),
            ("true", write("{w}1"), "{w}1\n"),
            (write("earlier"), write("{w}1") + rotate("{n}") + write("{w}2"), "{w}1\n{w}2\n"),
            # a log rotated before the run, and twice during it
            (write("earlier") + rotate(0) + write("earlier2"),
             write("{w}1") + rotate("{n}") + write("{w}2") + rotate("1{n}") + write("{w}3"),
             "{w}1\n{w}2\n{w}3\n"),
            # two rotations within one tick of the file system's clock (the same modification
            # time), the second with the later second and a clash number
            (write("earlier"),
             write("{w}1") + rotate("{n}") + write("{w}2") + rotate("1{n}.1") + write("{w}3") +
             "touch -m -d @1700000000 %s.*; " % LOG,
             "{w}1\n{w}2\n{w}3\n"),
        ]
        for earlier, script, own in rows:
            with self.subTest(script=script):
                bed = self.new_bed()
                self.addCleanup(bed.close)
                self.assertEqual(sh(bed, earlier).rc, 0)
                self.assertEqual(sh(bed, script.format(w="ran", n=1)).log, own.format(w="ran"))
                running = bed.start(["-c", script.format(w="started", n=2)], program="/bin/sh")
                self.assertEqual(running.wait().log, own.format(w="started"))

    def test_the_module_run_after_a_failed_one_has_no_error(self):
        refused = self.bed.run(["-V", "-t"])
        self.assertEqual(refused.rc, 14, repr(refused))
        self.assertIn("wrong combination of options", refused.log)
        version = self.bed.run(["-V"])
        self.assertEqual(version.rc, 0, repr(version))
        self.assertNotIn("wrong combination of options", version.log)
        self.assertIn("wrong combination of options", self.bed.whole_log())

    def test_a_running_module_shows_its_own_lines_so_far(self):
        sh(self.bed, write("earlier"))
        running = self.bed.start(["-c", write("now") + "exec sleep 1000"], program="/bin/sh")
        deadline = time.monotonic() + 60
        while running.log_so_far() != "now\n" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(running.log_so_far(), "now\n")


# Records SIGTERM in a file and then ends (its clean-up), or ignores it.
CLEANS_UP = ("trap 'echo cleaned up > %s; exit 3' TERM; echo started; sleep 1000 & wait; "
             "sleep 1000")
IGNORES = "trap '' TERM; echo started; sleep 1000 & wait; sleep 1000"


def ending_cases(marker):
    """(a script, how the bed ends it past its time, whether its clean-up wrote marker)"""
    return [(CLEANS_UP % marker, "ended by SIGTERM (rc 3)", True),
            (IGNORES, "killed by SIGKILL: it still ran 3 s after SIGTERM", False)]


class EndedAfterItsTime(kvbed.BedTestCase):
    GRACE = 3

    def test_sigterm_first_then_sigkill_after_the_grace(self):
        marker = os.path.join(self.bed.work, "cleaned")
        for script, how, cleaned in ending_cases(marker):
            with self.subTest(how=how):
                if os.path.exists(marker):
                    os.remove(marker)
                started = time.monotonic()
                with self.assertRaises(kvbed.RunTimedOut) as caught:
                    sh(self.bed, write("logged") + script, timeout=2)
                took = time.monotonic() - started
                self.assertEqual(caught.exception.how, how)
                self.assertEqual(os.path.exists(marker), cleaned)
                self.assertEqual(caught.exception.result.stdout, "started\n")
                self.assertEqual(caught.exception.result.log, "logged\n")
                self.assertIn(how, str(caught.exception))
                self.assertGreaterEqual(took, 2 + (self.GRACE if not cleaned else 0))
                self.assertIsInstance(caught.exception, subprocess.TimeoutExpired)

    def test_a_run_in_the_background_is_ended_the_same_way(self):
        marker = os.path.join(self.bed.work, "cleaned")
        for script, how, cleaned in ending_cases(marker):
            with self.subTest(how=how):
                if os.path.exists(marker):
                    os.remove(marker)
                running = self.bed.start(["-c", script], program="/bin/sh")
                running.wait_for_stdout("started")
                # stopped, as a paused module is: SIGTERM alone would wait for ever
                running.signal(signal.SIGSTOP)
                self.assertEqual(running.kill(), how)
                self.assertEqual(os.path.exists(marker), cleaned)
                self.assertIsNone(process_state(running.pid))

    def test_without_a_grace_sigkill_at_once(self):
        bed = kvbed.Bed(kvbed.args().binary, kvbed.args().build_dir)
        self.addCleanup(bed.close)
        marker = os.path.join(bed.work, "cleaned")
        with self.assertRaises(kvbed.RunTimedOut) as caught:
            sh(bed, CLEANS_UP % marker, timeout=2)
        self.assertEqual(caught.exception.how, "killed by SIGKILL")
        self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    kvbed.main()
