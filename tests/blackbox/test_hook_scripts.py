"""Hook scripts run by the framework from /opt/korvessa/scripts: a scripted module's client
check runs the script named in KVTEST_SCRIPT_check_client and fails when the script does."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from signal_bed import kill_if_alive, process_state  # noqa: E402

SCRIPTS = "/opt/korvessa/scripts"
RECORD = "var/script.args"  # each script writes its arguments here (inside the bed)

RECORDING_SCRIPT = """#!/bin/sh
for arg in "$@"; do printf '%s|' "$arg"; done > /opt/korvessa/var/script.args
echo "script output line"
exit {status}
"""


class HookScripts(kvbed.BedTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.bed.path("scripts"))
        self.hooks = os.path.join(self.bed.work, "hooks")

    def script(self, name, status=0, text=None):
        return self.bed.write("scripts/" + name, text or RECORDING_SCRIPT.format(status=status),
                              0o755)

    def run_check(self, setting):
        env = {"KVTEST_HOOK_LOG": self.hooks, "KVTEST_SCRIPT_check_client": setting}
        return self.bed.run(["-t"], program=self.bed.scripted_module(), env=env)

    def fresh_run(self):
        """Removes what the previous row left: the recorded arguments and the log."""
        for relative in (RECORD, "log/" + kvbed.LOG_NAME):
            if os.path.exists(self.bed.path(relative)):
                os.remove(self.bed.path(relative))

    def wait_for_file(self, path, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return
            time.sleep(0.05)
        self.fail("no file " + path)

    def test_script_outcomes(self):
        self.script("ok.sh")
        self.script("three.sh", status=3)
        self.script("my script's.sh")
        os.makedirs(self.bed.path("scripts/dir.sh"))
        cases = [
            # (setting, exit code, arguments the script saw or None, log lines)
            (SCRIPTS + "/ok.sh\tbefore /dev/sda", 0, "before|/dev/sda|",
             [("Info", 'Run script. Script name: "%s/ok.sh" before /dev/sda\n' % SCRIPTS),
              ("Info", "script output line\n"), ("Info", "Script returned code: 0\n")]),
            ("/tmp/ok.sh\tafter", 0, "after|",
             [("Warning", "Change script path to: " + SCRIPTS),
              ("Info", 'Run script. Script name: "%s/ok.sh" after\n' % SCRIPTS)]),
            ("ok.sh", 0, "", [("Warning", "Change script path to: " + SCRIPTS)]),
            (SCRIPTS + "/three.sh\tx", 2, "x|",
             [("Info", "script output line\n"), ("Info", "Script returned code: 3\n"),
              ("Warning", "Script returns code is not NULL")]),
            (SCRIPTS + "/my script's.sh\t'a b' c", 0, "a b|c|", []),
            (SCRIPTS + "/none.sh\tx", 2, None,
             [("Error", 'Script doesn\'t exist: "%s/none.sh"' % SCRIPTS)]),
            (SCRIPTS + "/dir.sh", 2, None, [("Error", '"%s/dir.sh" is not a regular file' % SCRIPTS)]),
            # a parent directory name leaves the scripts directory itself, which is no script
            (SCRIPTS + "/sub/..", 2, None, [("Error", '"%s/.." is not a regular file' % SCRIPTS)]),
        ]
        for setting, rc, args, lines in cases:
            with self.subTest(setting):
                self.fresh_run()
                r = self.run_check(setting)
                self.assertRun(r, rc)
                if args is None:
                    self.assertFalse(os.path.exists(self.bed.path(RECORD)))
                else:
                    with open(self.bed.path(RECORD)) as f:
                        self.assertEqual(f.read(), args)
                for level, text in lines:
                    self.assertTrue(r.log_has(level, text), "%s %r\n%r" % (level, text, r))
                changed = r.log_has("Warning", "Change script path to: " + SCRIPTS)
                self.assertEqual(changed, os.path.dirname(setting.split("\t")[0]) != SCRIPTS,
                                 repr(r))

    def test_a_hanging_script_ends_with_the_module_on_sigterm(self):
        self.script("hang.sh", text="#!/bin/sh\necho $$ > /opt/korvessa/var/hang.pid\n"
                                    "exec sleep 1000\n")
        env = {"KVTEST_HOOK_LOG": self.hooks,
               "KVTEST_SCRIPT_check_client": SCRIPTS + "/hang.sh"}
        run = self.bed.start(["-t"], program=self.bed.scripted_module(), env=env)
        self.addCleanup(run.kill)
        pid_file = self.bed.path("var/hang.pid")
        self.wait_for_file(pid_file)
        with open(pid_file) as f:
            script = int(f.read())
        self.addCleanup(kill_if_alive, script)
        # the script stays until the module is told to end
        time.sleep(1)
        self.assertEqual(process_state(script), "S")
        self.assertIsNone(run.proc.poll())
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertRun(r, 17)
        self.assertIsNone(process_state(script))
        self.assertTrue(r.log_has("Info", "Module was terminated. PID: %d" % run.pid), repr(r))
        self.assertNotIn("Script returns code is not NULL", r.log)


if __name__ == "__main__":
    kvbed.main()
