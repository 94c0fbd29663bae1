#!/usr/bin/env python3
"""A shutdown signal in each phase of a backup on the real stack: while the guest's scripts are
looked for, started, answered and run, around the snapshot, the Ceph export, the archiver and
the commit. The guest runs its "after" script exactly once on every way out once "before" has
begun, and never beside it; the domain is left on its own files with nothing of the backup
behind, and the next backup succeeds at once."""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import backup_testcase  # noqa: E402
from backup_testcase import hostbed  # noqa: E402
import host_tool_standins  # noqa: E402

DOMAIN = "kvtb-backup-shutdown"
VM = 611


class Shutdown(backup_testcase.FaultCase):
    DOMAIN, VM, NAME, IDS = DOMAIN, VM, "shutdown", (161, 162, 163)

    def test_shutdown_in_each_phase(self):
        # Each phase sets the stage and gives the backup's parameters and a wait until the
        # backup has reached it.
        def before_script(virsh):
            self.dom.steer("before", "sleep 60")
            return ("script_before_snapshot:" + hostbed.STEERED_SCRIPT,
                    lambda run: run.wait_for_stdout("Run command '", timeout=120))

        def before_script_ending(virsh):
            # one second into a "before" of six, which ends within its bound
            self.dom.steer("before", "sleep 6")

            def reached(run):
                run.wait_for_stdout("Run command '", timeout=120)
                time.sleep(1)
            return "script_before_snapshot:" + hostbed.STEERED_SCRIPT, reached

        def before_lookup(virsh):
            # the test for the default script before "before": nothing has begun in the guest
            virsh.add_rule(['"-f"'], pass_on=True, sleep=30, times=1)
            return None, lambda run: self.wait_until(
                "the test for the default script",
                lambda: any('"-f"' in " ".join(c["argv"]) for c in virsh.calls()))

        def snapshots_created(virsh):
            return None, lambda run: run.wait_for_stdout("Snapshots created", timeout=180)

        def after_request(virsh):
            # the request that starts "after" is on its way to the agent (5 s): the shutdown
            # lets it finish, and "after" runs once
            virsh.add_rule(['"arg":["after"]'], pass_on=True, sleep=5, times=1)
            return None, lambda run: self.wait_until(
                "the request for \"after\"",
                lambda: any('"arg":["after"]' in " ".join(c["argv"]) for c in virsh.calls()))

        def before_request(delay):
            # `delay` s after the request that starts "before" appears: the guest may start the
            # script before its answer is back
            def phase(virsh):
                def reached(run):
                    self.wait_for_call(virsh, '"arg":["before"]')
                    time.sleep(delay)
                return None, reached
            phase.__name__ = "before_request_%d_ms" % round(delay * 1000)
            return phase

        def before_answer_held(virsh):
            # the guest runs "before"; the answer that gives its process id is held for 20 s
            virsh.add_rule(['"arg":["before"]'], pass_on=True, sleep_after=20, times=1)
            return None, lambda run: self.wait_until_ran("before")

        def after_answer_held(virsh):
            # the same for "after": it runs in the guest, its answer is on its way
            virsh.add_rule(['"arg":["after"]'], pass_on=True, sleep_after=20, times=1)
            return None, lambda run: self.wait_until_ran("after")

        def after_running(virsh):
            # "after" runs in the guest, the module waits for its end
            self.dom.steer("after", "sleep 10")
            return ("script_after_snapshot:" + hostbed.STEERED_SCRIPT,
                    lambda run: self.wait_until_ran("after"))

        def after_failing_twice(virsh):
            # the request for "after" fails in the preparation and once more in the release,
            # then the release's commit is under way
            virsh.add_rule(['"arg":["after"]'], rc=1, stderr="error: agent\n", times=2)
            virsh.add_rule(["blockcommit"], pass_on=True, sleep=30, times=1)
            return None, lambda run: self.wait_for_call(virsh, "blockcommit")

        def snapshot_done(virsh):
            # the snapshot is made while its virsh has not returned yet
            virsh.add_rule(["snapshot-create-as"], pass_on=True, sleep_after=30)
            return None, lambda run: self.wait_until("the overlays", self.on_overlays)

        def snapshot_not_begun(virsh):
            virsh.add_rule(["snapshot-create-as"], pass_on=True, sleep=30)
            return None, lambda run: self.wait_until(
                "the snapshot command",
                lambda: any("snapshot-create-as" in c["argv"] for c in virsh.calls()))

        def archiver(virsh):
            self.bed.kvfd_control(wait_for="/opt/korvessa/" + backup_testcase.GO)
            return None, lambda run: run.wait_for_stdout("KVFD PID: ", timeout=180)

        def commit(virsh):
            virsh.add_rule(["blockcommit"], pass_on=True, sleep=30, times=1)
            return None, lambda run: self.wait_until(
                "the first commit",
                lambda: any("blockcommit" in c["argv"] for c in virsh.calls()))

        def commit_done(virsh):
            virsh.add_rule(["blockcommit", "vda"], pass_on=True, sleep_after=30, times=1)
            return None, lambda run: self.wait_until(
                "the commit of vda",
                lambda: any("blockcommit" in c["argv"] for c in virsh.calls())
                and self.sources(self.dom)["vda"] == self.own["vda"])

        export = self.tmp + "/arch1.ceph.export.vdc"
        key_file = self.tmp + "/arch1.ceph.keyfile.vdc"

        def ceph_export(virsh):
            # the export file and the key file stand while qemu-img copies the device
            qemu_img = host_tool_standins.install(self.bed, "qemu-img")
            qemu_img.add_rule(["dd"], pass_on=True, sleep_after=30, times=1)
            return None, lambda run: self.wait_until(
                "the export", lambda: os.path.exists(export) and os.path.exists(key_file))

        # what the guest ran: "after" once, on every way out, once "before" began; the seconds
        # from the start of "before" to that of "after" in the guest, when they matter ("after"
        # waits for a "before" cut short, up to the bound of its time-out, 5 s, and 2 s more);
        # and whether a "before" outlived that bound
        everything = ["before", "freeze", "thaw", "after"]
        rows = [(before_script, signal.SIGTERM, ["before", "after"], (6, 20), True),
                (before_request(0), signal.SIGTERM, ["before", "after"], None, False),
                (before_request(0.015), signal.SIGTERM, ["before", "after"], None, False),
                (before_request(0.03), signal.SIGTERM, ["before", "after"], None, False),
                (before_answer_held, signal.SIGTERM, ["before", "after"], None, False),
                (before_answer_held, signal.SIGINT, ["before", "after"], None, False),
                (after_answer_held, signal.SIGTERM, everything, None, False),
                (after_running, signal.SIGINT, everything, None, False),
                (after_failing_twice, signal.SIGTERM, everything[:3], None, False),
                (before_script_ending, signal.SIGTERM, ["before", "after"], (6, 20), False),
                (before_lookup, signal.SIGTERM, [], None, False),
                (snapshot_done, signal.SIGINT, everything, None, False),
                (snapshots_created, signal.SIGTERM, everything, None, False),
                (after_request, signal.SIGINT, everything, None, False),
                (ceph_export, signal.SIGTERM, everything, None, False),
                (snapshot_not_begun, signal.SIGTERM, ["before", "after"], None, False),
                (archiver, signal.SIGINT, everything, None, False),
                (commit, signal.SIGTERM, everything, None, False),
                (commit_done, signal.SIGINT, everything, None, False)]
        outlived = re.compile(r"Warning: The guest's \"before\" script \(pid \d+\) is still "
                              r"running at its bound; the \"after\" script runs all the same")
        for phase, sig, ran, gap, warned in rows:
            with self.subTest(phase=phase.__name__, signal=sig):
                self.new_round()
                self.dom.clear_script_log()
                virsh = host_tool_standins.install(self.bed, "virsh")
                params, reached = phase(virsh)
                run = self.start_backup(self.vm, params)
                reached(run)
                run.signal(sig)
                r = run.wait(timeout=240)
                self.assertEqual(r.rc, 17, repr(r))
                self.assertTrue(r.log_has("Info", "Module was terminated. PID: %d" % run.pid),
                                repr(r))
                self.assertReleased(self.dom, self.own, r)
                self.assertGuestRan(ran, gap, r)
                self.assertEqual(bool(outlived.search(r.log)), warned, repr(r))
                if not ran:
                    # nor does the log say that "after" runs
                    self.assertNotIn("it runs now", r.log, repr(r))
                if phase.__name__ in ("after_request", "after_answer_held", "after_running"):
                    self.assertNotIn("it runs now", r.log, repr(r))
                if phase.__name__ == "after_failing_twice":
                    # tried once more by the release, and no more
                    requests = [c for c in virsh.calls() if '"arg":["after"]' in " ".join(c["argv"])]
                    self.assertEqual(len(requests), 2, repr(r))
                virsh.clear_rules()
                self.dom.steer("before", None)
                self.dom.steer("after", None)
                self.assertNextBackupSucceeds()

if __name__ == "__main__":
    backup_testcase.main()
