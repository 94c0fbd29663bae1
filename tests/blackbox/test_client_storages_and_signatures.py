"""Client-defined storages and electronic signatures with the real binary: the task's encrypted
storage records at start-up, the e-signature question, the deletion request (operation 19) and
the verification (operation 20) with the real openssl and the stand-in archiver's --verify.

The storage-methods files are encrypted here with OpenSSL's GOST provider (kuznyechik-ctr), an
implementation independent of the module's own cipher."""

import io
import os
import re
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
from scripted_bed import ScriptedBed  # noqa: E402

TASK = "77"
MAIN_ERROR = "int main(int, char**): wrong combination of options"
IV = "5471000000000000"  # the counter block: "Tq", then zero bytes
RECORD_DIR = '{"id": 12, "method": {"local-directory": "/srv/backups"}}'
RECORD_S3 = '{"id": 5, "method": {"s3": {"bucket": "b"}}}'
RECORD_DEFAULT = '{"id": 3, "method": {}}'
DEBUG_LOGGER = kvbed.LOGGER_DEFAULTS.replace("log_level Info", "log_level Debug")


def openssl(*args, data=None):
    proc = subprocess.run(["openssl"] + list(args), input=data, capture_output=True)
    if proc.returncode != 0:
        raise AssertionError("openssl %r failed: %s" % (args, proc.stderr.decode()))
    return proc.stdout


def encrypt_storage_methods(plaintext, secret_line):
    """The storage-methods file for a task secret line, made by OpenSSL's GOST provider."""
    key = secret_line.encode()[:32].ljust(32, b"\0")
    return openssl("enc", "-provider", "gostprov", "-provider", "default", "-kuznyechik-ctr",
                   "-K", key.hex(), "-iv", IV, data=plaintext.encode())


class StorageBed(kvbed.BedTestCase):
    def setUp(self):
        super().setUp()
        self.bed.write("etc/kv_logger.config", DEBUG_LOGGER)
        self.bed.write_module_config("http://127.0.0.1:9")
        self.tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(self.tmp)

    def write_storages(self, plaintext, secret="s3cret"):
        self.bed.write_task_secret(TASK, secret + "\nsecond line is not key material\n")
        path = self.bed.path("var/tasks/%s.client_defined_storages" % TASK)
        with open(path, "wb") as f:
            f.write(encrypt_storage_methods(plaintext, secret))

    def backup(self):
        return self.bed.run(["-1", "-b", "vm1", "-d", self.tmp, "-n", "a", "-m", "media",
                             "-T", TASK])


