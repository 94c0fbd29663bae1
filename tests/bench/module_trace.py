"""Where a module run spends its time, from a trace of its processes (for the benchmarks).

The module runs under strace with a seccomp filter, so only the traced system calls stop it:
process creation (clone, clone3, fork, vfork), execve, exits and the removal of files (unlink,
unlinkat, rmdir, each with its duration). Its other system calls run at full speed; what the
tracer does cost is following each new process, about 1.5 ms per process here (90 short
processes: 0.66 s plain, 0.80 s traced), which is why a floor runs under the same tracer
(tool_floor.py). From the trace:

  module span   from the module's execve to its exit;
  commands      each direct child that ran "sh -c <text>", with its text, from its execve to
                its exit (the archiver's run is one of them, told apart by its program);
  removals      the module's own unlink/unlinkat/rmdir calls with their durations.

    trace = ModuleTrace(folder)
    r = bed.run(trace.args(bed.binary, module_args), program=STRACE)
    run = trace.read()     # RunTrace
"""

import codecs
import os
import re

STRACE = "/usr/bin/strace"
ARCHIVER = "/opt/korvessa/bin/kvfd"
TRACED = "clone,clone3,fork,vfork,execve,unlink,unlinkat,rmdir"

_LINE = re.compile(r"^(\d+) +(\d+\.\d+) (.*)$")
_CALL = re.compile(r"^(\w+)\((.*)$")
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
_RESULT = re.compile(r"\) += (-?\d+)(?: [A-Z]\w*(?: \(.*?\))?)? <(\d+\.\d+)>$")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
_EXIT = re.compile(r"^\+\+\+ (?:exited with (\d+)|killed by (\w+)).*\+\+\+$")


def _unescape(text):
    return codecs.escape_decode(text.encode("latin-1", "backslashreplace"))[0].decode(
        "utf-8", "replace")


class Process:
    def __init__(self, pid, parent):
        self.pid, self.parent = pid, parent
        self.argv = None  # of the first program it ran
        self.programs = []  # the argv of every program it ran, in order
        self.forked_at = None  # when the parent's clone began
        self.exec_at = None
        self.exit_at = None

    @property
    def shell_text(self):
        """The text of "sh -c <text>", or None for another program."""
        if self.argv and len(self.argv) >= 3 and self.argv[1] == "-c" and \
                os.path.basename(self.argv[0]) in ("sh", "dash", "bash"):
            return self.argv[2]
        return None

    @property
    def seconds(self):
        return self.exit_at - self.exec_at


class Removal:
    def __init__(self, at, seconds, path, result):
        self.at, self.seconds, self.path, self.result = at, seconds, path, result


class RunTrace:
    """What one traced run of the module did, on the wall clock (time.time())."""

    def __init__(self, processes, removals, module_pid):
        self.processes = processes
        self.module = processes[module_pid]
        self.removals = [removal for pid, removal in removals if pid == module_pid]

    @property
    def span(self):
        return self.module.exec_at, self.module.exit_at

    @property
    def seconds(self):
        return self.module.seconds

    def children(self):
        """The module's direct children that ran a program, in the order they started."""
        found = [p for p in self.processes.values()
                 if p.parent == self.module.pid and p.exec_at is not None]
        return sorted(found, key=lambda p: p.exec_at)

    def archiver_runs(self):
        return [p for p in self.children() if self._runs_archiver(p)]

    def commands(self):
        """The module's shell commands other than the archiver's runs: (start, end, text)."""
        return [(p.exec_at, p.exit_at, p.shell_text) for p in self.children()
                if p.shell_text is not None and not self._runs_archiver(p)]

    def own_gaps(self, busy):
        """The stretches of the module's span when no child of it ran and nothing in `busy`
        ((start, end, label) on the wall clock) did, longest first: (seconds, start, label of
        what ended before, label of what began after)."""
        marks = [((p.forked_at or p.exec_at), p.exit_at, self.label(p)) for p in self.children()
                 if p.exit_at is not None]
        marks += list(busy)
        marks.sort()
        start, end = self.span
        gaps, cursor, before = [], start, "start"
        for begin, finish, label in marks:
            if begin > cursor:
                gaps.append((begin - cursor, cursor, before, label))
            if finish > cursor:
                cursor, before = finish, label
        if end > cursor:
            gaps.append((end - cursor, cursor, before, "exit"))
        return sorted(gaps, reverse=True)

    def label(self, process):
        if self._runs_archiver(process):
            return "archiver"
        return process.shell_text or " ".join(process.argv or [])

    def _runs_archiver(self, process):
        """Whether the process, or one it started, ran the archiver."""
        family = [process]
        while family:
            member = family.pop()
            if any(argv and argv[0] == ARCHIVER for argv in member.programs):
                return True
            family += [p for p in self.processes.values() if p.parent == member.pid]
        return False


