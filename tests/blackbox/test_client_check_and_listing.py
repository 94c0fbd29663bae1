"""Client check, listings and the REST request cycle of the module against the stand-in platform."""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
import platform_standin  # noqa: E402

CHECK_SIG = "virtual int KvModuleIspVmmanager::check_client(const bool&)"
LIST_SIG = "virtual int KvModuleIspVmmanager::list_all_resources()"
HTTP_SIG = "int curlAPI::check_http_code(bool)"
SEND_SIG = "int curlAPI::send_http_request()"
HEADER = "ID|Name|Real host|Domain|Account|Comment\n"
CHECK_OK = "Module version: 2.1.0\nPanel: vmmanager version: 2024.02.1\n"


def edited(change):
    """The platform's metadata text after change(metadata), for set_metadata_text."""
    def write(metadata):
        change(metadata)
        return json.dumps(metadata, separators=(",", ":"))
    return write


def listing(nodename):
    return ("101|web|%s|101_web|backup@example.com|frontend\n"
            "102|db|198.51.100.7|102_db|backup@example.com|postgres\n"
            "103|mail|%s|103_mail|backup@example.com|relay|smtp\n" % (nodename, nodename))


def nodename():
    import os
    return os.uname().nodename


class ClientCheck(kvbed.PlatformTestCase):
    def test_check_prints_version_and_panel(self):
        r = self.bed.run(["-t"])
        self.assertRun(r, 0, CHECK_OK)
        login, version = self.platform.log
        self.assertEqual((login["method"], login["path"]), ("POST", "/auth/v4/public/token"))
        self.assertNotIn("x-xsrf-token", login["headers"])
        self.assertEqual(login["headers"]["accept"], "application/json")
        self.assertEqual(login["headers"]["content-type"], "application/json")
        self.assertEqual(json.loads(login["body"]),
                         {"email": platform_standin.EMAIL, "password": platform_standin.PASSWORD})
        self.assertEqual((version["method"], version["path"]), ("GET", "/vm/v3/version"))
        self.assertIn(version["headers"]["x-xsrf-token"], self.platform.tokens)

    def test_other_panel_fails(self):
        self.platform.set_panel("billmanager")
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        self.assertTrue(r.log_has("Error", CHECK_SIG + ": unsupported panel value: billmanager"), r)

    def test_wrong_password_fails_with_both_errors(self):
        self.bed.write_module_config(self.url, password="not the password")
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        for text in (HTTP_SIG + ": http code 400", HTTP_SIG + ": error code: 3001",
                     HTTP_SIG + ": msg: Invalid email or password",
                     "Faulty http code for request to /auth/v4/public/token, request_type: 1",
                     "Unable to login", CHECK_SIG + ": can't login to the url: " + self.url):
            self.assertTrue(r.log_has("Error", text), text + "\n" + repr(r))
        self.assertEqual(len(self.platform.log), 1)

    def test_password_with_quote_and_backslash_logs_in(self):
        password = 'a "quoted" pass\\word'
        self.platform.set_credentials(platform_standin.EMAIL, password)
        self.bed.write_module_config(self.url, password=password)
        self.assertRun(self.bed.run(["-t"]), 0, CHECK_OK)

    def test_password_keeps_inner_blanks(self):
        self.platform.set_credentials(platform_standin.EMAIL, "two  blanks")
        self.bed.write_module_config(self.url, password="two  blanks  ")
        self.assertRun(self.bed.run(["-t"]), 0, CHECK_OK)

    def test_missing_configuration_fails(self):
        import os
        os.remove(self.bed.path(kvbed.MODULE_CONFIG))
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "")
        self.assertTrue(r.log_has("Error", "Unable to load configuration from config file."), r)
        self.assertEqual(self.platform.log, [])

    def test_unreachable_platform(self):
        self.bed.write_module_config("http://127.0.0.1:9")
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        self.assertIn(SEND_SIG + ": error occurred while sending request: Couldn't connect to server",
                      r.log)