class StartUp(StorageBed):
    OPERATIONS = {
        "backup": ["-1", "-b", "vm1", "-m", "media"],
        "restore": ["-r", "rec1", "-m", "media"],
        "deletion": ["--delete_from_client_defined_storage", "{}"],
        "verification": ["--verify_in_client_defined_storage"],
    }

    def test_missing_task_secret_fails_the_start_of_every_storage_operation(self):
        for name, args in self.OPERATIONS.items():
            with self.subTest(name):
                r = self.run_fresh(args + ["-T", TASK])
                self.assertRun(r, 14, "")
                self.assertTrue(r.log_has(
                    "Error", "bool KvModuleUniversal::load_client_defined_storages(): task secret "
                    "file doesn't exist: /opt/korvessa/var/tasks//task_secret_" + TASK), repr(r))
                self.assertTrue(r.log_has("Error", "bool KvModuleUniversal::init(int, char**): "
                                          "Can't load cliend defined storages info"), repr(r))

    def test_records_of_any_type_end_the_start_with_the_first_records_type(self):
        # secrets shorter than, exactly and longer than the 32 key bytes
        cases = [
            ("short secret", "s3cret", [RECORD_DIR, RECORD_S3], 1, 2),
            ("32-byte secret", "k" * 32, [RECORD_S3, RECORD_DIR], 2, 2),
            ("long secret", "0123456789abcdef" * 3, [RECORD_DEFAULT], 3, 1),
            ("bad lines dropped", "s3cret",
             ["not json", '{"id": 3.5, "method": {}}', '{"id": 1e3, "method": {}}',
              '{"id": 18446744073709551616, "method": {}}', '["id", "method"]',
              '{"id": 1}', "", RECORD_S3], 2, 1),
        ]
        for name, secret, records, first_type, count in cases:
            with self.subTest(name):
                self.setUp()
                self.write_storages("\n".join(records) + "\n", secret)
                r = self.backup()
                self.assertRun(r, 14, "")
                self.assertTrue(r.log_has("Debug", "CLient defined methods of access to the "
                                          "storage: %d" % count), repr(r))
                self.assertTrue(r.log_has("Info", "The module doesn't support client defined "
                                          "storage type: %d\n" % first_type), repr(r))
                self.assertTrue(r.log_has(
                    "Error", "bool KvModuleUniversal::init(int, char**): can't prepare the "
                    "module to work with client defined storage"), repr(r))
                self.assertTrue(r.log_has("Error", MAIN_ERROR), repr(r))

    def test_nul_padding_is_ignored(self):
        text = RECORD_DEFAULT + "\n\n" + RECORD_DIR
        self.write_storages(text + "\0" * (32 - len(text) % 16))
        r = self.backup()
        self.assertRun(r, 14, "")
        self.assertTrue(r.log_has("Debug", "CLient defined methods of access to the storage: 2"),
                        repr(r))
        self.assertTrue(r.log_has("Info", "The module doesn't support client defined storage "
                                  "type: 3\n"), repr(r))

    def test_the_operation_goes_on_without_usable_records(self):
        cases = [
            # (name, secret file content or None for no storage file, log check)
            ("empty secret", "\nline two\n", ("Error", "bool KvModuleUniversal::"
                                              "load_client_defined_storages(): task secret is "
                                              "empty")),
            ("no storage file", "s3cret\n", None),
            ("only bad records", "s3cret\n",
             ("Debug", "0 methods of access to client defined storage loaded")),
        ]
        for name, secret, line in cases:
            with self.subTest(name):
                self.setUp()
                self.bed.write_task_secret(TASK, secret)
                if name == "only bad records":
                    self.write_storages('{"id": 1}\n', "s3cret")
                r = self.backup()
                # the backup goes on to its configuration (the stand-in platform is not there)
                self.assertRegex(r.stdout, r"^MODULE PID:\d+\n")
                self.assertNotEqual(r.rc, 14, repr(r))
                if line:
                    self.assertTrue(r.log_has(*line), repr(r))

    def test_the_esign_question_loads_no_storages(self):
        cases = [
            (["--verify_in_client_defined_storage"], 0),
            (["-1", "-b", "vm1", "-m", "media"], 14),
            (["-r", "rec1", "-m", "media"], 14),
            (["--delete_from_client_defined_storage", "{}"], 14),
        ]
        for args, rc in cases:
            with self.subTest(args[0]):
                # no task secret file: loading would fail the start
                r = self.run_fresh(args + ["-T", TASK, "--need_esign"])
                self.assertRun(r, rc, "")


