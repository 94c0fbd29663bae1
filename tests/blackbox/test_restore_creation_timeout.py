"""A creation task that never ends after the platform gave the new machine's id: it is followed
for the time allowed, 300 seconds, and then the restore fails; the machine exists, so the Error
names it and says that its creation task did not finish. A suite of its own, so that its five
minutes run beside the other suites."""

import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from restore_bed import DEPLOY_SIG, RestoreBed  # noqa: E402


class CreationTimeOut(RestoreBed):
    def test_create_task_that_stays_running(self):
        self.platform.set_task_script("create", ["running"])
        r = self.restore("restore_type:1", timeout=900)
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": creation of the VM 104 timed out"), r)
        self.assertTrue(r.log_has(
            "Error", DEPLOY_SIG + ": the VM 101 was deleted; the VM 104 created in its place "
            "(created; its creation task did not finish) is not restored; the backup can be "
            "restored with restore_type 3. The restore directory is kept: " + self.rest), r)
        self.assertEqual(sorted(os.listdir(self.rest)), ["vda", "vdb", "vm.config", "vm.disks"])
        self.assertIn(104, self.platform.hosts)


if __name__ == "__main__":
    kvbed.main()