class ModuleTrace:
    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, "module.strace")

    def args(self, binary, module_args):
        """strace's arguments (for bed.run's program=STRACE) that run binary with module_args."""
        if os.path.exists(self.path):
            os.remove(self.path)
        return tracer_args(self.path)[1:] + [binary] + list(module_args)

    def read(self):
        return parse(self.path)


def tracer_args(output):
    """The tracer's command line, up to the program it runs, writing its trace to output."""
    return [STRACE, "-f", "-q", "--seccomp-bpf", "-ttt", "-T", "-s", "1000000", "-e",
            "signal=none", "-e", "trace=" + TRACED, "-o", output]


def parse(path):
    processes, removals, pending = {}, [], {}
    module_pid = None
    with open(path, errors="replace") as f:
        for raw in f:
            match = _LINE.match(raw.rstrip("\n"))
            if not match:
                continue
            pid, at, rest = int(match.group(1)), float(match.group(2)), match.group(3)
            process = processes.setdefault(pid, Process(pid, None))
            if module_pid is None:
                module_pid = pid
            exited = _EXIT.match(rest)
            if exited:
                process.exit_at = at
                continue
            resumed = _RESUMED.match(rest)
            if resumed:
                name, start, head = pending.pop(pid, (resumed.group(1), at, ""))
                _finish(processes, removals, pid, name, start, head + resumed.group(2))
                continue
            call = _CALL.match(rest)
            if not call:
                continue
            if rest.endswith("<unfinished ...>"):
                pending[pid] = (call.group(1), at, call.group(2)[:-len("<unfinished ...>")])
            else:
                _finish(processes, removals, pid, call.group(1), at, call.group(2))
    if module_pid is None:
        raise RuntimeError("empty trace: " + path)
    # the first traced process is strace's child; it execs the module
    return RunTrace(processes, removals, module_pid)


def _argv_strings(text):
    """The strings of execve's argument array: those between the first "[" and its "]"."""
    strings, i, inside = [], 0, False
    while i < len(text):
        if text[i] == '"':
            match = _STRING.match(text, i)
            if inside:
                strings.append(match.group(1))
            i = match.end()
            continue
        if text[i] == "[":
            inside = True
        elif text[i] == "]" and inside:
            break
        i += 1
    return strings


def _finish(processes, removals, pid, name, start, text):
    result = _RESULT.search(text)
    if not result:
        return
    value, seconds = int(result.group(1)), float(result.group(2))
    process = processes[pid]
    if name in ("clone", "clone3", "fork", "vfork") and value > 0:
        child = processes.setdefault(value, Process(value, pid))
        child.parent, child.forked_at = pid, start
    elif name == "execve" and value == 0:
        argv = [_unescape(s) for s in _argv_strings(text)]
        process.programs.append(argv)
        if process.exec_at is None:
            process.argv, process.exec_at = argv, start
    elif name in ("unlink", "unlinkat", "rmdir"):
        strings = _STRING.findall(text)
        removals.append((pid, Removal(start, seconds, _unescape(strings[0]) if strings else "",
                                      value)))
