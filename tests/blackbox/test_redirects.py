"""Redirects in the platform's answers: the session token goes to the configured platform only,
and no redirect turns a changing request into another one, against the stand-in platform."""

import os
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
