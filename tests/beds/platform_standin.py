"""A stateful stand-in for the platform's REST API, for tests (Python 3 standard library only).

It answers the requests the module sends (token login, version, nodes with storages, machines
with metadata, create/start/stop/delete, tasks, disks, restore of a disk from an image file),
keeps their effects, logs every request and has knobs for faults: HTTP 503 a number of times,
4xx with or without an error object, a body that is not JSON, a slow answer. It binds to
127.0.0.1 only and serves HTTP, or HTTPS with a certificate that tls_material() makes.

It also describes machines on real libvirt domains (add_real_vm; domain_platform.py carries
their tasks out on the host stack), its tasks can be scripted per action (set_task_plan for
all of them; set_task_script: running for a few polls, complete, failed, never answered), and
so can the guest agent of a started machine (set_agent_plan).

In a test:

    platform = Platform()
    platform.populate_small()
    vm = platform.add_real_vm("std", "kvtb-std", [(21, "sys"), (22, "data")])  # a real domain
    with Server(platform) as server:          # server.url is the module's "url"
        platform.add_rule("/vm/v3/version", status=503, times=2)
        ...
        platform.requests_to("/vm/v3/version")

As a program (for a test in another process, or the demo):

    python3 platform_standin.py --port-file F [--machines N] [--tls-dir D]

writes the port into F and serves until it is ended. Such a test steers it through
POST /_standin/call with {"method": name, "args": {...}} (the Platform methods in CONTROL) and
reads the log with GET /_standin/requests.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import secrets
import select
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOCAL_NODE_IP = "127.0.0.1"
REMOTE_NODE_IP = "198.51.100.7"
EMAIL = "backup@example.com"
PASSWORD = "s3cret pass"
TOKEN_PATH = "/auth/v4/public/token"

# Platform methods a test in another process may call.
CONTROL = ("reset", "add_rule", "add_redirect", "clear_rules", "add_node", "add_vm", "add_real_vm", "set_vm",
           "populate_small", "populate_large", "set_credentials", "set_panel", "set_task_plan",
           "set_metadata_style", "clear_log", "snapshot")

VIRSH = "/usr/bin/virsh"
# What the platform calls the states that `virsh domstate` reports.
DOMAIN_STATES = {"running": "active", "shut off": "stopped", "paused": "suspended",
                 "shutdown": "stopped", "crashed": "stopped", "pmsuspended": "suspended"}


def error_object(code, msg):
    return {"error": {"code": code, "msg": msg}}


class Reply:
    def __init__(self, status, body, content_type="application/json", delay=0.0, headers=None):
        self.status = status
        self.body = body if isinstance(body, (bytes, str)) else json.dumps(body)
        self.content_type = content_type
        self.delay = delay
        self.headers = dict(headers or {})


class Platform:
    """The platform's state; every method is safe to call while the server runs."""

    def __init__(self):
        self.lock = threading.RLock()
        self.users = {EMAIL: PASSWORD}
        self.tokens = set()
        self.panel = "vmmanager"
        self.version = "2024.02.1"
        self.nodes = []
        self.hosts = {}
        self.disks = {}
        self.tasks = {}
        self.rules = []
        self.log = []
        self.next_host_id = 101
        self.next_disk_id = 1001
        self.next_task = 1
        self.next_mac = 1
        self.next_ip = 10
        self.task_polls = 2  # polls that find a task running before it ends
        self.task_outcome = {}  # action -> "complete" or "failed"
        self.metadata_style = "compact"
        self.metadata_text = None
        self.list_cache = None
        self.task_scripts = {}  # action -> statuses of its tasks' polls (restores)
        self.agent_reads = 0  # reads of a started machine before its agent answers (restores)
        self.answers = []  # (time.time() at arrival, seconds answering, what) per request
        self.task_hooks = {}  # action -> changes made once a task of it has carried its out

    def reset(self):
        """Back to a fresh small platform: two nodes, three machines, no rules, an empty log."""
        lock = self.lock
        with lock:
            self.__init__()
            self.lock = lock
            self.populate_small()

    # ---- knobs ---------------------------------------------------------------------------

    def add_rule(self, path, status=200, body=None, times=1, method=None, delay=0.0,
                 content_type="application/json", headers=None):
        """The next `times` requests to path (any method unless given) get this answer instead.

        path is matched against the path without its query, or with it when it holds a "?";
        "*" matches every path. body None: an empty body. delay: seconds before answering.
        status None: the normal answer, only delayed. times None: for ever. headers: more
        header lines of the answer, {name: value} (a redirect's Location, say)."""
        with self.lock:
            self.rules.append({"path": path, "status": status, "body": body, "times": times,
                               "method": method, "delay": delay, "content_type": content_type,
                               "headers": dict(headers or {})})

    def add_redirect(self, path, status, location, method=None, times=1):
        """The next `times` requests to path answer with a redirect to location."""
        self.add_rule(path, status=status, method=method, times=times,
                      headers={"Location": location})

    def clear_rules(self):
        with self.lock:
            self.rules = []

    def set_credentials(self, email, password):
        with self.lock:
            self.users = {email: password}

    def set_panel(self, panel, version=None):
        with self.lock:
            self.panel = panel
            if version is not None:
                self.version = version

    def set_task_plan(self, polls=2, outcome=None):
        """Tasks run for `polls` polls; outcome maps an action (create, start, stop, delete,
        restore) to its final status, "complete" by default."""
        with self.lock:
            self.task_polls = polls
            self.task_outcome = dict(outcome or {})

    def set_metadata_style(self, style):
        """How the metadata answer is written: "compact" ({"metadata":{...}}), "blank" (a blank
        after the colon), "pretty" (indented), "not_last" (another member after it), "absent"
        (no metadata member at all)."""
        with self.lock:
            self.metadata_style = style

    def set_metadata_text(self, write):
        """write(metadata) -> the text of the metadata member, for answers that no JSON writer
        makes (a key twice); None puts the ordinary writer back."""
        with self.lock:
            self.metadata_text = write

    # ---- population ----------------------------------------------------------------------

    def add_node(self, ip, name=None, storages=None):
        with self.lock:
            node_id = len(self.nodes) + 1
            storages = storages or [{"id": 10 * node_id + 1, "name": "local-%d" % node_id}]
            self.nodes.append({"id": node_id, "name": name or "node%d" % node_id, "ip": ip,
                               "storages": storages})
            self.list_cache = None
            return node_id

    def add_vm(self, name, node_id=1, disks=None, state="active", guest_agent=True, comment="",
               account=EMAIL, domain=None, host_id=None):
        """disks: a list of {"name", "size_mib", "storage", "id", "boot_order"} (default one
        10 GiB disk; an id not given is the next free one, a boot order not given the disk's
        place in the list, from 1)."""
        with self.lock:
            taken = [d["id"] for d in disks or [] if d.get("id") in self.disks]
            if taken:
                raise ValueError("disk ids taken: %s" % taken)
            if host_id is None:
                host_id = self.next_host_id
            self.next_host_id = max(self.next_host_id, host_id + 1)
            node = self._node(node_id)
            host = {"id": host_id, "name": name, "domain": domain or "%d_%s" % (host_id, name),
                    "comment": comment, "state": state, "guest_agent": guest_agent,
                    "node": {"id": node["id"], "ip_addr": node["ip"], "name": node["name"]},
                    "account": {"id": 1, "email": account},
                    "interfaces": [{"mac_address": self._new_mac()}],
                    "ipv4": [{"ip_addr": self._new_ip()}], "disks": []}
            for index, disk in enumerate(disks or [{"name": "sys", "size_mib": 10240}]):
                self._new_disk(host, disk.get("name", "disk%d" % index),
                               disk.get("size_mib", 10240), disk.get("storage"), index,
                               disk.get("id"), disk.get("boot_order"))
            self.hosts[host_id] = host
            self.list_cache = None
            return host_id

    def add_real_vm(self, name, domain, disks, node_ip=LOCAL_NODE_IP, guest_agent=True,
                    host_id=None, comment=""):
        """A machine that describes a real libvirt domain of this host: its internal_name is
        `domain`, disks is a list of (id, name) as the domain's disk files carry them
        ("<id>_<name>..."), its node is the node with address node_ip (added when there is
        none), and its state is read from `virsh domstate` at each request. Returns its id."""
        with self.lock:
            node_id = next((n["id"] for n in self.nodes if n["ip"] == node_ip), None)
            if node_id is None:
                node_id = self.add_node(node_ip)
            host_id = self.add_vm(name, node_id, [{"id": int(i), "name": n} for i, n in disks],
                                  guest_agent=guest_agent, comment=comment, domain=domain,
                                  host_id=host_id)
            self.hosts[host_id]["live_domain"] = domain
            self.list_cache = None
            return host_id

    def set_vm(self, host_id, **fields):
        """Sets fields of a machine's record as the platform answers them (for example
        guest_agent="false" or "", or state when the machine has no real domain)."""
        with self.lock:
            self.hosts[host_id].update(fields)
            self.list_cache = None

    def populate_small(self):
        """Two nodes (this host and another) and three machines."""
        local = self.add_node(LOCAL_NODE_IP, "node-here",
                              [{"id": 11, "name": "local-hdd"}, {"id": 12, "name": "ceph-pool"}])
        remote = self.add_node(REMOTE_NODE_IP, "node-far", [{"id": 21, "name": "far-hdd"}])
        self.add_vm("web", local, [{"name": "sys", "size_mib": 20480},
                                   {"name": "data", "size_mib": 51200}], comment="frontend")
        self.add_vm("db", remote, state="stopped", guest_agent=False, comment="postgres")
        self.add_vm("mail", local, state="stopped", comment="relay|smtp")

    def populate_large(self, count=10000):
        """Two nodes and `count` machines, half of them on this host."""
        local = self.add_node(LOCAL_NODE_IP, "node-here")
        remote = self.add_node(REMOTE_NODE_IP, "node-far")
        for i in range(count):
            self.add_vm("vm%05d" % i, local if i % 2 == 0 else remote,
                        comment="machine number %d" % i)

    # ---- log -----------------------------------------------------------------------------

    def clear_log(self):
        with self.lock:
            self.log = []

    def requests_to(self, path, method=None):
        """Logged requests whose path (query included when path holds a "?") equals path."""
        with self.lock:
            return [r for r in self.log if _path_matches(path, r["path"])
                    and (method is None or r["method"] == method)]

    def snapshot(self):
        """The state as plain data, for a test in another process."""
        with self.lock:
            return {"hosts": list(self.hosts.values()), "disks": list(self.disks.values()),
                    "tasks": [_public(t) for t in self.tasks.values()],
                    "tokens": sorted(self.tokens)}

    # ---- answers -------------------------------------------------------------------------

    def handle(self, method, path, headers, body):
        with self.lock:
            self.log.append({"method": method, "path": path, "headers": headers,
                             "body": body.decode("utf-8", "replace"), "time": time.time()})
            rule = self._take_rule(method, path)
            if rule is not None and rule["status"] is not None:
                return Reply(rule["status"], rule["body"] if rule["body"] is not None else "",
                             rule["content_type"], rule["delay"], rule["headers"])
            try:
                reply = self._route(method, path, headers, body)
            except KeyError as e:
                reply = Reply(404, error_object(404, "not found: %s" % e))
            if rule is not None:
                reply.delay = rule["delay"]
            return reply

    def _take_rule(self, method, path):
        for rule in self.rules:
            if rule["method"] not in (None, method):
                continue
            if rule["path"] != "*" and not _path_matches(rule["path"], path):
                continue
            if rule["times"] is not None:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    self.rules.remove(rule)
            return rule
        return None

    def _route(self, method, full_path, headers, body):
        parsed = urllib.parse.urlsplit(full_path)
        path, query = parsed.path, urllib.parse.parse_qs(parsed.query)
        if method == "POST" and path == TOKEN_PATH:
            return self._login(body)
        if headers.get("x-xsrf-token") not in self.tokens:
            return Reply(401, error_object(3003, "Unauthorized"))
        routes = [
            ("GET", r"/vm/v3/version", lambda: Reply(200, {"version": self.version,
                                                          "panel": self.panel})),
            ("GET", r"/vm/v3/node", lambda: Reply(200, {"list": self.nodes})),
            ("GET", r"/vm/v3/host", self._host_list),
            ("POST", r"/vm/v3/host/metadata", lambda: self._create(body)),
            ("GET", r"/vm/v3/host/(\d+)", self._host_read),
            ("GET", r"/vm/v3/host/(\d+)/metadata", self._metadata),
            ("POST", r"/vm/v3/host/(\d+)/start", lambda i: self._power(i, "start", "active")),
            ("POST", r"/vm/v3/host/(\d+)/stop", lambda i: self._power(i, "stop", "stopped")),
            ("DELETE", r"/vm/v3/host/(\d+)", lambda i: self._delete(i, query)),
            ("GET", r"/vm/v3/task", lambda: self._task_list(query)),
            ("GET", r"/vm/v3/disk", lambda: Reply(200, {"list": list(self.disks.values())})),
            ("POST", r"/vm/v3/disk/(\d+)/from_image", lambda i: self._restore(i, body)),
        ]
        for route_method, pattern, action in routes:
            match = re.fullmatch(pattern, path)
            if match and route_method == method:
                return action(*[int(g) for g in match.groups()])
        return Reply(404, error_object(404, "no such endpoint: %s %s" % (method, path)))

    def _login(self, body):
        try:
            request = json.loads(body)
        except ValueError:
            return Reply(400, error_object(2001, "request body is not JSON"))
        if self.users.get(request.get("email")) != request.get("password"):
            return Reply(400, error_object(3001, "Invalid email or password"))
        token = "%d-%s" % (len(self.tokens) + 1, secrets.token_hex(16))
        self.tokens.add(token)
        return Reply(201, {"id": 1, "token": token, "expires_at": "2099-01-01 00:00:00"})

    def _host_list(self):
        if self.list_cache is not None:
            return Reply(200, self.list_cache)
        text = json.dumps({"list": [self._public_host(h) for h in self.hosts.values()],
                           "size": len(self.hosts)})
        # a machine on a real domain may change state at any time
        if not any(h.get("live_domain") for h in self.hosts.values()):
            self.list_cache = text
        return Reply(200, text)

    def _public_host(self, host):
        shown = {k: v for k, v in host.items()
                 if k not in ("disks", "interfaces", "ipv4", "live_domain")
                 and not k.startswith("_")}
        shown["ip4"] = host["ipv4"]
        if host.get("live_domain"):
            shown["state"] = domain_state(host["live_domain"])
        return shown

    def _metadata_of(self, host):
        disks = [{"id": d, "name": self.disks[d]["name"], "size_mib": self.disks[d]["size_mib"],
                  "storage": self.disks[d]["storage"],
                  "boot_order": self.disks[d].get("boot_order", index + 1)}
                 for index, d in enumerate(host["disks"])]
        return {"id": host["id"], "name": host["name"], "internal_name": host["domain"],
                "comment": host["comment"], "cpu_number": 2, "ram_mib": 2048,
                "node": {"id": host["node"]["id"], "ip_addr": host["node"]["ip_addr"]},
                "account": {"id": 1, "email": host["account"]["email"]},
                "disks": disks, "interfaces": host["interfaces"], "ipv4": host["ipv4"]}

    def _metadata(self, host_id):
        metadata = self._metadata_of(self._host(host_id))
        compact = json.dumps(metadata, separators=(",", ":"))
        if self.metadata_text is not None:
            compact = self.metadata_text(metadata)
        style = self.metadata_style
        if style == "blank":
            text = '{"metadata": ' + compact + "}"
        elif style == "pretty":
            text = json.dumps({"metadata": metadata}, indent=2) + "\n"
        elif style == "not_last":
            text = '{"metadata":' + compact + ',"revision":7}'
        elif style == "absent":
            text = json.dumps({"host": metadata})
        else:
            text = '{"metadata":' + compact + "}"
        return Reply(200, text)

    def _create(self, body):
        try:
            metadata = json.loads(body)
            node_id = metadata["node"]["id"]
            self._node(node_id)
        except (ValueError, KeyError, TypeError):
            return Reply(400, error_object(2004, "metadata can't be used to create a machine"))
        host_id = self.add_vm(metadata.get("name", "restored"), node_id,
                              [{"name": d["name"], "size_mib": d["size_mib"],
                                "storage": d.get("storage"), "boot_order": d.get("boot_order")}
                               for d in metadata["disks"]],
                              state="creating", comment=metadata.get("comment", ""))
        host = self.hosts[host_id]
        for mine, given in zip(host["ipv4"], metadata.get("ipv4", [])):
            if given.get("without_allocation") or "ip_addr" in given:
                mine["ip_addr"] = given.get("ip_addr", mine["ip_addr"])
        for mine, given in zip(host["interfaces"], metadata.get("interfaces", [])):
            mine["mac_address"] = given.get("mac_address", mine["mac_address"])
        host["created_from"] = metadata
        task = self._new_task("create", host_id, lambda: host.update(state="active"))
        return Reply(200, {"id": host_id, "task": task})

    def _power(self, host_id, action, state):
        host = self._host(host_id)
        task = self._new_task(action, host_id, lambda: self._powered(host, action, state))
        return Reply(200, {"task": task})

    def _delete(self, host_id, query):
        host = self._host(host_id)
        host["keep_ip_busy"] = query.get("keep_ip_busy", [""])[0]

        def gone():
            self.hosts.pop(host_id, None)
            for disk in host["disks"]:
                self.disks.pop(disk, None)
            self.list_cache = None

        return Reply(200, {"task": self._new_task("delete", host_id, gone)})

    def _task_list(self, query):
        where = query.get("where", [""])[0]
        match = re.fullmatch(r"consul_id EQ '(.*)'", where)
        wanted = [t for t in self.tasks.values() if match and t["consul_id"] == match.group(1)]
        answered = [t for t in wanted if self._poll(t)]
        return Reply(200, {"list": [_public(t) for t in answered]})

    def _restore(self, disk_id, body):
        """Answers once the image can be opened; its task reads it (a task that cannot ends
        "failed")."""
        disk = self.disks[disk_id]
        try:
            image = json.loads(body)["path"]
            open(image, "rb").close()
        except (ValueError, KeyError, TypeError):
            return Reply(400, error_object(2005, "the body must be {\"path\": ...}"))
        except OSError as e:
            return Reply(400, error_object(2006, "can't read the image: %s" % e))

        def restored():
            digest = hashlib.sha256()
            try:
                with open(image, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
            except OSError as e:
                disk["restore_error"] = str(e)
                return False
            disk["restored_from"] = image
            disk["restored_sha256"] = digest.hexdigest()
            self._image_restored(disk, image)
            return True

        return Reply(200, {"task": self._new_task("restore", disk["host"]["id"], restored)})

    # ---- helpers -------------------------------------------------------------------------

    def _node(self, node_id):
        for node in self.nodes:
            if node["id"] == node_id:
                return node
        raise KeyError("node %s" % node_id)

    def _host(self, host_id):
        return self.hosts[host_id]

    def _new_disk(self, host, name, size_mib, storage, index, disk_id=None, boot_order=None):
        if disk_id is None:
            disk_id = self.next_disk_id
        self.next_disk_id = max(self.next_disk_id, disk_id + 1)
        node = self._node(host["node"]["id"])
        storage = storage or {"id": node["storages"][0]["id"],
                              "name": node["storages"][0]["name"]}
        self.disks[disk_id] = {"id": disk_id, "name": name, "size_mib": size_mib,
                               "storage": storage, "target_dev": "vd" + chr(ord("a") + index),
                               "host": {"id": host["id"]},
                               "boot_order": index + 1 if boot_order is None else boot_order}
        host["disks"].append(disk_id)

    def _new_mac(self):
        self.next_mac += 1
        return "52:54:00:00:%02x:%02x" % (self.next_mac // 256 % 256, self.next_mac % 256)

    def _new_ip(self):
        self.next_ip += 1
        return "10.20.%d.%d" % (self.next_ip // 250, self.next_ip % 250 + 1)

    def after_task(self, action, change):
        """Once the next task of action (create, start, stop, delete, restore) has carried its
        change out, change(platform) runs under the lock: the platform changes between two of
        the module's requests. For tests in the same process."""
        with self.lock:
            self.task_hooks.setdefault(action, []).append(change)

    def _new_task(self, action, host_id, on_complete):
        hooks = self.task_hooks.pop(action, [])
        if hooks:
            done = on_complete

            def on_complete():
                outcome = done()
                for change in hooks:
                    change(self)
                return outcome

        consul_id = "%d" % (9000 + self.next_task)
        self.next_task += 1
        self.tasks[consul_id] = {"id": self.next_task, "consul_id": consul_id, "name": action,
                                 "status": "running", "host": host_id,
                                 "_polls": self.task_polls, "_done": on_complete,
                                 "_outcome": self.task_outcome.get(action, "complete"),
                                 "_script": list(self.task_scripts.get(action, []))}
        return consul_id

    def _poll(self, task):
        """One poll of a task; False when the task is left out of the answer."""
        if task["_script"]:
            return self._poll_scripted(task)
        if task["status"] != "running":
            return True
        if task["_polls"] > 0:
            task["_polls"] -= 1
            return True
        task["status"] = task["_outcome"]
        if task["status"] == "complete" and task["_done"]() is False:
            task["status"] = "failed"
        return True

    # ---- restores: tasks whose statuses the test scripts, power and the guest agent --------

    def set_task_script(self, action, statuses):
        """Tasks of action (create, start, stop, delete, restore) answer these statuses at their
        successive polls, the last one for ever after. "complete" carries the change out (once);
        None leaves the task out of the task list, as a task the platform never answers for.
        An empty list goes back to the plan of set_task_plan."""
        with self.lock:
            self.task_scripts[action] = list(statuses)

    def set_agent_plan(self, reads=0):
        """After a start, the machine's guest agent answers ("guest_agent" true) once `reads`
        reads of the machine have seen it silent; None: it never answers. A stop silences it."""
        with self.lock:
            self.agent_reads = reads

    def tasks_of(self, action):
        """The tasks of one action in the order they were made, as plain data."""
        with self.lock:
            return [_public(t) for t in self.tasks.values() if t["name"] == action]

    def _poll_scripted(self, task):
        script = task["_script"]
        status = script.pop(0) if len(script) > 1 else script[0]
        if status is None:
            return False
        if status == "complete" and not task.get("_applied"):
            task["_applied"] = True
            if task["_done"]() is False:
                task["_script"] = ["failed"]
                status = "failed"
        task["status"] = status
        return True

    def _powered(self, host, action, state):
        host["state"] = state
        if action == "stop":
            host["guest_agent"] = False
            host.pop("_agent_reads", None)
            return
        host["_agent_reads"] = self.agent_reads
        self._agent_tick(host)

    def _agent_tick(self, host):
        """A started machine's agent comes up after its planned number of silent reads."""
        reads = host.get("_agent_reads")
        if reads is None:
            return
        if reads <= 0:
            host["guest_agent"] = True
            host.pop("_agent_reads")
        else:
            host["guest_agent"] = False
            host["_agent_reads"] = reads - 1

    def _host_read(self, host_id):
        host = self._host(host_id)
        reply = Reply(200, self._public_host(host))
        self._agent_tick(host)
        return reply

    def _image_restored(self, disk, image):
        """Where a platform on real domains writes the image into the disk; nothing here."""

    def note_answer(self, arrived, seconds, what):
        with self.lock:
            self.answers.append((arrived, seconds, what))

    def answer_times(self):
        """(arrival on the wall clock, seconds, method and path) of every request answered so
        far: the stand-in's own time, its tasks' work included, from the request read to the
        answer written."""
        with self.lock:
            return list(self.answers)


# The controls of restores.
CONTROL += ("set_task_script", "set_agent_plan", "tasks_of")


def domain_state(domain):
    """The platform's state of a machine whose libvirt domain is `domain`, from the real virsh
    ("active" when it runs, "stopped" when it is shut off or not defined)."""
    p = subprocess.run([VIRSH, "domstate", domain], capture_output=True, text=True,
                       env=dict(os.environ, LANG="C"), timeout=60)
    if p.returncode != 0:
        return "stopped"
    state = p.stdout.strip()
    return DOMAIN_STATES.get(state, state.replace(" ", "_"))


def _public(task):
    return {k: v for k, v in task.items() if not k.startswith("_")}


def _path_matches(wanted, path):
    if "?" not in wanted:
        path = path.split("?", 1)[0]
    return wanted == path


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        arrived, started = time.time(), time.monotonic()
        try:
            self._answer()
        finally:
            self.server.platform.note_answer(arrived, time.monotonic() - started,
                                             "%s %s" % (self.command, self.path))

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        platform = self.server.platform
        if self.path.startswith("/_standin/"):
            reply = self._control(platform, body)
        else:
            reply = platform.handle(self.command, self.path, headers, body)
        if reply.delay:
            time.sleep(reply.delay)
        data = reply.body if isinstance(reply.body, bytes) else reply.body.encode("utf-8")
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a time-out test)
        self.close_connection = True

    def _control(self, platform, body):
        if self.path == "/_standin/requests":
            with platform.lock:
                return Reply(200, platform.log)
        if self.path == "/_standin/call":
            call = json.loads(body)
            if call["method"] not in CONTROL:
                return Reply(400, error_object(1, "not a control method"))
            result = getattr(platform, call["method"])(**call.get("args", {}))
            return Reply(200, {"result": result})
        return Reply(404, error_object(404, "no such control"))

    do_GET = do_POST = do_DELETE = do_PUT = _serve


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args):
        super().__init__(*args)
        self.busy = threading.Condition()
        self.serving = 0  # connections taken from the queue and not yet answered

    # Counted before the accept, so that a connection is always either still in the listening
    # socket's queue or counted; every request taken ends in shutdown_request.
    def get_request(self):
        with self.busy:
            self.serving += 1
        try:
            return super().get_request()
        except BaseException:
            self._served()
            raise

    def shutdown_request(self, request):
        try:
            super().shutdown_request(request)
        finally:
            self._served()

    def _served(self):
        with self.busy:
            self.serving -= 1
            self.busy.notify_all()

    def idle(self):
        """No request in work and none waiting to be accepted; under self.busy."""
        return self.serving == 0 and not select.select([self.socket], [], [], 0)[0]


class Server:
    """Serves a Platform on 127.0.0.1 (a free port) in a thread; TLS when cert and key are given."""

    def __init__(self, platform, cert=None, key=None, port=0):
        self.platform = platform
        self.httpd = _ThreadingServer(("127.0.0.1", port), _Handler)
        self.httpd.platform = platform
        self.scheme = "http"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def start(self):
        self.thread.start()
        return self

    def wait_idle(self, timeout=1200):
        """Waits until every request that reached the server has been answered, the work of a
        task that a poll carries out included (a disk's conversion, say). A request whose sender
        has gone is still answered: this is how a test waits for the platform's own work after
        the module ended. False when that takes longer than timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.httpd.busy:
            while not self.httpd.idle():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.httpd.busy.wait(min(0.05, left))
        return True

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def tls_material(directory):
    """A test CA, a certificate it signed for 127.0.0.1 and localhost, and an unrelated CA.

    Returns the paths {"ca", "cert", "key", "other_ca"}."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    for ca in ("ca", "other_ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=Stand-in test CA %s" % ca, "-keyout", p(ca + ".key"),
                "-out", p(ca + ".pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", p("server.key"), "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem"))
    return {"ca": p("ca.pem"), "cert": p("server.pem"), "key": p("server.key"),
            "other_ca": p("other_ca.pem")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--machines", type=int, default=0,
                        help="a large platform of this many machines instead of the small one")
    parser.add_argument("--tls-dir", help="serve HTTPS; the CA and certificate are made here")
    args = parser.parse_args()
    platform = Platform()
    if args.machines:
        platform.populate_large(args.machines)
    else:
        platform.populate_small()
    cert = key = None
    if args.tls_dir:
        material = tls_material(args.tls_dir)
        cert, key = material["cert"], material["key"]
    server = Server(platform, cert, key)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.port)
    os.rename(tmp, args.port_file)
    try:
        server.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
