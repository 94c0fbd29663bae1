"""Remote backup: the scripted module runs its archiver on another host over ssh. ssh and scp are
stand-ins (remote_standin.py) that record their calls and emulate the host here: its commands
see the test's work directory and /opt/korvessa/var replaced by directories of the host's own,
so the host has the same paths with other content."""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from scripted_bed import EXISTS, LOAD, PREPARE, RELEASE, ScriptedBed  # noqa: E402
from signal_bed import kill_if_alive, process_state, wait_state  # noqa: E402

HOST = "backuphost"
USER = "backup"
SECRET = "/opt/korvessa/var/tasks//task_secret_42"
KEYS = "/opt/korvessa/keys/master-key,/opt/korvessa/keys/secret-key.pem"
SSH_OPTIONS = ["-o", "ConnectTimeout=5", "-o", "PasswordAuthentication=no", "-o",
               "PubkeyAuthentication=yes", "-o", "BatchMode=yes"]


class RemoteBed(ScriptedBed):
    def setUp(self):
        super().setUp()
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "beds",
                              "remote_standin.py")
        with open(source) as f:
            script = f.read()
        self.bed.add_standin("ssh", script)
        self.bed.add_standin("scp", script)
        # the emulated host: its own work directory (with the temporary directory and a disk of
        # other content) and its own /opt/korvessa/var
        self.host = os.path.join(self.bed.tmp, "host")
        self.host_work = os.path.join(self.host, "work")
        self.host_var = os.path.join(self.host, "var")
        self.host_tmp = os.path.join(self.host_work, "tmp")
        os.makedirs(self.host_tmp)
        os.makedirs(self.host_var)
        with open(os.path.join(self.host_work, "disk.img"), "w") as f:
            f.write("disk content on the remote host")
        self.configure()
        self.bed.write("var/tasks/task_secret_42", "secret of task 42\n", 0o600)
        self.name = "arch1"
        self.snap_dir = os.path.join(self.tmp, self.name + ".snap_dir")
        self.meta = os.path.join(self.snap_dir, self.name + ".meta")
        self.list = os.path.join(self.tmp, self.name + ".kvfd.list")

    def configure(self, fail=(), down=False):
        config = {"hosts": {HOST: {"binds": {self.bed.work: self.host_work,
                                             "/opt/korvessa/var": self.host_var},
                                   "down": down}},
                  "fail": list(fail)}
        self.bed.write("remote/config.json", json.dumps(config))

    def host_kvfd_control(self, **control):
        os.makedirs(os.path.join(self.host_var, "kvfd"), exist_ok=True)
        with open(os.path.join(self.host_var, "kvfd", "control.json"), "w") as f:
            json.dump(control, f)

    def host_kvfd_calls(self):
        path = os.path.join(self.host_var, "kvfd", "calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def calls(self):
        path = self.bed.path("remote/calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def clear_calls(self):
        for path in (self.bed.path("remote/calls.jsonl"), self.bed.path("log/" + kvbed.LOG_NAME)):
            if os.path.exists(path):
                os.remove(path)

    def remote_env(self, host=HOST, user=USER):
        return {"KVTEST_REMOTE_HOST": host, "KVTEST_REMOTE_USER": user}

    def run_remote(self, args=None, fail=(), host=HOST, user=USER):
        self.clear_calls()
        return self.run_module(args or self.backup_args(self.name), fail=fail,
                               **self.remote_env(host, user))

    @staticmethod
    def ssh(*remote):
        return ["-q", "-l", USER, HOST] + list(remote)

    def scp_up(self, path, target=None):
        return [path, "%s@%s:%s" % (USER, HOST, target or path)]

    def kvfd_command(self, extra=""):
        return ("cd / && /opt/korvessa/bin/kvfd -a sha2 -2  -b 16384 -c %s -x %s -z None "
                "-M media -N %s -T 42 -s %s -m %s%s 2>&1"
                % (self.list, KEYS, self.name, SECRET, self.meta, extra))

    def clean_up_calls(self):
        return [("ssh", self.ssh("rm %s %s %s" % (self.list, SECRET, self.meta))),
                ("ssh", self.ssh("rmdir " + self.snap_dir))]

    def argvs(self):
        return [(c["program"], c["argv"]) for c in self.calls()]

    def assertHostClean(self):
        """Nothing of the backup is left on the host (the archiver's own store aside)."""
        self.assertEqual(os.listdir(self.host_tmp), [])
        tasks = os.path.join(self.host_var, "tasks")
        self.assertEqual(os.listdir(tasks) if os.path.isdir(tasks) else [], [])


class RemoteBackup(RemoteBed):
    def test_backup_on_the_remote_host(self):
        r = self.run_remote()
        self.assertRun(r, 0)
        remote_kvfd = self.host_kvfd_calls()
        self.assertEqual(len(remote_kvfd), 1)
        self.assertEqual(self.bed.kvfd_calls(), [], "the local archiver does not run")
        self.assertEqual(self.argvs(), [
            ("ssh", self.ssh(*SSH_OPTIONS, "exit 0")),
            ("ssh", self.ssh("test -d " + self.tmp)),
            ("ssh", self.ssh("mkdir -p %s /opt/korvessa/var/tasks/" % self.snap_dir)),
            ("scp", self.scp_up(SECRET)),
            ("scp", self.scp_up(self.list)),
            ("ssh", self.ssh(self.kvfd_command())),
            ("ssh", self.ssh("test -f " + self.meta)),
            ("scp", ["%s@%s:%s" % (USER, HOST, self.meta), self.meta]),
        ] + self.clean_up_calls())
        # the archiver on the host read the host's disk and the copies of the list and secret
        store = os.path.join(self.host_var, "kvfd", "store", self.name)
        with open(os.path.join(store, "manifest.json")) as f:
            stored = json.load(f)
        self.assertEqual([entry["name"] for entry in stored], ["vda.img"])
        with open(os.path.join(store, stored[0]["stored"])) as f:
            self.assertEqual(f.read(), "disk content on the remote host")
        self.assertEqual(remote_kvfd[0]["argv"][remote_kvfd[0]["argv"].index("-s") + 1], SECRET)
        self.assertHostClean()
        # the meta file came back and was packed into the snapshot here
        self.assertEqual(r.stdout,
                         "MODULE PID:%d\nKVFD PID: %d\nPacked: 1 of 1 vda.img\n"
                         "Transferred: 1 files\n" % (int(r.stdout[11:r.stdout.index("\n")]),
                                                     remote_kvfd[0]["pid"])
                         + self.result_lines(self.name))
        self.assertEqual(sorted(os.listdir(self.tmp)), [self.name + ".kvfd.list",
                                                        self.name + ".snap"])
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
        for level, text in [
                ("Info", "Testing connection to remote host: " + HOST + "\n"),
                ("Info", "Creating directories on remote host: " + HOST + "\n"),
                ("Info", "Coping files to remote host: " + HOST + "\n"),
                ("Info", "Starting remote KVFD execution on remote host: " + HOST + "\n"),
                ("Info", "Remote KVFD execution finished successfully\n"),
                ("Info", "Coping resulting files from remote host: " + HOST + "\n"),
                ("Info", "Cleaning remote host\n")]:
            self.assertTrue(r.log_has(level, text), text + repr(r))

    def test_restriction_list_travels_with_the_backup(self):
        with open(self.restrictions, "w") as f:
            f.write("other\n")
        r = self.run_remote(self.backup_args(self.name, "-j"))
        self.assertRun(r, 0)
        remote_list = os.path.join(self.snap_dir, os.path.basename(self.restrictions))
        restrictions = "/opt/korvessa/etc/" + os.path.basename(self.restrictions)
        self.assertIn(("scp", self.scp_up(restrictions, self.snap_dir)), self.argvs())
        self.assertIn(("ssh", self.ssh(self.kvfd_command(" -X " + remote_list).replace(
            KEYS, KEYS + ",other"))), self.argvs())
        argv = self.host_kvfd_calls()[0]["argv"]
        self.assertEqual(argv[argv.index("-X") + 1], remote_list)
        self.assertEqual(self.argvs()[-2], ("ssh", self.ssh(
            "rm %s %s %s %s" % (self.list, SECRET, self.meta, remote_list))))
        self.assertHostClean()

    def test_failures_clean_the_remote_host(self):
        before_copy = [("ssh", self.ssh(*SSH_OPTIONS, "exit 0")),
                       ("ssh", self.ssh("test -d " + self.tmp)),
                       ("ssh", self.ssh("mkdir -p %s /opt/korvessa/var/tasks/" % self.snap_dir))]
        run = ("ssh", self.ssh(self.kvfd_command()))
        test_meta = ("ssh", self.ssh("test -f " + self.meta))
        cases = [
            # (name, stand-in failures, host archiver control, calls before the clean-up, Error)
            ("secret not copied", [{"program": "scp", "contains": "task_secret", "status": 1}],
             {}, before_copy + [("scp", self.scp_up(SECRET))],
             "bool KvModuleUniversal::make_backup_remotely(): the following command produced an "
             "error: /usr/bin/scp %s %s@%s:%s" % (SECRET, USER, HOST, SECRET)),
            ("archiver error flag", [], {"exit": 1},
             before_copy + [("scp", self.scp_up(SECRET)), ("scp", self.scp_up(self.list)), run],
             "bool KvModuleUniversal::make_backup_remotely(): remote KVFD command /usr/bin/ssh"),
            ("no meta file", [{"program": "ssh", "contains": "test -f", "status": 1}], {},
             before_copy + [("scp", self.scp_up(SECRET)), ("scp", self.scp_up(self.list)), run,
                            test_meta],
             "metafile: %s does not exist on remote host: %s" % (self.meta, HOST)),
            ("meta not copied back", [{"program": "scp", "contains": HOST + ":" + self.meta,
                                       "status": 1}], {},
             before_copy + [("scp", self.scp_up(SECRET)), ("scp", self.scp_up(self.list)), run,
                            test_meta, ("scp", ["%s@%s:%s" % (USER, HOST, self.meta),
                                                self.meta])],
             "the following command produced an error: /usr/bin/scp %s@%s:%s %s"
             % (USER, HOST, self.meta, self.meta)),
        ]
        for name, fail, control, calls, error in cases:
            with self.subTest(name):
                self.configure(fail=fail)
                self.host_kvfd_control(**control)
                r = self.run_remote()
                self.assertRun(r, 6)
                self.assertEqual(self.argvs(), calls + self.clean_up_calls())
                self.assertIn(error, r.log)
                self.assertHostClean()
                self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])
                self.assertNotIn("MAIN ARCHIVE FILENAME:", r.stdout)

    def test_failures_before_anything_was_copied(self):
        r = self.run_remote(host="unknownhost")
        self.assertRun(r, 6)
        self.assertEqual(len(self.calls()), 1)
        self.assertTrue(r.log_has("Error", "bool KvModuleUniversal::make_backup_remotely(): the "
                                  "ssh unable to connect. command output: ssh: Could not resolve "
                                  "hostname unknownhost: Name or service not known"), repr(r))
        self.assertIn("ssh connection failed to: unknownhost", r.log)

        os.rmdir(self.host_tmp)
        r = self.run_remote()
        self.assertRun(r, 6)
        self.assertEqual([argv for _, argv in self.argvs()],
                         [self.ssh(*SSH_OPTIONS, "exit 0"), self.ssh("test -d " + self.tmp)])
        self.assertTrue(r.log_has("Error", "bool KvModuleUniversal::make_backup_remotely()"
                                  "command output: folder: %s does not exist on remote host: %s"
                                  % (self.tmp, HOST)), repr(r))
        self.assertFalse(os.path.exists(self.host_tmp))

    def test_refused_before_any_connection(self):
        key = self.bed.write("etc/key", "key")
        signature = "bool KvModuleUniversal::make_backup_remotely(): "
        cases = [
            # (name, arguments, host, user, Error)
            ("autonomous", ["--autonomous", "-1", "-b", "vm1", "-d", self.tmp, "-n", "a"], HOST,
             USER, "Autonomous mode is not supported for remote backup kvfd mode"),
            ("signing", self.backup_args("a", "--dgst"), HOST, USER,
             "Digital signature is not supported for remote backup kvfd mode"),
            ("encryption", self.backup_args("a", "-C", "kuznyechik", "-k", key), HOST, USER,
             "Encrytping signature is not supported for remote backup kvfd mode"),
            ("option as host", self.backup_args("a"), "-oProxyCommand=touch /tmp/pwned", USER,
             'remote host name refused: "-oProxyCommand=touch /tmp/pwned"'),
            ("blank in host", self.backup_args("a"), "a b", USER,
             'remote host name refused: "a b"'),
            ("user and host in host", self.backup_args("a"), "root@other", USER,
             'remote host name refused: "root@other"'),
            ("shell text in host", self.backup_args("a"), "h;touch${IFS}pwned", USER,
             'remote host name refused: "h;touch${IFS}pwned"'),
            # a plain word that begins with "-" is an option to ssh and, as "-x@host:...", to scp
            ("dash as host", self.backup_args("a"), "-v", USER, 'remote host name refused: "-v"'),
            ("dash as user", self.backup_args("a"), HOST, "-x", 'remote user name refused: "-x"'),
            ("lone dash as user", self.backup_args("a"), HOST, "-",
             'remote user name refused: "-"'),
            ("IPv6 address", self.backup_args("a"), "::1", USER,
             'remote host name refused: "::1"'),
            ("option as user", self.backup_args("a"), HOST, "-oProxyCommand=x",
             'remote user name refused: "-oProxyCommand=x"'),
            ("empty user", self.backup_args("a"), HOST, "", 'remote user name refused: ""'),
            ("archive name with a blank", self.backup_args("a b"), HOST, USER,
             'remote backup cannot copy the path "%s/a b.kvfd.list"' % self.tmp),
            ("archive name with a command", self.backup_args("$(touch pwned)"), HOST, USER,
             'remote backup cannot copy the path "%s/$(touch pwned).kvfd.list"' % self.tmp),
            ("relative directory", ["-1", "-b", "vm1", "-d", "tmp", "-n", "a", "-m", "media",
                                    "-T", "42"], HOST, USER,
             'remote backup cannot copy the path "tmp"'),
            ("task id with a quote", ["-1", "-b", "vm1", "-d", self.tmp, "-n", "a", "-m",
                                      "media", "-T", "4'2"], HOST, USER,
             'remote backup cannot copy the path "%s4\'2"' % SECRET[:-2]),
        ]
        self.bed.write_task_secret("4'2")  # as the backup client leaves it for that task
        for name, args, host, user, error in cases:
            with self.subTest(name):
                r = self.run_remote(args, host=host, user=user)
                self.assertRun(r, 6)
                self.assertEqual(self.calls(), [])
                self.assertIn(signature + error, r.log)
                self.assertEqual(self.hook_calls()[-1], RELEASE)
        for root in (self.bed.work, self.host_work, "/", "/tmp"):
            self.assertFalse(os.path.exists(os.path.join(root, "pwned")), root)

    def test_hostile_values_reach_the_remote_archiver_unchanged(self):
        media = "m\"s -X /etc/passwd;touch pwned1 '$(touch pwned2)'`touch pwned3`"
        parameters = "worker_parallelism:1 -d /;touch pwned4"
        r = self.run_remote(["-1", "-b", "vm1", "-d", self.tmp, "-n", self.name, "-m", media,
                             "-T", "42", "-e", parameters])
        self.assertRun(r, 0)
        argv = self.host_kvfd_calls()[0]["argv"]
        self.assertEqual(argv[argv.index("-M") + 1], media)
        self.assertEqual(argv[argv.index("-e") + 1], parameters)
        self.assertNotIn("-d", argv)
        for root in (self.bed.work, self.host_work, "/", "/tmp", self.tmp):
            for marker in ("pwned1", "pwned2", "pwned3", "pwned4"):
                self.assertFalse(os.path.exists(os.path.join(root, marker)), marker)
        self.assertHostClean()


