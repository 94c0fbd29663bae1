"""The bed of the framework's sequences: the scripted module (tests/tools/kv_scripted_module.cpp)
with the stand-in archiver, a work directory and one disk image to back up; the names of the
hooks as the scripted module logs their calls."""

import os
import time

import kvbed

LOAD = "load_module_config"
EXISTS = "resource_exists"
PREPARE = "prepare_resource_before_backup(0)"
PREPARE_REPLICA = "prepare_resource_before_backup(1)"
RELEASE = "release_resource_after_backup"
BEFORE = "before_restore"
AFTER = "after_restore"
LAST = "after_restore_last_file"
DEPLOY = "deployment(0)"
DEPLOY_REPLICA = "deployment(1)"
NO_GUARANTEE = ("The work of the module is completed without a guarantee of completeness and "
                "consistency of the data")


class ScriptedBed(kvbed.BedTestCase):
    """A bed with the stand-in archiver, a work directory and one disk image to back up."""

    def setUp(self):
        super().setUp()
        self.bed.install_kvfd()
        self.tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(self.tmp)
        self.disk = os.path.join(self.bed.work, "disk.img")
        with open(self.disk, "w") as f:
            f.write("disk content")
        self.hooks = os.path.join(self.bed.work, "hooks")
        self.restrictions = self.bed.path("etc/korvessa_restriction.list.scripted")
        # the backup client leaves a task secret for every task it starts the module for
        for task in ("4", "42"):
            self.bed.write_task_secret(task)

    def env(self, fail=(), **extra):
        env = {"KVTEST_HOOK_LOG": self.hooks, "KVTEST_LIST": self.disk + "\tvda.img\n",
               "KVTEST_FAIL": ",".join(fail)}
        env.update(extra)
        return env

    def run_module(self, args, fail=(), **extra):
        if os.path.exists(self.hooks):
            os.remove(self.hooks)
        return self.bed.run(args, program=self.bed.scripted_module(), env=self.env(fail, **extra))

    def start_module(self, args, fail=(), **extra):
        if os.path.exists(self.hooks):
            os.remove(self.hooks)
        return self.bed.start(args, program=self.bed.scripted_module(),
                              env=self.env(fail, **extra))

    def hook_calls(self):
        if not os.path.exists(self.hooks):
            return []
        with open(self.hooks) as f:
            return f.read().split()

    def wait_for_hook(self, name, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if name in self.hook_calls():
                return
            time.sleep(0.05)
        self.fail("hook %s was not reached: %r" % (name, self.hook_calls()))

    def backup_args(self, name="arch1", *extra, kind="-1"):
        return [kind, "-b", "vm1", "-d", self.tmp, "-n", name, "-m", "media", "-T", "42"] + list(
            extra)

    def backup(self, name="arch1"):
        r = self.run_module(self.backup_args(name))
        self.assertRun(r, 0)
        return os.path.join(self.tmp, name + ".snap")

    def restore_args(self, record="arch1", *extra):
        return ["-r", record, "-d", self.tmp, "-m", "media", "-T", "42"] + list(extra)

    def result_lines(self, name="arch1"):
        base = os.path.join(self.tmp, name)
        return ("MAIN ARCHIVE FILENAME:%s.snap\nMAIN SNAPSHOT FILENAME:%s.snap\n"
                "MAIN ARCHIVE SIGN FILENAME:%s.signature\n" % (base, base, base))