class ServedStorages(ScriptedBed):
    """A module that serves local-directory and default storages (the scripted module): the
    backup goes into the first usable storage in autonomous mode."""

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.bed.work, "store")
        os.makedirs(self.store)

    def backup_into(self, records):
        self.bed.write_task_secret(TASK, "s3cret\n")
        path = self.bed.path("var/tasks/%s.client_defined_storages" % TASK)
        with open(path, "wb") as f:
            f.write(encrypt_storage_methods("\n".join(records), "s3cret"))
        return self.run_module(["-1", "-b", "vm1", "-d", self.tmp, "-n", "arch", "-m", "media",
                                "-T", TASK], KVTEST_STORAGE_TYPES="1,3")

    def test_a_backup_goes_into_the_first_usable_directory(self):
        missing = os.path.join(self.bed.work, "missing")
        r = self.backup_into([
            '{"id": 11, "method": {"local-directory": "%s"}}' % missing,
            '{"id": 12, "method": {"local-directory": "%s"}}' % self.store])
        self.assertRun(r, 0)
        archive = os.path.join(self.store, "arch")
        self.assertIn("CLIENT DEFINED STORAGE:local-directory@12\n"
                      "MAIN ARCHIVE FILENAME:%s.kvfd\n" % archive, r.stdout)
        argv = self.bed.kvfd_calls()[-1]["argv"]
        self.assertEqual(argv[argv.index("-n") + 1], archive + ".kvfd")
        self.assertNotIn("-M", argv)
        self.assertTrue(os.path.exists(archive + ".snap"))
        self.assertTrue(r.log_has("Error", missing + " doen't exist"), repr(r))

    def test_the_default_storage_keeps_the_directory(self):
        r = self.backup_into(['{"id": 3, "method": {}}'])
        self.assertRun(r, 0)
        self.assertIn("CLIENT DEFINED STORAGE:default@3\nMAIN ARCHIVE FILENAME:%s.kvfd\n"
                      % os.path.join(self.tmp, "arch"), r.stdout)

    def test_no_usable_storage(self):
        r = self.backup_into(['{"id": 11, "method": {"local-directory": "/nonexistent/x"}}'])
        self.assertRun(r, 14, "")
        self.assertTrue(r.log_has("Error", "There is no good client defined storage"), repr(r))
        self.assertEqual(self.bed.kvfd_calls(), [])


class Deletion(StorageBed):
    def delete(self, request, *extra):
        return self.bed.run(["--delete_from_client_defined_storage", request] + list(extra))

    def test_requests(self):
        signature = ("bool KvModuleUniversal::parse_json_of_client_defined_storage(const string&, "
                     "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)")
        cases = [
            # coloured log lines have their blanks collapsed and trimmed
            ("{}", 0, [("Warning", "Type: 3")]),
            ('{"a": "local-directory@/srv/x", "b": "s3@cfg", "c": ""}', 0,
             [("Warning", "Type: 1 /srv/x"), ("Warning", "Type: 2 cfg"),
              ("Debug", "Key: c, value:")]),
            ('{"a": "ftp@x"}', 0,
             [("Error", signature + ": wrong client defined storage type here: ftp@x")]),
            ("", 14, [("Error", "Empty json content")]),
            ("[1]", 12, [("Error", signature + ": json value is not an object"),
                         ("Error", "unsigned int KvModuleUniversal::run(): can't parse json")]),
            ("{", 12, [("Error", "unsigned int KvModuleUniversal::run(): can't parse json")]),
        ]
        for request, rc, lines in cases:
            with self.subTest(request):
                self.setUp()
                r = self.delete(request)
                self.assertRun(r, rc, "")
                for level, text in lines:
                    self.assertTrue(r.log_has(level, text), repr(r))
                if rc == 0:
                    self.assertTrue(r.log_has("Warning", "The module doesn't support deletion "
                                              "from client defined storage"), repr(r))

    def test_without_configuration(self):
        os.remove(self.bed.path(kvbed.MODULE_CONFIG))
        r = self.delete("{}")
        self.assertRun(r, 2, "")


