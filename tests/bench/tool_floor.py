"""The floor of a module run, for the benchmarks: the same tool commands and REST requests that
the run made, run by hand against the same host and the same stand-in platform.

Only the commands of the backup's own sequence make the floor (disk discovery, the guest
commands with their status polls, the snapshot, the commits, the removal of the overlays, the
Ceph export); any other command the module ran is reported as beyond the floor. A guest command
is run again and polled until it has exited, with the same pauses as the module (10 ms before
the first poll, 1 s after each poll that finds it running); those pauses are counted apart.
The requests are sent in the order the platform logged them, each on a connection of its own,
with a token of the floor's own login.

The floor runs in a process of its own under the same tracer as the module (module_trace.py),
so both pay the same cost per process the tracer follows; its time is taken inside that process
(the start of the tracer and of Python are not counted).

    floor = Floor(server.url, platform)
    result = floor.replay(trace.commands(), platform_requests, body_of=None)
    result.seconds      # wall time less the pauses and the platform's own answering time
"""

import argparse
import http.client
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import urllib.parse

import module_trace

GUEST_PAUSE = 0.01  # before the first status poll of a guest command
GUEST_POLL = 1.0  # after each status poll that finds the command running
GUEST_POLL_LIMIT = 600

# The steps of the backup's command sequence, by the text of the command.
STEPS = [
    ("domblklist | grep", re.compile(r"^LANG=C /usr/bin/virsh domblklist .* --details \| grep ")),
    ("qemu-img info | grep", re.compile(r"^/usr/bin/qemu-img info (-f \S+ )?--force-share .* \| ")),
    ("qemu-img info", re.compile(r"^/usr/bin/qemu-img info -f \S+ --force-share .* --output=json( 2>&1)?$")),
    ("guest-exec-status", re.compile(r'"execute":"guest-exec-status"')),
    ("guest-exec", re.compile(r'"execute":"guest-exec"')),
    ("snapshot-create-as", re.compile(r"^LANG=C /usr/bin/virsh snapshot-create-as ")),
    ("blockcommit", re.compile(r"^LANG=C /usr/bin/virsh blockcommit ")),
    ("rm overlay", re.compile(r"^rm ")),
    ("tar czf snapshot file", re.compile(r"^cd .* && /bin/tar czf ")),
    ("dumpxml", re.compile(r"^LANG=C /usr/bin/virsh dumpxml ")),
    ("secret-list", re.compile(r"^LANG=C /usr/bin/virsh secret-list \| grep ")),
    ("secret-get-value", re.compile(r"^LANG=C /usr/bin/virsh secret-get-value ")),
    ("qemu-img dd", re.compile(r"^LANG=C /usr/bin/qemu-img dd ")),
]
_PID = re.compile(r'"pid":\s*(\d+)', re.IGNORECASE)
_STATUS_PID = re.compile(r'("pid":)\d+')


def step_of(text):
    """The step of the backup's sequence that a command text is, or None."""
    for name, pattern in STEPS:
        if pattern.search(text):
            return name
    return None


def guest_waits(commands):
    """The pauses the module makes between a guest command and its status polls, in seconds:
    10 ms, then 1 s after every poll but the last."""
    waits, polls = 0.0, None
    for _, _, text in commands:
        step = step_of(text)
        if step == "guest-exec":
            waits += GUEST_PAUSE
            polls = 0
        elif step == "guest-exec-status" and polls is not None:
            if polls > 0:
                waits += GUEST_POLL
            polls += 1
        else:
            polls = None
    return waits


def beyond_floor(commands):
    """The module's commands outside the backup's sequence: [(text, seconds)]."""
    return [(text, end - start) for start, end, text in commands if step_of(text) is None]


def answered_seconds(platform, start, end):
    """The platform stand-in's own time answering the requests that arrived in [start, end]."""
    return sum(seconds for at, seconds, _ in platform.answer_times() if start <= at <= end)


class FloorRun:
    def __init__(self, record=None):
        record = record or {}
        self.wall = record.get("wall", 0.0)
        self.waits = record.get("waits", 0.0)
        self.began = record.get("began")  # wall clock, for the platform's share
        self.ended = record.get("ended")
        self.steps = record.get("steps", {})  # step -> [count, seconds]
        self.platform = 0.0

    @property
    def seconds(self):
        return self.wall - self.waits - self.platform

    def note(self, step, seconds):
        entry = self.steps.setdefault(step, [0, 0.0])
        entry[0] += 1
        entry[1] += seconds

    def record(self):
        return {"wall": self.wall, "waits": self.waits, "began": self.began,
                "ended": self.ended, "steps": self.steps}


