#!/usr/bin/env python3
"""Fails when a process that the test run started is still running.

    scripts/leftover_processes.py [MARK]

scripts/test marks everything it starts with KV_TEST_RUN=<a value of its own> in the
environment, which every descendant inherits; after each ctest pass (the host stack brought
down by hostbed.down) nothing may carry it any longer. Each process that still does (but this
one and its ancestors) is named on stderr with its pid and command line and killed; the exit
status is then 1, else 0. MARK defaults to the value of KV_TEST_RUN."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "beds"))

import marked_processes  # noqa: E402


def main():
    mark = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(marked_processes.RUN_MARK)
    if not mark:
        sys.exit("usage: leftover_processes.py MARK (or %s set)" % marked_processes.RUN_MARK)
    left = marked_processes.end_marked(marked_processes.RUN_MARK, mark)
    for pid, command in left:
        sys.stderr.write("left running by the test run: pid %d: %s\n" % (pid, command))
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