class DeletionSnapshot(StorageBed):
    """A deletion takes no -d, so a -M snapshot is unpacked into a directory of the process's own
    under TMPDIR, never into the file-system root. The runs see "/" read-only, so a write there
    fails in the namespace instead of reaching the real root."""

    def setUp(self):
        super().setUp()
        self.bed.read_only_root = True
        self.tmpdir = os.path.join(self.bed.work, "tmpdir")
        os.makedirs(self.tmpdir)

    def snapshot(self, name, members):
        """A snapshot file in the work directory: a gzip tar of {member name: text}."""
        path = os.path.join(self.bed.work, name)
        with tarfile.open(path, "w:gz") as tar:
            for member, text in members.items():
                data = text.encode()
                info = tarfile.TarInfo("./" + member)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        return path

    def write_work(self, name, text):
        path = os.path.join(self.bed.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def args(self, meta):
        return ["--delete_from_client_defined_storage", "{}", "-M", meta]

    def test_the_snapshot_goes_into_a_private_directory_that_is_removed(self):
        unpack = "int KvModuleUniversal::unpack_snapshot_file(const string&)"
        cases = [
            # (name, -M file, exit code, the -M file is left, log line)
            ("snapshot", lambda: self.snapshot("a.snap", {"a.meta": "meta"}), 0, False,
             ("Info", "Remove obsolete snapshot directory: %s/kv_module_deletion.*/a.snap_dir"
              % self.tmpdir)),
            ("meta file", lambda: self.write_work("b.meta", "meta"), 0, True, None),
            ("not a snapshot", lambda: self.write_work("c.snap", "not gzip"), 2, True,
             ("Error", 'Unable to unpack snapshot file: "%s/c.snap".' % self.bed.work)),
            ("no meta file inside", lambda: self.snapshot("d.snap", {"d.txt": "x"}), 2, False,
             ("Error", unpack + "Snapshot doesn't contain any metafile!")),
        ]
        for name, make, rc, kept, line in cases:
            with self.subTest(name):
                meta = make()
                with open(self.bed.path(os.path.join("log", kvbed.LOG_NAME)), "w"):
                    pass  # each run's log on its own
                r = self.bed.run(self.args(meta), env={"TMPDIR": self.tmpdir})
                self.assertRun(r, rc, "")
                self.assertEqual(os.listdir(self.tmpdir), [], repr(r))
                self.assertEqual(os.path.exists(meta), kept, repr(r))
                if line:
                    pattern = "^" + kvbed.STAMP + re.escape(kvbed.log_line(*line)).replace(
                        r"kv_module_deletion\.\*", r"kv_module_deletion\.[^/]+")
                    self.assertRegex(r.log, re.compile(pattern, re.M))

    def test_a_shutdown_while_unpacking_removes_the_directory(self):
        import signal
        import time
        called = os.path.join(self.bed.work, "tar.args")
        # records its arguments in one step, then keeps the module waiting
        self.bed.add_standin("tar", '#!/bin/sh\necho "$@" > {0}.new && mv {0}.new {0}\n'
                             'exec sleep 120\n'.format(called))
        run = self.bed.start(self.args(self.snapshot("a.snap", {"a.meta": "meta"})),
                             env={"TMPDIR": self.tmpdir})
        self.addCleanup(run.kill)
        deadline = time.time() + 60
        while not os.path.exists(called) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(called), "tar was not reached: " + run.stdout_so_far())
        with open(called) as f:
            words = f.read().split()
        target = words[words.index("-C") + 1]
        self.assertTrue(target.startswith(self.tmpdir + "/kv_module_deletion."), words)
        self.assertTrue(os.path.isdir(target), target)
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=60)
        self.assertRun(r, 17)
        self.assertEqual(os.listdir(self.tmpdir), [], repr(r))