class Listings(kvbed.PlatformTestCase):
    def test_list_lines_and_exit_codes(self):
        cases = [(["-l"], listing(nodename())), (["-L"], HEADER + listing(nodename())),
                 (["-c"], HEADER)]
        for argv, stdout in cases:
            with self.subTest(argv=argv):
                self.assertRun(self.bed.run(argv), 0, stdout)

    def test_empty_platform(self):
        import platform_standin as ps
        empty = ps.Platform()
        empty.add_node(ps.LOCAL_NODE_IP)
        self.http_server.httpd.platform = empty
        self.assertRun(self.bed.run(["-l"]), 0, "")
        self.assertRun(self.bed.run(["-L"]), 0, HEADER)

    def test_failed_machine_list_is_not_an_empty_list(self):
        for argv, stdout in ((["-l"], ""), (["-L"], HEADER)):
            with self.subTest(argv=argv):
                self.platform.add_rule("/vm/v3/host", status=500,
                                       body=platform_standin.error_object(5000, "database down"))
                r = self.bed.run(argv)
                self.assertRun(r, 2, stdout)
                self.assertTrue(r.log_has("Error", "Unable to get VM list"), r)

    def test_wrong_password_stops_at_the_client_check(self):
        self.bed.write_module_config(self.url, password="wrong")
        r = self.bed.run(["-l"])
        self.assertRun(r, 2, "")
        self.assertTrue(r.log_has("Error", CHECK_SIG + ": can't login to the url: " + self.url))
        self.assertTrue(r.log_has("Error", LIST_SIG + ": unable to run module on this client.See logs"))
        self.assertNotIn(LIST_SIG + ": can't login", r.log)

    def test_record_missing_a_member_fails_the_listing(self):
        self.platform.add_rule("/vm/v3/host", body={"list": [{"id": 1, "name": "x"}]})
        r = self.bed.run(["-l"])
        self.assertRun(r, 2, "")
        self.assertIn("int curlAPI::get_VM_list(std::vector<ips_vmmanager_vm_info>&): "
                      "ptree exception: No such node (node.ip_addr)", r.log)

    def test_hostile_nesting_fails_cleanly(self):
        deep = "[" * 200000 + "]" * 200000
        cases = [(["-t"], "/vm/v3/version", "Module version: 2.1.0\n",
                  "int curlAPI::version(std::string&, std::string&): "),
                 (["-l"], "/vm/v3/host", "", "int curlAPI::get_VM_list("
                                             "std::vector<ips_vmmanager_vm_info>&): ")]
        for argv, path, stdout, signature in cases:
            with self.subTest(argv=argv):
                self.platform.add_rule(path, body='{"list":' + deep + "}")
                r = self.bed.run(argv)
                self.assertRun(r, 2, stdout)
                self.assertTrue(r.log_has("Error", signature + "ptree exception: <unspecified "
                                          "file>(1): nesting deeper than 1000 levels"), r)

    def test_each_listing_request_carries_the_token(self):
        self.bed.run(["-l"])
        paths = [(q["method"], q["path"]) for q in self.platform.log]
        self.assertEqual(paths, [("POST", "/auth/v4/public/token"), ("GET", "/vm/v3/version"),
                                 ("POST", "/auth/v4/public/token"), ("GET", "/vm/v3/host")])
        for request in self.platform.log[1::2]:
            self.assertIn(request["headers"]["x-xsrf-token"], self.platform.tokens)


class ExistenceTest(kvbed.PlatformTestCase):
    def backup(self, resource):
        import os
        tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(tmp, exist_ok=True)
        return self.bed.run(["-1", "-b", resource, "-d", tmp, "-n", "archive"])

    def test_unknown_machine_ends_the_backup(self):
        r = self.backup("999")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual([(q["method"], q["path"]) for q in self.platform.log],
                         [("POST", "/auth/v4/public/token"), ("GET", "/vm/v3/version"),
                          ("POST", "/auth/v4/public/token"),
                          ("GET", "/vm/v3/host/999/metadata")])
        self.assertTrue(r.log_has("Error", "Unable to get VM config"), r)

    def test_failed_client_check_asks_nothing_more(self):
        self.platform.set_panel("other")
        r = self.backup("101")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(len(self.platform.log), 2)
        self.assertFalse(r.log_has("Error", "Unable to login"), r)


