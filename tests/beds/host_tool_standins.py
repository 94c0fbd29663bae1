"""Stand-ins over /usr/bin/virsh, /usr/bin/qemu-img (or any tool) inside a kvbed run.

A stand-in records every call and passes it on to the real tool, unless a rule set by the test
matches the call: then it fails, hangs or answers as the rule says. Only what the real stack
cannot show (a tool failing, an agent missing, a slow commit) should be made up this way.

    sv = host_tool_standins.install(bed, "virsh")  # bed: a kvbed.Bed
    sv.add_rule(["blockcommit"], rc=1, stdout="error: commit failed\\n")
    sv.add_rule(["guest-ping"], sleep=30)                   # hangs, then fails with rc 1
    sv.add_rule(["blockcommit"], sleep=5, pass_on=True)     # slow, then the real commit
    sv.add_rule(["blockcommit"], start_then_hang=True)      # starts the real job, never returns
    r = bed.run([...], program=...)
    sv.calls()  # [{"argv": [...], "lang": "C", "parent": ["sh", "-c", "<command> 2>&1"], ...}]

Each call record holds the arguments (argv, without the program name), the LANG the tool got,
the command line of its parent process (for execute_command: the shell and the exact command
text it ran) and the index of the rule that matched, or None; commands() gives the exact shell
texts that execute_command ran ("... 2>&1").

A rule matches when each of its texts occurs in the call's arguments joined by blanks; with
times=N it matches the first N such calls only. The stand-in is laid over /usr/bin/<tool> in
the run's mount namespace (kvbed's overlay) and reaches the real tool through bed.real_bin. A
stand-in for qemu-img that passes a call on names QEMU's module folder (QEMU_MODULE_DIR): the
real program, reached through bed.real_bin, would look for its modules (the rbd driver among
them) beside itself.
"""

import json
import os

TEMPLATE = r'''#!/usr/bin/python3
import json, os, sys, time
TOOL, REAL, RECORD, RULES = %(tool)r, %(real)r, %(record)r, %(rules)r
MODULES = "/usr/lib/x86_64-linux-gnu/qemu"
# What makes virsh wait for a block job it started, and act once the job is ready.
WAITING_FLAGS = ("--wait", "--verbose", "--pivot", "--keep-overlay", "--async")

def parent_cmdline():
    try:
        with open("/proc/%%d/cmdline" %% os.getppid(), "rb") as f:
            return [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []

def previous_hits(index):
    try:
        with open(RECORD) as f:
            return sum(1 for line in f if json.loads(line).get("rule") == index)
    except OSError:
        return 0

# QEMU finds its modules (such as the rbd driver) relative to its own program, which the real
# tool is not beside here: name their folder.
if os.path.isdir(MODULES):
    os.environ.setdefault("QEMU_MODULE_DIR", MODULES)
argv = sys.argv[1:]
text = " ".join(argv)
rules = []
if os.path.exists(RULES):
    with open(RULES) as f:
        rules = json.load(f)
hit = None
for i, rule in enumerate(rules):
    if all(m in text for m in rule["match"]):
        if rule.get("times") is None or previous_hits(i) < rule["times"]:
            hit = i
            break
with open(RECORD, "a") as f:
    f.write(json.dumps({"tool": TOOL, "argv": argv, "lang": os.environ.get("LANG"),
                        "parent": parent_cmdline(), "rule": hit, "pid": os.getpid()}) + "\n")
if hit is not None:
    rule = rules[hit]
    time.sleep(rule.get("sleep", 0))
    if rule.get("start_then_hang"):
        # the real tool starts the job and returns at once; the caller waits for ever, as it
        # does on a waiting virsh whose job event never comes
        import subprocess
        subprocess.call([REAL] + [a for a in argv if a not in WAITING_FLAGS])
        sys.stdout.flush()
        while True:
            time.sleep(3600)
    if rule.get("pass_on") and rule.get("sleep_after"):
        import subprocess
        status = subprocess.call([REAL] + argv)
        time.sleep(rule["sleep_after"])
        sys.exit(status)
    if not rule.get("pass_on"):
        sys.stdout.write(rule.get("stdout", ""))
        sys.stderr.write(rule.get("stderr", ""))
        sys.stdout.flush()
        sys.exit(rule.get("rc", 1))
os.execv(REAL, [sys.argv[0]] + argv)
'''


class StandIn:
    def __init__(self, bed, tool):
        self.bed, self.tool = bed, tool
        folder = os.path.join(bed.tmp, "standin-" + tool)
        os.makedirs(folder, exist_ok=True)
        self.record = os.path.join(folder, "calls.jsonl")
        self.rules_file = os.path.join(folder, "rules.json")
        self.rules = []
        bed.add_standin(tool, TEMPLATE % {"tool": tool, "real": os.path.join(bed.real_bin, tool),
                                          "record": self.record, "rules": self.rules_file})

    def add_rule(self, match, rc=1, stdout="", stderr="", sleep=0, pass_on=False, times=None,
                 sleep_after=0, start_then_hang=False):
        """Calls whose arguments, joined by blanks, hold every text of match: sleep, then pass
        on to the real tool (pass_on) or print stdout/stderr and exit with rc. With pass_on and
        sleep_after, the real tool runs to its end and the stand-in sleeps before it exits with
        the tool's status (a tool whose work is done while its caller still waits). With
        start_then_hang (for a virsh block job: blockcommit, blockcopy, blockpull), the real
        tool only starts the job (the call without the flags that make virsh wait for it or
        pivot it) and the stand-in then never returns, as a virsh that misses the job's event.
        times: the rule applies to that many calls only."""
        self.rules.append({"match": list(match), "rc": rc, "stdout": stdout, "stderr": stderr,
                           "sleep": sleep, "pass_on": pass_on, "times": times,
                           "sleep_after": sleep_after, "start_then_hang": start_then_hang})
        with open(self.rules_file, "w") as f:
            json.dump(self.rules, f)

    def clear_rules(self):
        self.rules = []
        if os.path.exists(self.rules_file):
            os.unlink(self.rules_file)

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def commands(self):
        """The shell command texts that led to the calls (the parent's `sh -c` argument)."""
        return [c["parent"][2] if len(c["parent"]) > 2 and c["parent"][1] == "-c" else None
                for c in self.calls()]


def install(bed, tool):
    return StandIn(bed, tool)
