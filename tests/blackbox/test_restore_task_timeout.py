"""A platform task that never ends inside a restore's deployment: it is followed for the time
allowed, 300 seconds, and then the restore fails, after the changes made so far. A suite of its
own, so that its five minutes run beside the other suites."""

import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from restore_bed import DEPLOY_SIG, RestoreBed  # noqa: E402


class TaskTimeOut(RestoreBed):
    def test_stop_task_that_stays_running(self):
        self.platform.set_task_script("stop", ["running"])
        r = self.restore("restore_type:2", timeout=900)
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", DEPLOY_SIG + ": stopping of the VM 101 timed out"), r)
        self.assertIn("Task: 9001 status: running\nThe task was broken due to timeout 300 sec... \n",
                      r.stdout)
        self.assertEqual(len(self.platform.requests_to("/vm/v3/task")), 300)
        self.assertEqual(self.changes(), [("POST", "/vm/v3/host/101/stop")])
        self.assertFalse(os.path.exists(self.rest))


if __name__ == "__main__":
    kvbed.main()