class UnrestorableMetadata(kvbed.PlatformTestCase):
    """A backup whose saved metadata a restore would refuse ends before the archiver, with exit
    code 6, the problem named and nothing of it left in the work directory."""

    def test_refused_before_the_archiver(self):
        import os

        def key_twice(metadata):
            text = json.dumps(metadata, separators=(",", ":"))
            return '{"comment":"first",' + text[1:]

        rows = [
            ("a key twice", key_twice, 'the key "comment" appears twice'),
            ("disks an object", edited(lambda m: m.update(disks={"a": m["disks"][0]})),
             "disks in VM metadata is not an array"),
            ("a disk without an id", edited(lambda m: m["disks"][0].pop("id")),
             "disk object in VM metadatashould contain id"),
        ]
        for name, write, problem in rows:
            with self.subTest(name):
                bed, tmp, r = self.backup_with_metadata(write)
                self.assertEqual(r.rc, 6, r)
                self.assertIn("the VM configuration could not be restored from this backup: ",
                              r.log, r)
                self.assertIn(problem, r.log, r)
                self.assertNotIn("/usr/include", r.log, r)
                self.assertEqual(bed.kvfd_calls(), [], r)
                self.assertEqual(os.listdir(tmp), [], r)

    def backup_with_metadata(self, write):
        """A backup of machine 101 on a bed of its own, the platform answering its metadata as
        write(metadata) gives it: (bed, work directory, result)."""
        import os
        bed = kvbed.Bed(kvbed.args().binary, kvbed.args().build_dir)
        self.addCleanup(bed.close)
        bed.write_module_config(self.url)
        bed.install_kvfd()
        self.platform.set_metadata_text(write)
        tmp = os.path.join(bed.work, "tmp")
        os.makedirs(tmp)
        return bed, tmp, bed.run(["-1", "-b", "101", "-d", tmp, "-n", "archive"])

    def test_metadata_only_a_disks_only_restore_can_use_is_backed_up(self):
        # Restores of type 1 and 3 create a machine from the metadata and would refuse it; a
        # restore of type 2 can use it, so the backup goes on and says what will be refused.
        rows = [
            ("a disk without size", edited(lambda m: m["disks"][0].pop("size_mib")),
             "disk ID: 1001 has a size that is not a plausible number of MiB: none"),
            ("no node id", edited(lambda m: m["node"].pop("id")),
             "node in VM metadata is not an object with an id"),
        ]
        for name, write, problem in rows:
            with self.subTest(name):
                bed, tmp, r = self.backup_with_metadata(write)
                self.assertNotIn("could not be restored from this backup", r.log, r)
                self.assertTrue(r.log_has("Warning", "restores of type 1 and 3 of this backup "
                                          "will be refused: " + problem + "; restore_type 2 "
                                          "can restore its disks"), r)
                # past the read-back: the backup goes on to the machine's host and disks
                self.assertIn("is active and run on this host", r.stdout, r)


PREPARE_SIG = "virtual bool KvModuleIspVmmanager::prepare_resource_before_backup(const bool&)"
# a virsh that fails every call and records it in a file (the path stands for %s)
FAILING_VIRSH = """#!/bin/sh
echo "$*" >> '%s'
echo "error: failed to connect to the hypervisor" >&2
exit 1
"""


