"""The stand-ins that other suites build on: the archiver stores every listed file under its
listed name and gives them back, and the platform describes machines on real domains."""

import json
import os
import urllib.request

import kvbed
import platform_standin


class Archiver(kvbed.BedTestCase):
    def setUp(self):
        super().setUp()
        self.kvfd = self.bed.install_kvfd()
        self.files = os.path.join(self.bed.work, "files")
        os.makedirs(self.files)

    def file(self, name, content):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def file_list(self, records):
        path = os.path.join(self.bed.work, "a1.kvfd.list")
        with open(path, "w") as f:
            f.write("KVFD file list:\n")
            for key, value in sorted(records.items()):
                f.write("   %s : %s\n" % (key, value))
        return path

    def backup(self, records):
        meta = os.path.join(self.bed.work, "a1.meta")
        return self.bed.run(["-a", "sha2", "-2", "-b", "16384", "-c", self.file_list(records),
                             "-M", "media", "-N", "a1", "-T", "7", "-m", meta],
                            program=self.kvfd)

    def test_every_file_of_a_shared_name_is_stored_and_the_last_one_restored(self):
        base = self.file("21_sys.base.raw", b"base bytes")
        top = self.file("21_sys.qcow2", b"top bytes")
        config = self.file("a1.vm.config", b"{}")
        records = {base: "vda", top: "vda", config: "vm.config"}
        r = self.backup(records)
        self.assertRun(r, 0)
        stored = self.bed.kvfd_stored("a1")
        self.assertEqual([(e["path"], e["name"], e["size"]) for e in stored],
                         [(base, "vda", 10), (top, "vda", 9), (config, "vm.config", 2)])
        for entry in stored:
            with open(entry["stored"], "rb") as f, open(entry["path"], "rb") as g:
                self.assertEqual(f.read(), g.read())
        self.assertEqual(self.bed.kvfd_calls()[-1]["file_list"],
                         [[k, v] for k, v in sorted(records.items())])

        target = os.path.join(self.bed.work, "restored")
        os.makedirs(target)
        r = self.bed.run(["-a", "sha2", "-2", "-b", "16384", "-R", "a1", "-M", "media", "-T", "7",
                          "-m", "x.meta", "-d", target], program=self.kvfd)
        self.assertRun(r, 0)
        self.assertEqual(sorted(os.listdir(target)), ["vda", "vm.config"])
        with open(os.path.join(target, "vda"), "rb") as f:
            self.assertEqual(f.read(), b"top bytes")

    def test_a_name_that_is_no_plain_file_name_fails_the_backup(self):
        for name in ("../escape", "sub/dir", "..", ""):
            with self.subTest(name=name):
                r = self.backup({self.file("f", b"x"): name})
                self.assertEqual(r.rc, 1, repr(r))
                self.assertFalse(os.path.exists(self.bed.path("var/kvfd/store/a1")))
                self.assertFalse(os.path.exists(self.bed.path("var/kvfd/escape")))


class RealDomains(kvbed.BedTestCase):
    def setUp(self):
        super().setUp()
        self.platform = platform_standin.Platform()
        self.platform.populate_small()
        self.server = platform_standin.Server(self.platform).start()
        self.addCleanup(self.server.stop)
        self.token = self.call("POST", platform_standin.TOKEN_PATH,
                               {"email": platform_standin.EMAIL,
                                "password": platform_standin.PASSWORD})["token"]

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            self.server.url + path, method=method,
            data=json.dumps(body).encode() if body is not None else None,
            headers={"x-xsrf-token": getattr(self, "token", "")})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())

    def test_a_machine_on_a_domain_carries_its_names_node_and_state(self):
        vm = self.platform.add_real_vm("std", "kvtb-no-such-domain", [(21, "sys"), (22, "data")],
                                       guest_agent=False)
        metadata = self.call("GET", "/vm/v3/host/%d/metadata" % vm)["metadata"]
        self.assertEqual(metadata["internal_name"], "kvtb-no-such-domain")
        self.assertEqual([(d["id"], d["name"]) for d in metadata["disks"]],
                         [(21, "sys"), (22, "data")])
        self.assertEqual(metadata["node"]["ip_addr"], platform_standin.LOCAL_NODE_IP)
        host = self.call("GET", "/vm/v3/host/%d" % vm)
        self.assertEqual((host["state"], host["guest_agent"]), ("stopped", False))
        self.platform.set_vm(vm, guest_agent="")
        self.assertEqual(self.call("GET", "/vm/v3/host/%d" % vm)["guest_agent"], "")

    def test_another_node_address_adds_a_node_once(self):
        nodes = len(self.platform.nodes)
        a = self.platform.add_real_vm("a", "kvtb-a", [(51, "sys")], node_ip="192.0.2.9")
        b = self.platform.add_real_vm("b", "kvtb-b", [(52, "sys")], node_ip="192.0.2.9")
        self.assertEqual(len(self.platform.nodes), nodes + 1)
        for vm in (a, b):
            metadata = self.call("GET", "/vm/v3/host/%d/metadata" % vm)["metadata"]
            self.assertEqual(metadata["node"]["ip_addr"], "192.0.2.9")

    def test_a_disk_id_in_use_is_refused(self):
        self.platform.add_real_vm("a", "kvtb-a", [(61, "sys")])
        with self.assertRaises(ValueError):
            self.platform.add_real_vm("b", "kvtb-b", [(61, "sys")])


if __name__ == "__main__":
    kvbed.main()
