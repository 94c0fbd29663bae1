"""Processes found by a mark in their environment, which every descendant inherits.

A bed marks the runs it starts with a value of its own (BED_MARK) and ends whatever still carries
it when it is closed: the module, the archiver it started, their tools and their children, also
those that left the module's process group or lost their parent. scripts/test marks everything
it starts (RUN_MARK) and, after each ctest pass, fails when anything marked is still running
(scripts/leftover_processes.py).

A process that replaces its environment loses the mark; none of the programs that the beds run
does. Zombies carry no environment and are not listed.
"""

import os
import signal
import time
import uuid

BED_MARK = "KVBED_MARK"
RUN_MARK = "KV_TEST_RUN"


def new_mark():
    return uuid.uuid4().hex


def ancestors():
    """This process and its ancestors: they carry the marks they handed on."""
    chain, pid = set(), os.getpid()
    while pid > 1 and pid not in chain:
        chain.add(pid)
        pid = parent_of(pid)
    return chain


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def marked(name, value):
    """The pids of the processes whose environment holds name=value, but this process and its
    ancestors."""
    entry = ("%s=%s" % (name, value)).encode()
    own = ancestors()
    found = []
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        if pid in own:
            continue
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if entry in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:  # gone meanwhile, or a kernel thread
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return "(gone)"


def end_marked(name, value, timeout=60):
    """Kills (SIGKILL) every process marked name=value until none is left, also those that a
    dying one started meanwhile; returns [(pid, command line)] of those found. Raises
    RuntimeError when some still run after timeout seconds (a process in uninterruptible sleep)."""
    ended, deadline = [], time.monotonic() + timeout
    while True:
        pids = marked(name, value)
        if not pids:
            return ended
        if time.monotonic() > deadline:
            raise RuntimeError("processes marked %s=%s do not end: %s"
                               % (name, value, [(p, command_line(p)) for p in pids]))
        for pid in pids:
            if pid not in (p for p, _ in ended):
                ended.append((pid, command_line(pid)))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