GO = "kvfd/go"  # in the host's /opt/korvessa/var: the host's archiver waits for it


class RemoteSignals(RemoteBed):
    def setUp(self):
        super().setUp()
        self.host_kvfd_control(wait_for="/opt/korvessa/var/" + GO)
        self.addCleanup(self.release_archiver)
        self.running = None

    def release_archiver(self):
        self.let_archiver_go()
        if self.running is not None:
            self.running.kill()

    def let_archiver_go(self):
        with open(os.path.join(self.host_var, GO), "w"):
            pass

    def start_remote_backup(self):
        """A remote backup whose archiver has reported its pid and waits; returns (run, pid of
        the local ssh client, pid of the archiver on the host)."""
        self.clear_calls()
        self.running = self.start_module(self.backup_args(self.name), **self.remote_env())
        line = self.running.wait_for_stdout("KVFD PID: ")
        archiver = int(line.split(":")[1])
        client = [c for c in self.calls() if c["program"] == "ssh"][-1]
        self.assertEqual(client["remote"], self.kvfd_command())
        for pid in (archiver, client["pid"]):
            self.addCleanup(kill_if_alive, pid)
        return self.running, client["pid"], archiver

    def test_pause_and_continue_act_on_the_local_ssh_client(self):
        run, client, archiver = self.start_remote_backup()
        run.signal(signal.SIGTSTP)
        wait_state(self, client, "T")
        # the remote archiver's id names a process of this machine here: it must not be touched
        time.sleep(0.5)
        self.assertIn(process_state(archiver), ("S", "R", "D"), "the archiver was not stopped")
        self.let_archiver_go()
        run.signal(signal.SIGCONT)
        r = run.wait(60)
        self.assertRun(r, 0)
        self.assertIn("sent signal 20 to the process: %d\n" % client, r.stdout)
        self.assertIn("sent signal 18 to the process: %d\n" % client, r.stdout)
        self.assertNotIn("to the process: %d\n" % archiver, r.stdout)
        self.assertIn(self.result_lines(self.name), r.stdout)
        self.assertHostClean()

    def test_shutdown_during_the_remote_run_cleans_the_remote_host(self):
        run, client, archiver = self.start_remote_backup()
        run.signal(signal.SIGTERM)
        r = run.wait(60)
        self.assertRun(r, 17)
        self.assertTrue(r.log_has("Info", "Module was terminated. PID: %d" % run.pid), repr(r))
        self.assertIsNone(process_state(client))
        self.assertIsNone(process_state(archiver))
        self.assertEqual(self.argvs()[-2:], self.clean_up_calls())
        self.assertHostClean()
        self.assertEqual(self.hook_calls(), [LOAD, EXISTS, PREPARE, RELEASE])


if __name__ == "__main__":
    kvbed.main()
