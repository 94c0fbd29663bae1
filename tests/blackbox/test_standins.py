"""The stand-ins that other suites build on: the archiver stores every listed file under its
listed name and gives them back, and the platform describes machines on real domains and
restores disks from images as tasks."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
import platform_standin  # noqa: E402


def tool(*args):
    """Runs a real tool; its stdout, or the test fails with its stderr."""
    p = subprocess.run(list(args), capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(args), p.stderr))
    return p.stdout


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

    def test_every_file_of_a_shared_name_is_stored(self):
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

        # Two files of one name that are no chain of images cannot be one disk again.
        r = self.restore()
        self.assertEqual(r.rc, 1, repr(r))
        self.assertIn("no single chain", r.stdout)

    def restore(self):
        self.target = os.path.join(self.bed.work, "restored")
        shutil.rmtree(self.target, ignore_errors=True)
        os.makedirs(self.target)
        return self.bed.run(["-a", "sha2", "-2", "-b", "16384", "-R", "a1", "-M", "media", "-T",
                             "7", "-m", "x.meta", "-d", self.target], program=self.kvfd)

    def test_a_chain_is_restored_as_one_image_from_the_stored_copies(self):
        base = self.file("21_sys.base.raw", b"B" * 65536)
        top = os.path.join(self.files, "21_sys.qcow2")
        tool("qemu-img", "create", "-q", "-f", "qcow2", "-b", "21_sys.base.raw", "-F", "raw", top)
        tool("qemu-io", "-c", "write -P 0x54 4096 4096", top)
        expected = os.path.join(self.bed.work, "expected.raw")
        tool("qemu-img", "convert", "-O", "raw", top, expected)
        data = self.file("22_data.raw", b"D" * 4096)
        self.assertRun(self.backup({base: "vda", top: "vda", data: "vdb"}), 0)
        # What happens to the host's files after the backup does not reach the restored image.
        tool("qemu-io", "-f", "raw", "-c", "write -P 0x58 0 65536", base)
        r = self.restore()
        self.assertRun(r, 0)
        self.assertIn("Unpacked: 1 of 2 vda\nUnpacked: 2 of 2 vdb\n", r.stdout)
        self.assertEqual(sorted(os.listdir(self.target)), ["vda", "vdb"])
        restored = os.path.join(self.target, "vda")
        info = json.loads(tool("qemu-img", "info", "--output=json", restored))
        self.assertEqual((info["format"], info.get("backing-filename")), ("qcow2", None))
        tool("qemu-img", "compare", "-q", restored, expected)
        with open(os.path.join(self.target, "vdb"), "rb") as f:
            self.assertEqual(f.read(), b"D" * 4096)

    def test_a_name_that_is_no_plain_file_name_fails_the_backup(self):
        for name in ("../escape", "sub/dir", "..", ""):
            with self.subTest(name=name):
                r = self.backup({self.file("f", b"x"): name})
                self.assertEqual(r.rc, 1, repr(r))
                self.assertFalse(os.path.exists(self.bed.path("var/kvfd/store/a1")))
                self.assertFalse(os.path.exists(self.bed.path("var/kvfd/escape")))


class StandinPlatform(kvbed.BedTestCase):
    """The stand-in platform served on 127.0.0.1, with a token of its own login."""

    def setUp(self):
        super().setUp()
        self.platform = platform_standin.Platform()
        self.platform.populate_small()
        self.server = platform_standin.Server(self.platform).start()
        self.addCleanup(self.server.stop)
        self.token = self.call("POST", platform_standin.TOKEN_PATH,
                               {"email": platform_standin.EMAIL,
                                "password": platform_standin.PASSWORD})["token"]

    def call(self, method, path, body=None, timeout=30):
        request = urllib.request.Request(
            self.server.url + path, method=method,
            data=json.dumps(body).encode() if body is not None else None,
            headers={"x-xsrf-token": getattr(self, "token", "")})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read())


class RealDomains(StandinPlatform):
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


class ImageRestore(StandinPlatform):
    """The platform answers a restore from an image at once; its task reads the image."""

    def setUp(self):
        super().setUp()
        self.platform.set_task_plan(polls=1)
        self.disk = self.platform.hosts[101]["disks"][0]
        self.image = os.path.join(self.bed.work, "vda")

    def write_image(self, content):
        with open(self.image, "wb") as f:
            f.write(content)

    def restore(self):
        return self.call("POST", "/vm/v3/disk/%d/from_image" % self.disk, {"path": self.image})

    def poll(self, task):
        where = urllib.parse.quote("consul_id EQ '%s'" % task)
        return self.call("GET", "/vm/v3/task?where=" + where)["list"][0]["status"]

    def test_the_image_is_read_by_the_task_not_before_the_answer(self):
        self.write_image(b"as it was asked for")
        task = self.restore()["task"]
        self.assertEqual(self.poll(task), "running")
        self.assertNotIn("restored_sha256", self.platform.disks[self.disk])
        self.write_image(b"as the task found it")
        self.assertEqual(self.poll(task), "complete")
        self.assertEqual(self.platform.disks[self.disk]["restored_sha256"],
                         hashlib.sha256(b"as the task found it").hexdigest())

    def test_an_image_gone_before_the_task_reads_it_fails_the_task(self):
        self.write_image(b"image")
        task = self.restore()["task"]
        os.remove(self.image)
        self.assertEqual([self.poll(task), self.poll(task), self.poll(task)],
                         ["running", "failed", "failed"])
        self.assertNotIn("restored_sha256", self.platform.disks[self.disk])

    def test_the_work_of_a_task_whose_poller_has_gone_is_waited_for(self):
        # A poll carries the task's work out while it answers; the poller gives up (a module
        # stopped by a signal), the work goes on and is waited for.
        released = threading.Event()
        self.platform.after_task("restore", lambda platform: released.wait(60))
        self.write_image(b"image")
        task = self.restore()["task"]
        self.assertEqual(self.poll(task), "running")
        with self.assertRaises(OSError):
            self.call("GET", "/vm/v3/task?where=" + urllib.parse.quote(
                "consul_id EQ '%s'" % task), timeout=0.5)
        self.assertFalse(self.server.wait_idle(timeout=0.5))
        released.set()
        self.assertTrue(self.server.wait_idle(timeout=30))
        self.assertEqual(self.platform.tasks_of("restore")[0]["status"], "complete")

    def test_a_request_not_yet_accepted_is_waited_for(self):
        server = platform_standin.Server(self.platform)
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
            client.sendall(b"GET /vm/v3/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertFalse(server.wait_idle(timeout=0.5))
            server.start()
            self.addCleanup(server.stop)
            self.assertTrue(client.recv(4096).startswith(b"HTTP/1.1 401"))
        self.assertTrue(server.wait_idle(timeout=30))

    def test_an_image_that_cannot_be_opened_is_refused_at_once(self):
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.restore()
        self.assertEqual(refused.exception.code, 400)
        self.assertEqual(json.loads(refused.exception.read())["error"]["code"], 2006)
        self.assertEqual(self.platform.tasks_of("restore"), [])


if __name__ == "__main__":
    kvbed.main()
