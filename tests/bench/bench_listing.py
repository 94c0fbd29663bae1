"""Wall time of -l against a stand-in platform of 10,000 machines, beside a bare curl of the same
machine list (with a token obtained beforehand). Not a test: prints the medians.

    python3 tests/bench/bench_listing.py --binary build/kv_module_isp_vmmanager --build-dir build
"""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "beds")))
import kvbed  # noqa: E402
import platform_standin  # noqa: E402

MACHINES = 10000
ROUNDS = 7


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def token_of(url):
    body = json.dumps({"email": platform_standin.EMAIL, "password": platform_standin.PASSWORD})
    request = urllib.request.Request(url + platform_standin.TOKEN_PATH, body.encode(),
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)["token"]


def main():
    args, _ = kvbed.parse_args()
    platform = platform_standin.Platform()
    platform.populate_large(MACHINES)
    bed = kvbed.Bed(args.binary, args.build_dir)
    try:
        with platform_standin.Server(platform) as server:
            bed.write_module_config(server.url, timeout=60)
            token = token_of(server.url)
            curl = ["curl", "-s", "-o", "/dev/null", "-H", "x-xsrf-token: " + token,
                    server.url + "/vm/v3/host"]

            def module():
                r = bed.run(["-l"])
                if r.rc != 0 or r.stdout.count("\n") != MACHINES:
                    raise RuntimeError(repr(r))

            module()  # warms the stand-in's cached list
            module_times = [timed(module) for _ in range(ROUNDS)]
            curl_times = [timed(lambda: subprocess.run(curl, check=True)) for _ in range(ROUNDS)]
    finally:
        bed.close()
    m, c = statistics.median(module_times), statistics.median(curl_times)
    print("machines: %d, rounds: %d" % (MACHINES, ROUNDS))
    print("module -l (login, version, login, list, print): median %.3f s" % m)
    print("bare curl -s of /vm/v3/host:                     median %.3f s" % c)
    print("ratio: %.2f" % (m / c))


if __name__ == "__main__":
    main()
