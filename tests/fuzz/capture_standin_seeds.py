#!/usr/bin/env python3
"""Captures the seed inputs of fuzz_platform_answers, fuzz_vm_list and fuzz_restore_metadata
from the stand-in platform of the black-box tests (tests/beds/platform_standin.py): the body
of each answer to the requests the module sends, as the stand-in writes it, and the metadata
file ("vm.config") that a backup stores from each machine's metadata answer.

    tests/fuzz/capture_standin_seeds.py --out tests/fuzz/corpus

The REST client in fuzz_platform_answers asks for machine 101, disk 1001 and task 9001, which the
stand-in's small population and its first task have.
"""

import argparse
import json
import os
import sys
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "beds"))

import platform_standin  # noqa: E402


class Client:
    def __init__(self, url):
        self.url, self.token = url, ""

    def call(self, method, path, body=None):
        request = urllib.request.Request(self.url + path, method=method,
                                         data=None if body is None else body.encode(),
                                         headers={"x-xsrf-token": self.token,
                                                  "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.read()
        except urllib.error.HTTPError as e:
            return e.read()


def stored_metadata(answer):
    """The metadata file a backup keeps from a metadata answer, cut out of the answer's text as
    the module cuts it (after "metadata" and one character, without the answer's last
    character); None when the module would keep none, because the cut is no JSON object."""
    text = answer.decode()
    at = text.find('"metadata"')
    if at < 0:
        return None
    kept = text[at + len('"metadata"') + 1:][:-1]
    try:
        return kept.encode() if isinstance(json.loads(kept), dict) else None
    except ValueError:
        return None


def capture(out):
    platform = platform_standin.Platform()
    platform.populate_small()
    answers, lists, stored = {}, {}, {}
    with platform_standin.Server(platform) as server:
        c = Client(server.url)
        login = json.dumps({"email": platform_standin.EMAIL,
                            "password": platform_standin.PASSWORD})
        answers["login"] = c.call("POST", platform_standin.TOKEN_PATH, login)
        c.token = json.loads(answers["login"])["token"]
        answers["login_refused"] = c.call("POST", platform_standin.TOKEN_PATH, "{}")
        answers["version"] = c.call("GET", "/vm/v3/version")
        answers["nodes"] = c.call("GET", "/vm/v3/node")
        answers["host_list"] = lists["small"] = c.call("GET", "/vm/v3/host")
        answers["host"] = c.call("GET", "/vm/v3/host/101")
        for style in ("compact", "blank", "pretty", "not_last", "absent"):
            platform.set_metadata_style(style)
            answers["metadata_" + style] = c.call("GET", "/vm/v3/host/101/metadata")
            for host in (101, 102, 103):
                kept = stored_metadata(c.call("GET", "/vm/v3/host/%d/metadata" % host))
                if kept is not None:
                    stored["vm%d_%s" % (host, style)] = kept
        answers["disks"] = c.call("GET", "/vm/v3/disk")
        answers["start"] = c.call("POST", "/vm/v3/host/101/start", "")
        answers["task_running"] = c.call("GET", "/vm/v3/task?where=consul_id%20EQ%20'9001'")
        for _ in range(3):
            answers["task_complete"] = c.call("GET",
                                              "/vm/v3/task?where=consul_id%20EQ%20'9001'")
        answers["task_unknown"] = c.call("GET", "/vm/v3/task?where=consul_id%20EQ%20'1'")
        answers["stop"] = c.call("POST", "/vm/v3/host/101/stop", "")
        metadata = json.loads(answers["metadata_compact"])["metadata"]
        answers["create"] = c.call("POST", "/vm/v3/host/metadata", json.dumps(metadata))
        answers["create_refused"] = c.call("POST", "/vm/v3/host/metadata", "{}")
        answers["restore_refused"] = c.call("POST", "/vm/v3/disk/1001/from_image", "{}")
        answers["delete"] = c.call("DELETE", "/vm/v3/host/102?keep_ip_busy=true")
        answers["no_endpoint"] = c.call("GET", "/vm/v3/nothing")
        c.token = "wrong"
        answers["unauthorized"] = c.call("GET", "/vm/v3/host")

    large = platform_standin.Platform()
    large.populate_large(count=12)
    with platform_standin.Server(large) as server:
        c = Client(server.url)
        c.token = json.loads(c.call("POST", platform_standin.TOKEN_PATH, json.dumps(
            {"email": platform_standin.EMAIL, "password": platform_standin.PASSWORD})))["token"]
        lists["twelve"] = c.call("GET", "/vm/v3/host")

    for folder, bodies in (("platform_answers", answers), ("vm_list", lists),
                           ("restore_metadata", stored)):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
        for name, body in bodies.items():
            with open(os.path.join(out, folder, name + ".json"), "wb") as f:
                f.write(body)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--out", required=True, help="the corpus folder")
    capture(os.path.abspath(ap.parse_args().out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
