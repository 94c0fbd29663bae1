"""A deletion task that never ends while the platform deletes the machine: it is followed for
the time allowed, 300 seconds, and then the restore fails; the machine may be gone, so the
unpacked backup stays and the Error says how to restore it. A suite of its own, so that its five
minutes run beside the other suites."""

import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from restore_bed import DEPLOY_SIG, RestoreBed  # noqa: E402


class DeletionTimeOut(RestoreBed):
    def test_delete_task_that_stays_running_while_the_machine_goes(self):
        self.platform.set_task_script("delete", ["running"])
        delete = self.platform._delete

        def deleting(host_id, query):
            reply = delete(host_id, query)
            self.platform.hosts.pop(host_id)  # the machine goes; its task never ends
            return reply

        self.platform._delete = deleting
        r = self.restore("restore_type:1", timeout=900)
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": deletion of the VM 101 timed out"), r)
        self.assertTrue(r.log_has(
            "Error", DEPLOY_SIG + ": the deletion of the VM 101 was requested and may have been "
            "carried out; the backup can be restored with restore_type 3. The restore directory "
            "is kept: " + self.rest), r)
        self.assertEqual(sorted(os.listdir(self.rest)), ["vda", "vdb", "vm.config", "vm.disks"])
        self.assertNotIn(101, self.platform.hosts)


if __name__ == "__main__":
    kvbed.main()
