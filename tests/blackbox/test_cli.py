"""Command line, capability answers, texts and log routing of the module binary."""

import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402

MAIN_ERROR = "int main(int, char**): wrong combination of options"
PARSE_SIG = "bool KvModuleUniversal::parse_module_options(int, char**, KvModuleOptions&)"
PARAM_SIG = "void KvModuleUniversal::parce_param_string()"
TASK_ID = "Task ID \"%s\" contains '/': it must name files in the tasks folder"

USAGE_LINES = [
    "       -V (show version)",
    "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
    "       -1 (Full backup supported? It returns 0 if yes)",
    "       -2 (Incremental backup supported? It returns 0 if yes)",
    "       -3 (Differential backup supported? It returns 0 if yes)",
    "       -D (Is client-side deduplication supported? It returns 0 if yes",
    "       -a (Does module support archiving? It returns 0 if yes",
    "       -h (this message)",
    "       -c (list header labels if module is not browsable)",
    "       -l (list all resources at this client without headers if module is not browsable)",
    "       -L (list all resources at this client with headers if module is not browsable)",
    "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server -T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create full backup or make archiving with -a option )",
    "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] (create incremental backup)",
    "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] (create differential backup)",
    "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
    "       -t (check the ability to run the module on this client)",
    "       --show-backup-options (show supported module special backup options)",
    "       --show-module-properties",
    "       -o (List restore options)",
    "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
    "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
    "       Remote replication: ",
    "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m media_server -T task_id -n archive_name [ -p parallelism ] (create replica) ",
    "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m media_server [ -p parallelism ] (apply remote replica)",
]


def usage_text(program):
    return ("This utility is a part of Korvessa project\n" + "Version: 2.1.0.ba7add2\n" +
            "Usage: " + program + "\n" + "".join(line + "\n" for line in USAGE_LINES))


PROPERTIES = (
    "Module properties:\n\n"
    "Only one data source backup operation is allowed at one time       : true\n"
    "Does the module support working in the client's autonomous mode    : false\n"
    "Does the module support incremental backup                         : true\n"
    "Does the module support differential backup                        : true\n"
    "Does this module support deduplication                             : true\n"
    "Does this module support archiving                                 : false\n"
    "Location of the restriction list                                   : "
    "/opt/korvessa/etc/korvessa_restriction.list.isp_vmmanager")

BACKUP_OPTIONS = (
    "backup_if_shutdown\t : [boolean] \t- Perform a backup if the VM is shut down\n"
    "script_before_snapshot\t : [string] \t- Path to a script to be executed the snapshot(s) creation\n"
    "script_after_snapshot\t : [string] \t- Path to a script to be executed after the snapshot(s) creation\n"
    "execution_script_timeout : [integer] \t- Script timeout, seconds\n")


class Answers(kvbed.BedTestCase):
    """Operations that answer without the platform: (argv, exit code, exact stdout)."""

    CASES = [
        (["-V"], 0, "2.1.0\n"),
        (["--version"], 0, "2.1.0\n"),
        (["-1"], 0, ""),
        (["-2"], 0, ""),
        (["-3"], 0, ""),
        (["-D"], 0, ""),
        (["-a"], 16, ""),
        (["--autonomous"], 14, ""),
        (["--show-module-properties"], 0, PROPERTIES),
        (["--show-backup-options"], 0, BACKUP_OPTIONS),
        (["--need_esign", "--verify_in_client_defined_storage"], 0, ""),
        (["--verify_in_client_defined_storage", "--need_esign"], 0, ""),
        (["--need_esign", "-b", "101"], 14, ""),
        (["--need_esign", "-V"], 14, ""),
        (["--vers"], 0, "2.1.0\n"),  # an unambiguous prefix of a long name
    ]

    def test_answers(self):
        for argv, rc, stdout in self.CASES:
            with self.subTest(argv=argv):
                self.assertRun(self.run_fresh(argv), rc, stdout)

    def test_version_reads_no_configuration(self):
        r = self.bed.run(["-V"])
        self.assertRun(r, 0, "2.1.0\n")
        self.assertNotIn("Unable to load configuration", r.log + r.stderr)

    def test_need_esign_prints_no_pid(self):
        r = self.bed.run(["--need_esign", "-b", "7", "-d", "/tmp", "-n", "a"])
        self.assertRun(r, 14, "")