class RefusedPreparation(kvbed.PlatformTestCase):
    """A backup that the preparation refuses leaves nothing of its own in the work directory,
    so the same command is not refused by the refused run's files once the cause is gone. virsh
    fails here: a run that gets past the first checks stops at disk discovery."""

    def setUp(self):
        super().setUp()
        self.bed.install_kvfd()
        self.calls = os.path.join(self.bed.tmp, "virsh.calls")
        self.bed.add_standin("virsh", FAILING_VIRSH % self.calls)
        self.tmp = os.path.join(self.bed.work, "tmp")
        os.makedirs(self.tmp)

    def backup(self):
        return self.bed.run(["-1", "-b", "101", "-d", self.tmp, "-n", "archive"])

    def virsh_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_each_refusal_leaves_nothing_and_the_retry_is_not_refused_by_it(self):
        platform = self.platform
        node = dict(platform.hosts[101]["node"])

        def set_vm(**fields):
            return lambda: platform.set_vm(101, **fields)

        def without_disk_member(key):
            def write(metadata):
                metadata["disks"][1].pop(key)
                return json.dumps(metadata, separators=(",", ":"))
            return lambda: platform.set_metadata_text(write)

        discovery = (PREPARE_SIG + "Failed to get real disk path for disk ID: 1001, name: sys")
        rows = [
            # the cause, its removal, the Error of the refusal (None: not one of the
            # preparation's own, the saved metadata's read-back may refuse first)
            ("a node that is not this host",
             set_vm(node=dict(node, ip_addr=platform_standin.REMOTE_NODE_IP)), set_vm(node=node),
             "Can't backup VM on this host, it's running on " + platform_standin.REMOTE_NODE_IP),
            ("guest agent false", set_vm(guest_agent="false"), set_vm(guest_agent=True),
             PREPARE_SIG + ": you MUST install a guest agent on yourvirtual machine to perform "
             "a backup"),
            ("stopped without backup_if_shutdown", set_vm(state="stopped"),
             set_vm(state="active"), PREPARE_SIG + ": can't backup offline VM ID: '101'"),
            ("a disk without a name", without_disk_member("name"),
             lambda: platform.set_metadata_text(None), None),
            ("a disk without an id", without_disk_member("id"),
             lambda: platform.set_metadata_text(None), None),
            ("disk discovery fails", lambda: None, lambda: None, discovery),
        ]
        for name, cause, remedy, error in rows:
            with self.subTest(name):
                cause()
                r = self.backup()
                self.assertEqual(r.rc, 6, r)
                if error is not None:
                    self.assertTrue(r.log_has("Error", error), r)
                self.assertEqual(os.listdir(self.tmp), [], r)
                self.assertEqual(self.bed.kvfd_calls(), [], r)
                remedy()
                # the same command again: refused by nothing of the first run, it gets as far
                # as the disks, and leaves nothing either
                r = self.backup()
                self.assertEqual(r.rc, 6, r)
                self.assertNotIn("can't create the VM configuration file", r.log, r)
                self.assertTrue(r.log_has("Error", discovery), r)
                self.assertTrue(self.virsh_calls(), "the stand-in records its calls")
                self.assertEqual(os.listdir(self.tmp), [], r)
                self.assertEqual(self.bed.kvfd_calls(), [], r)

    def test_a_shutdown_while_the_metadata_file_is_there_leaves_nothing(self):
        # The platform holds back its answer on the machine's state, which the preparation waits
        # for once it has saved the metadata file; SIGTERM comes while it waits.
        self.platform.add_rule("/vm/v3/host/101", status=None, delay=60, times=None)

        def held():
            return (self.platform.requests_to("/vm/v3/host/101", "GET")
                    and "archive.vm.config" in os.listdir(self.tmp))

        run = self.bed.start(["-1", "-b", "101", "-d", self.tmp, "-n", "archive"])
        deadline = time.monotonic() + 60
        while not held() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(held(), run.stdout_so_far())
        run.signal(signal.SIGTERM)
        r = run.wait(timeout=60)
        self.assertEqual(r.rc, 17, r)
        self.assertEqual(os.listdir(self.tmp), [], r)
        self.assertEqual(self.bed.kvfd_calls(), [], r)

    def test_disks_that_differ_between_the_two_reads_of_the_metadata(self):
        # The answer holds the metadata twice, the second with other disks: the disks to back
        # up come from one reading of it, the saved file (what a restore reads) from the other.
        def disk_23_for_22(metadata):
            metadata["disks"][0]["id"] = 23

        def disk_33_beside_32(metadata):
            metadata["disks"].append(dict(metadata["disks"][0], id=33, name="more"))

        def disk_35_left_out(metadata):
            metadata["disks"].pop()

        rows = [
            # the machine's disks, the second metadata's change, the Error
            ("disk 23 where the first named 22", [22], disk_23_for_22, ": the disks of the "
             "saved VM configuration differ from those being backed up at disk ID: 22"),
            ("disk 33 beside 32", [32], disk_33_beside_32, ": the disks of the saved VM "
             "configuration differ from those being backed up"),
            # the platform's answer names a disk more than the saved file
            ("disk 35 in the first only", [34, 35], disk_35_left_out, ": the disks of the saved "
             "VM configuration differ from those being backed up"),
        ]
        for name, disks, change, error in rows:
            with self.subTest(name):
                vm = self.platform.add_vm("twice", 1, [{"id": disk, "name": "d%d" % disk}
                                                       for disk in disks])

                def twice(metadata, change=change):
                    first = json.dumps(metadata, separators=(",", ":"))
                    change(metadata)
                    return first + ',"metadata":' + json.dumps(metadata, separators=(",", ":"))

                self.platform.set_metadata_text(twice)
                r = self.bed.run(["-1", "-b", str(vm), "-d", self.tmp, "-n", "archive"])
                self.assertEqual(r.rc, 6, r)
                self.assertTrue(r.log_has("Error", PREPARE_SIG + error), r)
                self.assertEqual(self.virsh_calls(), [], "nothing is asked of the host")
                self.assertEqual(self.bed.kvfd_calls(), [], r)
                self.assertEqual(os.listdir(self.tmp), [], r)


