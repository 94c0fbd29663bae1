"""The time of one traced module run, split into the module's own share and what is not its
own, and the floor of that run (for the benchmarks bench_backup.py and bench_round_trip.py).

  archiver        the archiver's runs (the stand-in), from the trace;
  platform        the stand-in platform's own time answering the run's requests, the work of
                  its tasks included (it carries a task out while answering the poll that finds
                  it complete), measured inside the stand-in;
  fixed waits     the pauses whose length is fixed by the program's contract: 10 ms before the
                  first status poll of a guest command and 1 s after each poll that finds it
                  running; 1 s after each poll of a platform task that is not finished;
  module          the rest of the module's span (execve to exit): its own work, its tools
                  (virsh, qemu-img, the guest agent, rm), its requests, its start and end;
  removals        part of "module": its own unlink/unlinkat/rmdir calls (timed by the trace);
  floor           the same tool commands and REST requests run by hand (tool_floor.py), less
                  the same kind of waits and platform time.

    run_traced(bed, folder, module_args) -> (result, RunTrace, peak VmHWM in KiB)
"""

import os
import re
import statistics
import time

import hostbed
import module_trace
import tool_floor

TASK_POLL = 1.0


def settle_page_cache(paths):
    """Writes dirty pages out and reads the files once, so a timed copy starts from the same
    state every time: nothing waiting to be written, the files in the page cache."""
    os.sync()
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def module_pid(tracer_pid, binary):
    """The process under the tracer once it runs the module's binary, else None."""
    try:
        with open("/proc/%d/task/%d/children" % (tracer_pid, tracer_pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return None
    for child in children:
        try:
            with open("/proc/%d/cmdline" % child, "rb") as f:
                if f.read().split(b"\0", 1)[0] == binary.encode():
                    return child
        except OSError:
            pass
    return None


def run_traced(bed, folder, module_args, timeout=3600):
    """Runs the module under the trace and follows its peak memory (VmHWM, polled every 5 ms;
    the peak is a high-water mark, so only its last 5 ms could be missed)."""
    trace = module_trace.ModuleTrace(folder)
    run = bed.start(trace.args(bed.binary, module_args), program=module_trace.STRACE)
    pid, peak = None, 0
    deadline = time.monotonic() + timeout
    while run.proc.poll() is None and time.monotonic() < deadline:
        pid = pid or module_pid(run.pid, bed.binary)
        if pid:
            peak = max(peak, hostbed.peak_memory_kib(pid) or 0)
        time.sleep(0.005)
    result = run.wait(timeout=60)
    return result, trace.read(), peak


def requests_in(platform, start, end):
    with platform.lock:
        return [dict(e) for e in platform.log if start <= e["time"] <= end]


def task_waits(requests):
    polls = [e["path"] for e in requests if e["path"].startswith("/vm/v3/task")]
    return (len(polls) - len(set(polls))) * TASK_POLL


class Attribution:
    """One run's shares, in seconds."""

    def __init__(self, trace, platform, peak_kib):
        start, end = trace.span
        self.trace = trace
        self.requests = requests_in(platform, start, end)
        commands = trace.commands()
        self.span = trace.seconds
        self.archiver = sum(p.seconds for p in trace.archiver_runs())
        self.platform = tool_floor.answered_seconds(platform, start, end)
        self.waits = tool_floor.guest_waits(commands) + task_waits(self.requests)
        self.module = self.span - self.archiver - self.platform - self.waits
        self.removals = sum(r.seconds for r in trace.removals)
        self.tools = sum(e - s for s, e, t in commands if tool_floor.step_of(t) is not None)
        self.beyond = tool_floor.beyond_floor(commands)
        self.steps = {}  # step -> [calls, seconds] of the module's commands of the sequence
        for begin, end, text in commands:
            step = tool_floor.step_of(text)
            if step is not None:
                entry = self.steps.setdefault(step, [0, 0.0])
                entry[0] += 1
                entry[1] += end - begin
        self.peak_kib = peak_kib
        self.floor = None
        busy = [(at, at + seconds, what) for at, seconds, what in platform.answer_times()
                if start <= at <= end]
        self.gaps = trace.own_gaps(busy)

    def replay_floor(self, floor, body_of=None, command_of=None):
        self.floor = floor.replay(self.trace.commands(), self.requests, body_of, command_of)
        return self.floor

    def overlay_seconds(self):
        """From the start of the snapshot to the end of the last overlay's removal, less the
        archiver: how long the machine stays on its overlays beyond the archiver's run."""
        commands = self.trace.commands()
        snaps = [s for s, _, t in commands if tool_floor.step_of(t) == "snapshot-create-as"]
        ends = [e for _, e, t in commands if tool_floor.step_of(t) in ("blockcommit",
                                                                       "rm overlay")]
        if not snaps or not ends:
            return None
        return max(ends) - snaps[0] - self.archiver


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def describe_method(out):
    out("How: each module run is traced with strace -f --seccomp-bpf (only process creation,")
    out("execve, exits and file removals stop it). Archiver = its runs' execve-to-exit; platform =")
    out("the stand-in's own answering time (its tasks' work included), measured inside it; fixed")
    out("waits = 10 ms + 1 s per running status poll of a guest command, 1 s per unfinished task")
    out("poll; module = span - archiver - platform - fixed waits. Floor = the same tool commands")
    out("(the backup's sequence only) and REST requests run by hand from Python in the same round,")
    out("less the same kinds of waits and platform time.")


def command_label(text):
    """A command's program, sub-command and options, without its arguments: the kind of call."""
    words = text.split()
    if words and words[0] == "LANG=C":
        words = words[1:]
    if not words:
        return text
    label = [os.path.basename(words[0])]
    if len(words) > 1 and re.fullmatch(r"[a-z][a-z-]*", words[1]):
        label.append(words[1])
    label += [w for w in words[2:] if w.startswith("--")]
    return " ".join(label)


def beyond_summary(attributions):
    """The commands beyond the floor, by kind: [(kind, calls per run, median seconds per run)]."""
    kinds = {}
    for index, attribution in enumerate(attributions):
        for text, seconds in attribution.beyond:
            calls, per_run = kinds.setdefault(command_label(text),
                                              ([0], [0.0] * len(attributions)))
            calls[0] += 1
            per_run[index] += seconds
    return [(kind, calls[0] / len(attributions), statistics.median(per_run))
            for kind, (calls, per_run) in kinds.items()]


def is_fixed_wait(seconds, before, after):
    polls = ("guest-exec-status" in before and "guest-exec-status" in after) or \
        (before.startswith("GET /vm/v3/task") and after.startswith("GET /vm/v3/task"))
    return polls and seconds >= 0.99


def gap_table(runs, out, indent="  ", count=6):
    """The longest stretches of the module's own time (no child running, no request being
    answered) in the run of median module time, fixed waits left out."""
    run = sorted(runs, key=lambda r: r.module)[len(runs) // 2]
    shown = [g for g in run.gaps if not is_fixed_wait(*g[:1], g[2], g[3])][:count]
    out("%slongest stretches of the module's own time (its median run), with what ended before "
        "and began after:" % indent)
    for seconds, _, before, after in shown:
        out("%s  %.3f s  %s -> %s" % (indent, seconds, short(before), short(after)))
    removals = sorted(run.trace.removals, key=lambda r: r.seconds, reverse=True)[:3]
    if removals:
        out("%s  of which its longest removals: %s" % (indent, ", ".join(
            "%s %.3f s" % (os.path.basename(r.path.rstrip("/")) or r.path, r.seconds)
            for r in removals)))


def short(label):
    if label.startswith(("GET ", "POST ", "DELETE ", "PUT ")):
        return label.split("?", 1)[0]
    return command_label(label) if " " in label else label


def step_table(runs, out, indent="  "):
    """Per step of the sequence: calls and seconds of the module and of the floor (medians),
    then the module's commands beyond the floor."""
    steps = sorted({step for r in runs for step in list(r.steps) + list(r.floor.steps)})
    out("%s%-24s %18s %18s" % (indent, "step", "module", "floor"))
    for step in steps:
        cells = []
        for side, table in enumerate(([r.steps for r in runs], [r.floor.steps for r in runs])):
            if side == 0 and step.startswith("REST"):
                cells.append("(not traced)")  # the module's requests are part of its own time
                continue
            calls = median([t.get(step, [0, 0.0])[0] for t in table])
            seconds = median([t.get(step, [0, 0.0])[1] for t in table])
            cells.append("%4.1f x %8.3f s" % (calls, seconds))
        out("%s%-24s %18s %18s" % (indent, step, cells[0], cells[1]))
    for kind, calls, seconds in beyond_summary(runs):
        out("%s%-24s %4.1f x %8.3f s  (beyond the floor)" % (indent, kind, calls, seconds))