class UsageTexts(kvbed.BedTestCase):
    def test_no_argument_prints_usage_and_fails(self):
        r = self.bed.run([])
        self.assertRun(r, 14, usage_text(self.bed.binary))
        self.assertTrue(r.log_has("Error", MAIN_ERROR), repr(r))
        self.assertIn(kvbed.log_line("Error", MAIN_ERROR), r.stderr)

    def test_help_prints_usage_and_option_table(self):
        r = self.bed.run(["-h"])
        self.assertEqual(r.rc, 1, repr(r))
        self.assertTrue(r.stdout.startswith(usage_text(self.bed.binary)), repr(r))
        table = r.stdout[len(usage_text(self.bed.binary)):]
        self.assertTrue(table.startswith("Options description:\n"), table)
        self.assertIn("--client-archive arg", table)
        self.assertTrue(table.endswith("\n\n"), table)

    def test_relative_program_path_is_printed_as_given(self):
        program = self.bed.program_named("kv_module_isp_vmmanager")
        r = self.bed.run([], program="../kv_module_isp_vmmanager")
        self.assertTrue(os.path.exists(program))
        self.assertIn("Usage: ../kv_module_isp_vmmanager\n", r.stdout)


class Rejections(kvbed.BedTestCase):
    """Command lines the parser rejects: (argv, own Error message or None)."""

    CASES = [
        (["-V", "-t"], None),
        (["-t", "-V"], None),
        (["-1", "-b", "101", "-s", "ref.snap", "-d", "/tmp", "-n", "a"],
         "Reference snapshot cannot be defined for full backup."),
        (["-b", ""], "Resource is empty"),
        (["-A", ""], "Resource is empty"),
        (["-R", ""], "Record ID is empty"),
        (["-r", ""], "You must define restore object, record ID in server mode or archive file "
                     "for authonomous mode"),
        (["-r", "5", "-m", "media", "--autonomous"], "Can't use media server with autonomous mode"),
        (["-b", "101", "-T", "9"], "You must define media-server before task ID"),
        (["-V", "-T", "5"], "Operation 14 incompatible with task ID"),
        # a task id names files in the tasks folder: no "/" may lead out of it
        (["--delete_from_client_defined_storage", "{}", "-T", "../7"], TASK_ID % "../7"),
        (["--verify_in_client_defined_storage", "-T", "7/../../x"], TASK_ID % "7/../../x"),
        (["--need_esign", "--verify_in_client_defined_storage", "-T", "a/b"], TASK_ID % "a/b"),
        (["-b", "101", "-m", "media", "-T", "/etc/passwd"], TASK_ID % "/etc/passwd"),
        (["-b", "101", "-T", "7/"], TASK_ID % "7/"),
        (["-r", "5", "-m", "media", "-T", "/"], TASK_ID % "/"),
        (["-A", "101", "-m", "media", "-T", "x/y"], TASK_ID % "x/y"),
        (["-R", "5", "-m", "media", "-T", "x//y"], TASK_ID % "x//y"),
        (["-V", "-z", "3"], None),
        (["-f", "list", "-b", "101"], "The '-r' option must also be specified for granular restore"),
        (["-2", "-b", "101", "-a"], None),
        (["-1", "-r", "5"], None),
        (["-t", "-o"], None),
        (["-V", "-d", "/tmp"], None),
        (["-V", "-e", "last:true"], None),
        (["-r", "5", "-j"], None),
        (["-r", "5", "-n", "name"], None),
        (["-r", "5", "-s", "ref"], None),
        (["-V", "-m", "media"], None),
        (["-t", "--autonomous"], None),
        (["-1", "--autonomous"], None),
        (["-b", "1", "-b", "2"], PARSE_SIG + ": option '--backup' cannot be specified more than once"),
        (["--no-such-option"], PARSE_SIG + ": unrecognised option '--no-such-option'"),
        (["-V", "stray"], PARSE_SIG + ": too many positional options have been specified on the "
                            "command line"),
        (["-b"], PARSE_SIG + ": the required argument for option '--backup' is missing"),
        (["-b", "1", "-z", "x"], PARSE_SIG + ": the argument ('x') for option '--compress' is invalid"),
        (["-b", "1", "-e", "kvd_block_size:abc"], PARSE_SIG + ": stoi"),
        (["-B", "/nonexistent/list.json"],
         PARSE_SIG + ": can't parse json file: /nonexistent/list.json"),
    ]

    def test_rejections(self):
        for argv, message in self.CASES:
            with self.subTest(argv=argv):
                r = self.run_fresh(argv)
                self.assertRun(r, 14, "")
                self.assertTrue(r.log_has("Error", MAIN_ERROR), repr(r))
                errors = [l for l in r.log.splitlines() if "Error: " in l]
                if message is None:
                    self.assertEqual(len(errors), 1, repr(r))
                else:
                    self.assertTrue(r.log_has("Error", message), repr(r))

    def test_stray_argument_is_an_error(self):
        r = self.bed.run(["-V", "stray"])
        self.assertRun(r, 14, "")
        self.assertIn(PARSE_SIG + ": ", r.log)

    def test_missing_list_file_logs_both_errors(self):
        r = self.bed.run(["-B", "/nonexistent/list.json"])
        self.assertTrue(r.log_has("Error", "bool ResourceList::parse_json_file(const string&): "
                                  "resource list file does not exist: /nonexistent/list.json"),
                        repr(r))