class RequestCycle(kvbed.PlatformTestCase):
    def test_503_is_resent_a_bounded_number_of_times(self):
        self.bed.write_module_config(self.url, api_request_attempts_number=2,
                                     api_request_attempts_timeout=1)
        self.platform.add_rule("/vm/v3/version", status=503, times=None)
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        sends = self.platform.requests_to("/vm/v3/version")
        self.assertEqual(len(sends), 3)
        for before, after in zip(sends, sends[1:]):
            self.assertGreaterEqual(after["time"] - before["time"], 0.9)
        self.assertEqual(r.log.count("Info: Received code 503, resending the request\n"), 2, r)
        for text in ("The request failed with code 503 after 2 attempts",
                     "It looks like an internal error in the VMmanager ISPsystem platform",
                     "Faulty http code for request to /vm/v3/version, request_type: 0",
                     "Unable to get version", CHECK_SIG + ": failed to get panel and version"):
            self.assertTrue(r.log_has("Error", text), text + "\n" + repr(r))

    def test_503_then_success(self):
        self.platform.add_rule("/vm/v3/version", status=503, times=1)
        r = self.bed.run(["-t"])
        self.assertRun(r, 0, CHECK_OK)
        self.assertEqual(len(self.platform.requests_to("/vm/v3/version")), 2)

    def test_login_503_is_resent_quietly(self):
        self.bed.write_module_config(self.url, api_request_attempts_number=1)
        self.platform.add_rule("/auth/v4/public/token", status=503, times=None)
        r = self.bed.run(["-t"])
        self.assertRun(r, 2)
        self.assertEqual(len(self.platform.requests_to("/auth/v4/public/token")), 2)
        self.assertNotIn("Received code", r.log)
        self.assertTrue(r.log_has("Error", "The request failed with code 503 after 1 attempts"))

    def test_rejected_answers(self):
        """(status, body, the lines of check_http_code after its "http code" line)"""
        cases = [
            (404, platform_standin.error_object(7, "no such thing"),
             [": error code: 7", ": msg: no such thing"]),
            (400, {"error": {"msg": "only a message"}}, [": msg: only a message"]),
            (403, {"detail": "denied"},
             [': there is no error object in response, can\'t handle it: {"detail": "denied"}']),
            (500, None, [": response is empty"]),
            (204, None, [": response is empty"]),
            (502, "<html>bad gateway</html>", [": ptree exception: <unspecified file>(1): "
                                               "expected value"]),
        ]
        for status, body, lines in cases:
            with self.subTest(status=status, body=body):
                self.platform.add_rule("/vm/v3/version", status=status, body=body)
                r = self.run_fresh_with_config(["-t"])
                self.assertRun(r, 2, "Module version: 2.1.0\n")
                for text in [": http code %d" % status] + lines:
                    self.assertTrue(r.log_has("Error", HTTP_SIG + text), text + "\n" + repr(r))
                self.assertTrue(r.log_has(
                    "Error", "Faulty http code for request to /vm/v3/version, request_type: 0"))

    def test_201_is_accepted(self):
        self.platform.add_rule("/vm/v3/version", status=201,
                               body={"version": "6.0", "panel": "vmmanager"})
        self.assertRun(self.bed.run(["-t"]), 0,
                       "Module version: 2.1.0\nPanel: vmmanager version: 6.0\n")

    def test_version_answer_not_json(self):
        self.platform.add_rule("/vm/v3/version", body="version 6", content_type="text/plain")
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        self.assertIn("int curlAPI::version(std::string&, std::string&): ptree exception: ", r.log)

    def test_time_out_is_not_resent(self):
        self.bed.write_module_config(self.url, timeout=1)
        self.platform.add_rule("/vm/v3/version", delay=3, body={"version": "1", "panel": "x"})
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        self.assertEqual(len(self.platform.requests_to("/vm/v3/version")), 1)
        self.assertIn(SEND_SIG + ": error occurred while sending request: Timeout was reached",
                      r.log)
        self.assertTrue(r.log_has("Error", "Failed to send request to /vm/v3/version, "
                                           "request type: 0"))

    def test_verbose_masks_password_and_token(self):
        self.bed.write_module_config(self.url, curl_verbose="yes")
        r = self.bed.run(["-t"])
        self.assertRun(r, 0, CHECK_OK)
        token = self.platform.log[1]["headers"]["x-xsrf-token"]
        self.assertNotIn(token, r.log)
        # libcurl's own trace of the request headers, on stderr
        self.assertNotIn(token, r.stderr)
        self.assertIn("> GET /vm/v3/version HTTP/1.1\n", r.stderr)
        self.assertIn("\nx-xsrf-token: XXX\n", r.stderr)
        self.assertNotIn(platform_standin.PASSWORD, r.log)
        self.assertIn("Info: : URL: /auth/v4/public/token\n", r.log)
        self.assertIn("Info: : POST BODY: '{\"email\": \"%s\", \"password\": \"XXX\"}'\n"
                      % platform_standin.EMAIL, r.log)
        self.assertIn('"token":"XXX"', r.log.replace(" ", ""))
        self.assertIn("Info: : HTTP Code: 200, Server response: '{\"version\": ", r.log)

    def test_verbose_masks_a_token_the_answer_escapes(self):
        self.bed.write_module_config(self.url, curl_verbose="yes")
        self.platform.tokens.add("ab/cd")
        self.platform.add_rule("/auth/v4/public/token", body='{"token": "ab\\/cd"}', times=None)
        r = self.bed.run(["-t"])
        self.assertRun(r, 0, CHECK_OK)
        self.assertEqual(self.platform.log[1]["headers"]["x-xsrf-token"], "ab/cd")
        for secret in ("ab/cd", "ab\\/cd"):
            self.assertNotIn(secret, r.log)
            self.assertNotIn(secret, r.stderr)
        self.assertIn("Server response: '{\"token\": \"XXX\"}'", r.log)

    def run_fresh_with_config(self, argv):
        bed = kvbed.Bed(kvbed.args().binary, kvbed.args().build_dir)
        self.addCleanup(bed.close)
        bed.write_module_config(self.url)
        return bed.run(argv)


class Tls(kvbed.PlatformTestCase):
    def test_verified_against_the_test_ca(self):
        self.bed.write_module_config(self.https_url, enable_ssl="yes", ca_info=self.tls["ca"])
        r = self.bed.run(["-t"])
        self.assertRun(r, 0, CHECK_OK)
        self.assertNotIn("not verified", r.log)
        self.assertRun(self.bed.run(["-l"]), 0, listing(nodename()))

    def test_wrong_ca_fails(self):
        self.bed.write_module_config(self.https_url, enable_ssl="true",
                                     ca_info=self.tls["other_ca"])
        r = self.bed.run(["-t"])
        self.assertRun(r, 2, "Module version: 2.1.0\n")
        self.assertIn(SEND_SIG + ": error occurred while sending request: ", r.log)
        self.assertTrue(r.log_has("Error", "Unable to login"), r)
        self.assertEqual(self.platform.log, [])

    def test_unverified_by_default_with_one_warning(self):
        self.bed.write_module_config(self.https_url)
        r = self.bed.run(["-t"])
        self.assertRun(r, 0, CHECK_OK)
        self.assertEqual(r.log.count("the certificate of the platform is not verified"), 1, r)


if __name__ == "__main__":
    kvbed.main()
