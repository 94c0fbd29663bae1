"""Redirects in the platform's answers: the session token goes to the configured platform only,
and no redirect turns a changing request into another one, against the stand-in platform."""

import ctypes
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import kvbed  # noqa: E402
import platform_standin  # noqa: E402
from restore_bed import RestoreBed  # noqa: E402

REDIRECT_SIG = "int curlAPI::follow_redirect(const string&, const RequestType&, unsigned int&)"


class Elsewhere:
    """A second stand-in platform on another port of 127.0.0.1 that only logs what reaches it."""

    def __init__(self):
        self.platform = platform_standin.Platform()
        self.server = platform_standin.Server(self.platform).start()

    def url(self, path):
        return self.server.url + path

    def close(self):
        self.server.stop()


class RedirectBed(RestoreBed):
    def setUp(self):
        super().setUp()
        self.elsewhere = Elsewhere()
        self.addCleanup(self.elsewhere.close)


class ClientCheck(RedirectBed):
    def test_redirect_to_another_port_carries_no_token(self):
        target = self.elsewhere.url("/vm/v3/version")
        self.platform.add_redirect("/vm/v3/version", 302, target)
        r = self.bed.run(["-t"])
        self.assertRun(r, 2)
        self.assertEqual(self.elsewhere.platform.log, [])
        self.assertTrue(r.log_has("Error", REDIRECT_SIG + ": the answer to the request to "
                                  "/vm/v3/version redirects it (HTTP 302) to " + target +
                                  ", which is not the platform's origin " + self.url), r)

    def test_redirect_within_the_platform_is_followed(self):
        self.platform.add_redirect("/vm/v3/version", 301, self.url + "/vm/v3/version?v=2")
        r = self.bed.run(["-t"])
        self.assertRun(r, 0)
        moved = self.platform.requests_to("/vm/v3/version?v=2")
        self.assertEqual([q["method"] for q in moved], ["GET"])
        self.assertIn(moved[0]["headers"]["x-xsrf-token"], self.platform.tokens)


CLONE_NEWNET = 0x40000000


class PlatformWithoutAPort(RedirectBed):
    """The configured url names no port: the stand-in serves on port 80, inside a network
    namespace of the test's own, and a redirect to the same host is followed whether its
    Location writes ":80" or not."""

    def test_redirect_to_the_default_port(self):
        for origin in ("http://127.0.0.1:80", "http://127.0.0.1"):
            with self.subTest(location=origin):
                outcome = self.client_check_on_port_80(origin + "/vm/v3/version?v=2")
                self.assertNotIn("error", outcome, outcome)
                self.assertEqual(outcome["rc"], 0, outcome)
                self.assertEqual(outcome["moved"], ["GET"], outcome)

    def client_check_on_port_80(self, location):
        """Runs the client check in a child process of its own network namespace, against a
        stand-in on 127.0.0.1:80 whose /vm/v3/version redirects to location once. Returns
        {"rc", "moved": methods of the requests to the new place, "log"} or {"error"}."""
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            outcome = {}
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                if libc.unshare(CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "unshare of the network namespace")
                subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
                platform = platform_standin.Platform()
                platform.populate_small()
                platform.add_redirect("/vm/v3/version", 302, location)
                server = platform_standin.Server(platform, port=80).start()
                try:
                    self.bed.write_module_config("http://127.0.0.1")
                    r = self.bed.run(["-t"])
                finally:
                    server.stop()
                outcome = {"rc": r.rc, "log": r.log, "moved": [
                    q["method"] for q in platform.requests_to("/vm/v3/version?v=2")]}
            except BaseException as e:  # the child never returns into the test runner
                outcome = {"error": repr(e)}
            finally:
                with os.fdopen(write, "w") as f:
                    json.dump(outcome, f)
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as f:
            text = f.read()
        os.waitpid(pid, 0)
        return json.loads(text)


class Restore(RedirectBed):
    def test_redirects_that_fail_the_restore_before_they_do_harm(self):
        """(restore type, request answered with a redirect, status, where to, the Error after
        the request's path as sent)"""
        port = self.elsewhere.url("/vm/v3/host/101/metadata")
        cases = [
            ("2", ("GET", "/vm/v3/host/101/metadata"), 302, port,
             "redirects it (HTTP 302) to " + port + ", which is not the platform's origin " +
             self.url),
            ("1", ("DELETE", "/vm/v3/host/101"), 307, "/vm/v3/host/103",
             "redirects it (HTTP 307) to " + self.url + "/vm/v3/host/103; only a GET request "
             "is redirected"),
            ("2", ("POST", "/vm/v3/host/101/stop"), 308, "/vm/v3/host/103/stop",
             "redirects it (HTTP 308) to " + self.url + "/vm/v3/host/103/stop; only a GET "
             "request is redirected"),
        ]
        for kind, (method, path), status, location, error in cases:
            with self.subTest(method=method, path=path):
                self.setUp()
                if location.startswith("/"):
                    location = self.url + location
                self.platform.add_redirect(path, status, location, method=method)
                r = self.restore("restore_type:" + kind)
                self.assertRun(r, 7)
                sent = path + ("?keep_ip_busy=true" if method == "DELETE" else "")
                self.assertTrue(r.log_has("Error", REDIRECT_SIG + ": the answer to the request "
                                          "to " + sent + " " + error), r)
                self.assertEqual(self.elsewhere.platform.log, [])
                self.assertIn(103, self.platform.hosts)
                self.assertEqual(self.platform.hosts[103]["state"], "stopped")
                self.assertEqual([q for q in self.requests() if "/103" in q[1]], [])
                self.assertEqual([c for c in self.changes() if "from_image" in c[1]], [])

    def test_redirect_loop_is_cut_short(self):
        path = "/vm/v3/host/101/metadata"
        self.platform.add_redirect(path, 302, self.url + path, times=None)
        r = self.restore("restore_type:2")
        self.assertRun(r, 7)
        self.assertTrue(r.log_has("Error", REDIRECT_SIG + ": the request to " + path +
                                  " was redirected more than 5 times"), r)
        self.assertEqual(len(self.platform.requests_to(path)), 6)
        self.assertEqual(self.changes(), [])


if __name__ == "__main__":
    kvbed.main()