class Accepted(kvbed.BedTestCase):
    """Command lines that pass the parser; the exit code is the operation's."""

    def test_archiving_with_full_backup_announces_it(self):
        r = self.bed.run(["-b", "101", "-a"])
        line = ("Archiving mode: the module '" + self.bed.binary +
                "' will delete the resource after the task is completed\n")
        self.assertTrue(r.stdout.startswith(line), repr(r))
        self.assertIn("MODULE PID:", r.stdout)

    def test_backup_prints_module_pid(self):
        r = self.bed.run(["-2", "-b", "101", "-s", "ref.snap", "-d", "/tmp", "-n", "arch"])
        self.assertRegex(r.stdout, r"^MODULE PID:\d+\n")
        self.assertNotEqual(r.rc, 14, repr(r))

    def test_backup_list_reads_paths(self):
        lst = self.bed.write("work/list.json",
                             '[{"path": "/a", "x": 1}, {"path": "/b"}]')
        r = self.bed.run(["-B", lst])
        self.assertNotEqual(r.rc, 14, repr(r))
        empty = self.bed.write("work/empty.json", "{}")
        r = self.bed.run(["-B", empty])
        self.assertNotEqual(r.rc, 14, repr(r))
        self.assertTrue(r.log_has("Warning", "bool ResourceList::parse_json_file(const string&): "
                                  "there is no any resource in json file: " + empty), repr(r))

    def test_verify_with_task_needs_no_media_server(self):
        r = self.bed.run(["--need_esign", "--verify_in_client_defined_storage", "-T", "5"])
        self.assertRun(r, 0, "")

    def test_ordinary_task_ids_name_their_secret_file(self):
        self.bed.write_module_config("http://127.0.0.1:9")
        for task in ["42", "task-7_b.c", "A", ".", "..", "-x"]:
            with self.subTest(task):
                secret = self.bed.write_task_secret(task)
                r = self.bed.run(["--delete_from_client_defined_storage", "{}", "-T", task])
                self.assertRun(r, 0, "")
                os.remove(secret)
                r = self.bed.run(["--delete_from_client_defined_storage", "{}", "-T", task])
                self.assertRun(r, 14, "")
                self.assertTrue(r.log_has(
                    "Error", "bool KvModuleUniversal::load_client_defined_storages(): task "
                    "secret file doesn't exist: /opt/korvessa/var/tasks//task_secret_" + task),
                    repr(r))

    def test_dgst_with_restore_is_ignored(self):
        r = self.bed.run(["--need_esign", "-r", "5", "--dgst"])
        self.assertRun(r, 14, "")
        self.assertEqual(r.log, "")

    def test_exit_code_without_operation(self):
        self.assertRun(self.bed.run(["-p", "4"]), 1, "")

    def test_restore_parameters_answer_zero(self):
        self.assertRun(self.bed.run(["-o"]), 0)


class ModuleParameters(kvbed.BedTestCase):
    def test_separator_warning_goes_to_log_only(self):
        r = self.bed.run(["--need_esign", "-b", "1", "-e", ",,abc,last:true,x:,:y,a:b:c"])
        self.assertRun(r, 14, "")
        for token in ("abc", "x:"):
            self.assertTrue(r.log_has("Warning", PARAM_SIG + ": Separator ':' is not found in "
                                      "string: " + token), repr(r))
        self.assertNotIn("Warning", r.stderr)

    def test_snapshot_settings_messages(self):
        r = self.bed.run(["--need_esign", "-b", "1", "-e",
                          "snapshot_size:0,lvm_snapshot_size:x,snapshot_type:zfs"])
        self.assertTrue(r.log_has("Warning", "Wrong OS snaphot size: 0, set to default value: 10%"),
                        repr(r))
        self.assertTrue(r.log_has("Error", PARAM_SIG + ": can't convert x to int"), repr(r))
        self.assertTrue(r.log_has("Warning", "Wrong value of snapshot_type, ignore..."), repr(r))


class LogRouting(kvbed.BedTestCase):
    def test_error_goes_to_file_then_stderr(self):
        r = self.bed.run(["-V", "-t"])
        self.assertEqual(r.stderr.count(kvbed.log_line("Error", MAIN_ERROR)), 1, repr(r))
        self.assertRegex(r.stderr, "^" + kvbed.STAMP)

    def test_program_name_decides_log_file(self):
        other = self.bed.program_named("other_module")
        r = self.bed.run(["-V", "-t"], program=other)
        self.assertEqual(r.log, "")
        self.assertIn(MAIN_ERROR, r.read("log/other_module.log"))


if __name__ == "__main__":
    kvbed.main()
