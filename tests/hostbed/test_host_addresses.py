#!/usr/bin/env python3
"""This host's IPv4 addresses (curlAPI::get_ip_addresses_list) against `ip -4 addr`, on the
machine itself and in network namespaces whose interfaces the test lays out."""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))

import stack_testcase  # noqa: E402


def ip4_addresses(text):
    """The addresses of `ip -4 -o addr show` output, in its order."""
    return re.findall(r"^\d+:\s+\S+\s+inet\s+([0-9.]+)/", text, re.M)


class HostAddresses(stack_testcase.StackTestCase):
    def in_netns(self, setup):
        """Runs setup in a new network namespace, then `ip -4 -o addr` and the probe there."""
        script = setup + "; ip -4 -o addr show; echo ===; exec \"$0\" ips"
        p = subprocess.run(["unshare", "-n", "sh", "-ec", script, stack_testcase.options().probe],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        listed, printed = p.stdout.split("===\n")
        return ip4_addresses(listed), json.loads(printed)["addresses"]

    def test_same_as_ip_addr_on_this_machine(self):
        got, r = self.probe("ips")
        listed = ip4_addresses(subprocess.run(["ip", "-4", "-o", "addr", "show"],
                                              capture_output=True, text=True).stdout)
        self.assertIn("127.0.0.1", got["addresses"])
        self.assertEqual(got["addresses"], listed)
        self.assertEqual(r.stderr, "")

    def test_laid_out_interfaces(self):
        rows = [
            # setup of the namespace, expected list
            ("true", []),  # lo is down and has no address yet
            ("ip link set lo up", ["127.0.0.1"]),
            # IPv6 adds nothing; one address on two interfaces is listed twice; the order is
            # the kernel's, which `ip` shows too
            ("ip link set lo up; ip link add v0 type veth peer name v1;"
             " ip addr add 10.9.8.7/24 dev v0; ip addr add 10.9.8.7/24 dev v1;"
             " ip addr add 192.0.2.1/32 dev v0; ip -6 addr add fd00::5/64 dev v1;"
             " ip link add v2 type veth peer name v3; ip -6 addr add fd00::6/64 dev v2",
             ["127.0.0.1", "10.9.8.7", "192.0.2.1", "10.9.8.7"]),
        ]
        for setup, expected in rows:
            with self.subTest(setup=setup):
                listed, got = self.in_netns(setup)
                self.assertEqual(sorted(got), sorted(expected))
                self.assertEqual(got, listed)


if __name__ == "__main__":
    stack_testcase.main()
