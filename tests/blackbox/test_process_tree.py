"""A shutdown ends the module's whole process tree and never the module itself: with a broken
process listing, and with a shell that would start its next command once its child is gone."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from scripted_bed import EXISTS, LOAD, PREPARE, RELEASE  # noqa: E402
from signal_bed import SignalBed, kill_if_alive, process_state  # noqa: E402


class ProcessTree(SignalBed):
    def test_broken_listing_never_ends_the_module(self):
        # ps missing (127), not executable (126) or failing (2): the children are found anyway
        for status in (127, 126, 2):
            with self.subTest(status=status):
                self.bed.add_standin("ps", "#!/bin/sh\nexit %d\n" % status)
                self.bed.kvfd_control(wait_for="/opt/korvessa/" + self.go, grandchild=True)
                run, kvfd = self.start_backup_with_archiver()
                grandchild = self.bed.kvfd_calls()[-1]["grandchild"]
                self.addCleanup(kill_if_alive, grandchild)
                run.signal(signal.SIGTERM)
                r = run.wait(60)
                self.assertTerminated(r)
                self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
                self.assertIsNone(process_state(kvfd))
                self.assertIsNone(process_state(grandchild))

    def test_a_shell_starts_nothing_that_outlives_the_module(self):
        # a plain shell must not start its next command once its child is ended; one that
        # ignores SIGTERM does start it during its grace, and that command must end too
        for name, shell in (("plain", ""), ("ignoring SIGTERM", "trap '' TERM; ")):
            with self.subTest(name):
                second = os.path.join(self.bed.work, "second.pid")
                if os.path.exists(second):
                    os.remove(second)
                self.addCleanup(self.kill_recorded, second)
                run = self.start(self.backup_args(), KVTEST_RUN_prepare_resource_before_backup=(
                    shell + "sleep 100; sh -c 'echo $$ > %s; exec sleep 101'" % second))
                self.wait_for_hook(PREPARE)
                time.sleep(0.5)
                run.signal(signal.SIGTERM)
                r = run.wait(60)
                self.assertTerminated(r)
                time.sleep(0.5)
                self.assertFalse(os.path.exists(second) and process_state(self.recorded(second)),
                                 "the shell's next command outlived the module")

    @property
    def go(self):
        import test_signals
        return test_signals.GO

    @staticmethod
    def recorded(path):
        try:
            with open(path) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def kill_recorded(self, path):
        pid = self.recorded(path)
        if pid:
            kill_if_alive(pid)


if __name__ == "__main__":
    kvbed.main()