class Floor:
    def __init__(self, url, platform):
        self.url = url
        self.platform = platform

    def replay(self, commands, requests, body_of=None, command_of=None):
        """Runs the sequence's commands of `commands` ((start, end, text), as the module ran
        them) and sends `requests` (the platform's log entries of the run), merged in time
        order, in a traced process of its own. body_of(entry) may give another body for a
        request (None: the logged one), command_of(text) another text for a command whose
        files are gone by the time of the floor (None: the module's text)."""
        events = [(start, "command", (command_of(text) if command_of else None) or text)
                  for start, _, text in commands
                  if step_of(text) not in (None, "guest-exec-status")]
        statuses = [text for _, _, text in commands if step_of(text) == "guest-exec-status"]
        for entry in requests:
            sent = {k: entry[k] for k in ("method", "path", "headers", "body")}
            other = body_of(entry) if body_of is not None else None
            if other is not None:
                sent["body"] = other
            events.append((entry["time"], "request", sent))
        events.sort(key=lambda event: event[0])
        plan = {"url": self.url, "status": statuses[0] if statuses else None,
                "events": [[kind, what] for _, kind, what in events]}
        with tempfile.TemporaryDirectory(prefix="floor-") as folder:
            plan_path, result_path = (os.path.join(folder, name)
                                      for name in ("plan.json", "result.json"))
            with open(plan_path, "w") as f:
                json.dump(plan, f)
            p = subprocess.run(module_trace.tracer_args(os.devnull) +
                               [sys.executable, os.path.abspath(__file__), plan_path,
                                result_path], capture_output=True, text=True, timeout=3600)
            if p.returncode != 0:
                raise RuntimeError("floor failed: " + p.stderr[-4000:])
            with open(result_path) as f:
                run = FloorRun(json.load(f))
        run.platform = answered_seconds(self.platform, run.began, run.ended)
        return run


class Replay:
    """Runs a floor plan (in the traced process)."""

    def __init__(self, plan):
        parsed = urllib.parse.urlsplit(plan["url"])
        self.host, self.port = parsed.hostname, parsed.port
        self.status_text = plan["status"]
        self.events = plan["events"]

    def run(self):
        run = FloorRun()
        token = None
        run.began, began = time.time(), time.monotonic()
        for kind, what in self.events:
            if kind == "request":
                token = self._request(what, token, run)
            elif step_of(what) == "guest-exec":
                self._guest_command(what, run)
            else:
                self._command(what, run)
        run.wall = time.monotonic() - began
        run.ended = time.time()
        return run

    def _command(self, text, run):
        if step_of(text) == "tar czf snapshot file":
            # the module removed its snapshot folder at its end; the floor packs an empty one
            os.makedirs(shlex.split(text.split(" && ", 1)[0])[1], exist_ok=True)
        started = time.monotonic()
        p = subprocess.run(["/bin/sh", "-c", text], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace", timeout=600)
        run.note(step_of(text), time.monotonic() - started)
        if p.returncode != 0 and step_of(text) not in ("domblklist | grep",
                                                      "qemu-img info | grep"):
            raise RuntimeError("floor command failed (%d): %s\n%s" % (p.returncode, text,
                                                                      p.stdout))
        return p.stdout

    def _guest_command(self, text, run):
        out = self._command(text, run)
        pid = _PID.search(out)
        status_text = self.status_text
        if not pid or status_text is None:
            raise RuntimeError("no process id from %s: %s" % (text, out))
        status_text = _STATUS_PID.sub(lambda m: m.group(1) + pid.group(1), status_text)
        time.sleep(GUEST_PAUSE)
        run.waits += GUEST_PAUSE
        for _ in range(GUEST_POLL_LIMIT):
            answer = self._command(status_text, run)
            flag = answer.split('"exited":', 1)[-1]
            if flag.replace("}", "").replace(" ", "").strip() == "true":
                return
            time.sleep(GUEST_POLL)
            run.waits += GUEST_POLL
        raise RuntimeError("guest command did not end: " + text)

    def _request(self, entry, token, run):
        body = entry["body"]
        headers = {k: v for k, v in entry["headers"].items()
                   if k not in ("host", "content-length", "x-xsrf-token", "cookie")}
        if token is not None and "x-xsrf-token" in entry["headers"]:
            headers["x-xsrf-token"] = token
        started = time.monotonic()
        connection = http.client.HTTPConnection(self.host, self.port, timeout=600)
        try:
            connection.request(entry["method"], entry["path"], body.encode("utf-8") or None,
                               headers)
            reply = connection.getresponse()
            data = reply.read()
        finally:
            connection.close()
        run.note("REST " + entry["method"], time.monotonic() - started)
        if reply.status >= 400:
            raise RuntimeError("floor request %s %s: %d %r" % (entry["method"], entry["path"],
                                                              reply.status, data[:200]))
        if "token" in entry["path"]:
            token = json.loads(data)["token"]
        return token


def main():
    parser = argparse.ArgumentParser(description="Runs a floor plan; writes its times.")
    parser.add_argument("plan")
    parser.add_argument("result")
    args = parser.parse_args()
    with open(args.plan) as f:
        run = Replay(json.load(f)).run()
    with open(args.result, "w") as f:
        json.dump(run.record(), f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