class Verification(StorageBed):
    """Keys and signatures are made here with the real openssl; the archiver's check is the
    stand-in's, which verifies with openssl too."""

    def setUp(self):
        super().setUp()
        self.bed.install_kvfd()
        self.bed.write_task_secret(TASK)
        self.key = os.path.join(self.bed.work, "private.pem")
        self.public = os.path.join(self.bed.work, "public.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", self.key)
        openssl("pkey", "-in", self.key, "-pubout", "-out", self.public)
        self.archive = self.write_work("archive42", "archive content\n")
        self.meta = self.write_work("a.meta", "meta content\n")
        self.snap = self.write_work("a.snap", "snap content\n")

    def write_work(self, name, text):
        path = os.path.join(self.bed.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def sign(self, path):
        return openssl("dgst", "-sha256", "-sign", self.key, path).hex()

    def verify(self, esign, meta=None, key=None, digest="sha256"):
        import json
        text = esign if isinstance(esign, str) else json.dumps(esign)
        with open(self.bed.path(os.path.join("log", kvbed.LOG_NAME)), "w"):
            pass  # each run's log on its own
        return self.bed.run(["--verify_in_client_defined_storage", "-T", TASK,
                             "-k", key or self.public, "--sign_hash", digest, "--esign", text,
                             "-M", meta or self.meta])

    def request(self, archive_sign=None, snapshot_sign=None, snapshot=None):
        return {"archive_name": "local-directory@12@archive42",
                "archive_sign": self.sign(self.archive) if archive_sign is None else archive_sign,
                "snapshot_sign": (self.sign(snapshot or self.meta) if snapshot_sign is None
                                  else snapshot_sign)}

    def assertNoSignatureFiles(self, r):
        tasks = self.bed.path("var/tasks")
        self.assertEqual([n for n in os.listdir(tasks) if n.endswith(".sign")], [], repr(r))

    def test_verdicts(self):
        good_archive = self.sign(self.archive)
        good_meta = self.sign(self.meta)
        wrong = self.sign(self.snap)
        cases = [
            ("trusted", good_archive, good_meta, "Trusted"),
            ("upper-case hex", good_archive.upper(), good_meta.upper(), "Trusted"),
            ("odd last digit ignored", good_archive + "f", good_meta + "0", "Trusted"),
            ("archive fails", wrong, good_meta, "Wrong status"),
            ("snapshot fails", good_archive, wrong, "Wrong status"),
            ("both fail", wrong, wrong, "Wrong status"),
            ("not hexadecimal", "zz" * 40, "xy" * 40, "Wrong status"),
            ("empty", "", "", "Wrong status"),
        ]
        for name, archive_sign, snapshot_sign, verdict in cases:
            with self.subTest(name):
                r = self.verify(self.request(archive_sign, snapshot_sign))
                self.assertRun(r, 0, "VERIFICATION RESULT:%s\n" % verdict)
                self.assertNoSignatureFiles(r)
                call = self.bed.kvfd_calls()[-1]["argv"]
                self.assertEqual(call, ["-n", "archive42", "-g", "/opt/korvessa/var/tasks/task_%s"
                                        ".archive.sign" % TASK, "--verify", "--public-key",
                                        self.public])
                # both checks run whatever the first one gave
                archive_ok = "Trusted" == verdict or name == "snapshot fails"
                self.assertEqual(r.log_has("Info", "Verification of: 'archive42': [ ok ]\n"),
                                 archive_ok, repr(r))

    def test_the_minus_m_file_is_verified_as_given_and_kept(self):
        for name, path in [("snap", self.snap), ("meta", self.meta)]:
            with self.subTest(name):
                r = self.verify(self.request(snapshot=path), meta=path)
                self.assertRun(r, 0, "VERIFICATION RESULT:Trusted\n")
                self.assertTrue(os.path.exists(path), repr(r))
                self.assertTrue(r.log_has("Info", "Verification of: '%s': [ ok ]\n" % path))
                self.assertNoSignatureFiles(r)

    def test_hostile_values_stay_single_arguments(self):
        odd = os.path.join(self.bed.work, "it's $(touch pwned1) `touch pwned2`")
        os.makedirs(odd)
        key = os.path.join(odd, "public key.pem")
        os.rename(self.public, key)
        meta = os.path.join(odd, "a;touch pwned3.meta")
        os.rename(self.meta, meta)
        r = self.verify(self.request(snapshot=meta), meta=meta, key=key)
        self.assertRun(r, 0, "VERIFICATION RESULT:Trusted\n")
        r = self.verify(self.request(snapshot=meta), meta=meta, key=key,
                        digest="sha256 -out /opt/korvessa/pwned4;touch pwned5")
        self.assertRun(r, 0, "VERIFICATION RESULT:Wrong status\n")
        for root in (self.bed.work, self.bed.root, "/"):
            for n in range(1, 6):
                self.assertFalse(os.path.exists(os.path.join(root, "pwned%d" % n)), root)
        self.assertNoSignatureFiles(r)

    def test_unusable_requests(self):
        signature = "virtual bool KvModuleUniversal::verify_in_client_defined_storage()"
        parse = ("virtual bool KvModuleUniversal::parse_esign_json(const string&, std::string&, "
                 "std::string&, std::string&)")
        cases = [
            ("{}", parse + ": json object value is empty"),
            ("[]", parse + ": json value is not an object"),
            ("{nope", signature + ": can't parse json: {nope"),
            ({"archive_sign": "00"}, signature + ": unsupported client defined storage here: "),
            ({"archive_name": "default@3@archive42"},
             signature + ": unsupported client defined storage here: default@3@archive42"),
            ({"archive_name": "s3@3@archive42"},
             signature + ": unsupported client defined storage here: s3@3@archive42"),
        ]
        for esign, error in cases:
            with self.subTest(str(esign)):
                r = self.verify(esign)
                self.assertRun(r, 12, "")
                # coloured log lines lose their trailing blanks
                self.assertTrue(r.log_has("Error", error.rstrip()), repr(r))
                self.assertNoSignatureFiles(r)

    def test_signature_files_that_cannot_be_written(self):
        # a directory in the place of the first signature file
        blocked = self.bed.path("var/tasks/task_%s.archive.sign" % TASK)
        os.makedirs(blocked)
        r = self.verify(self.request())
        self.assertRun(r, 12, "")
        self.assertTrue(r.log_has(
            "Error", "bool KvModuleUniversal::write_esign(const string&, const string&): can't "
            "create: /opt/korvessa/var/tasks/task_%s.archive.sign" % TASK), repr(r))
        self.assertEqual(self.bed.kvfd_calls(), [])
        self.assertTrue(os.path.isdir(blocked))

    def test_a_shutdown_during_the_checks_removes_the_signature_files(self):
        import json
        import signal
        import time
        go = self.bed.path("GO")
        self.addCleanup(lambda: open(go, "w").close())  # never leave an archiver waiting
        self.bed.kvfd_control(wait_for="/opt/korvessa/GO")
        run = self.bed.start(["--verify_in_client_defined_storage", "-T", TASK, "-k",
                              self.public, "--sign_hash", "sha256", "--esign",
                              json.dumps(self.request()), "-M", self.meta])
        self.addCleanup(run.kill)
        deadline = time.time() + 60
        while not self.bed.kvfd_calls() and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.bed.kvfd_calls(), "the archiver's check was not reached")
        tasks = self.bed.path("var/tasks")
        self.assertEqual(len([n for n in os.listdir(tasks) if n.endswith(".sign")]), 2)
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=60)
        self.assertRun(r, 17)
        self.assertNotIn("VERIFICATION RESULT:", r.stdout)
        self.assertNoSignatureFiles(r)

    def test_a_task_id_with_a_slash_reaches_no_file_outside_the_tasks_folder(self):
        import json
        # with these in place the id x/../../kept would name var/kept as the task secret and
        # var/kept.archive.sign as a signature file, which the verification overwrites and
        # removes
        for directory in ("var/tasks/task_x", "var/tasks/task_secret_x"):
            os.makedirs(self.bed.path(directory))
        self.bed.write("var/kept", "secret\n")
        kept = self.bed.write("var/kept.archive.sign", "a file of someone else")
        r = self.bed.run(["--verify_in_client_defined_storage", "-T", "x/../../kept", "-k",
                          self.public, "--sign_hash", "sha256", "--esign",
                          json.dumps(self.request()), "-M", self.meta])
        self.assertRun(r, 14, "")
        with open(kept) as f:
            self.assertEqual(f.read(), "a file of someone else")
        self.assertEqual(self.bed.kvfd_calls(), [])

    def test_a_minus_m_file_of_another_kind_is_refused(self):
        other = self.write_work("a.txt", "text")
        r = self.verify(self.request(snapshot=other), meta=other)
        self.assertRun(r, 2, "")
        self.assertTrue(r.log_has("Error", 'Invalid snapshot file extension: "%s"' % other))
        self.assertTrue(os.path.exists(other))


if __name__ == "__main__":
    kvbed.main()
