#!/usr/bin/env python3
"""Stand-in ssh and scp for the black-box bed, installed as /usr/bin/ssh and /usr/bin/scp (the
program's file name picks the role).

A remote host is emulated on this machine: its commands run here, as root, in a mount namespace
of their own in which some local directories are replaced by directories of the host's own
("binds": local path -> the host's directory), so the host sees the same paths with other
content. ssh runs the remote command line with /bin/sh -c there (the words after the host
joined by blanks, as ssh does), its stdout and stderr going straight to the caller; scp copies
a local file to a remote path (into it when it names a directory) or a remote file to a local
path, taking the remote path literally, as scp's SFTP mode does.

Configuration: /opt/korvessa/remote/config.json
  hosts (dict)   host name -> {"binds": {local dir: host dir}, "down": bool}
  fail (list)    {"program": "ssh"|"scp", "contains": text, "status": int, "stderr": text}: a
                 call whose argv, joined by blanks, contains text fails with status at once
Every call is appended to /opt/korvessa/remote/calls.jsonl before it runs: program, argv, pid,
user, host and (ssh) the remote command line or (scp) the copies.
"""

import json
import os
import shlex
import subprocess
import sys

ROOT = "/opt/korvessa/remote"

SSH_VALUE_OPTIONS = set("BbcDEeFIiJLlmOoPpQRSWw")
SCP_VALUE_OPTIONS = set("cDFiJloPS")


def load_config():
    try:
        with open(os.path.join(ROOT, "config.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    os.makedirs(ROOT, exist_ok=True)
    with open(os.path.join(ROOT, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def fail(status, text):
    if text:
        sys.stderr.write(text + "\n")
    sys.exit(status)


def parse_ssh(argv):
    """(options, user, host, command words); options may also follow the host, as in ssh."""
    options, user, host, i = {}, None, None, 0
    while i < len(argv):
        arg = argv[i]
        if arg.startswith("-") and len(arg) > 1:
            letter = arg[1]
            if letter in SSH_VALUE_OPTIONS:
                value = arg[2:] if len(arg) > 2 else argv[i + 1]
                i += 1 if len(arg) > 2 else 2
                options.setdefault(letter, []).append(value)
            else:
                for flag in arg[1:]:
                    options.setdefault(flag, []).append(True)
                i += 1
            continue
        if host is not None:
            return options, user, host, argv[i:]
        host = arg
        i += 1
    return options, user, host, []


def split_user_host(text, default_user):
    if "@" in text:
        user, host = text.rsplit("@", 1)
        return user, host
    return default_user, text


def remote_runner(config, host):
    """The command prefix that runs argv on the emulated host; exits like ssh when it is not
    reachable."""
    hosts = config.get("hosts", {})
    if host not in hosts:
        fail(255, "ssh: Could not resolve hostname %s: Name or service not known" % host)
    if hosts[host].get("down"):
        fail(255, "ssh: connect to host %s port 22: Connection timed out" % host)
    mounts = "".join("mount --bind %s %s || exit 97; " % (shlex.quote(source), shlex.quote(local))
                     for local, source in hosts[host].get("binds", {}).items())
    return ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            mounts + 'cd / && exec "$@"', "sh"]


def check_knobs(config, program, argv):
    joined = " ".join(argv)
    for knob in config.get("fail", []):
        if knob.get("program") == program and knob.get("contains", "") in joined:
            fail(knob.get("status", 1), knob.get("stderr", ""))


def ssh(argv, config):
    options, user, host, words = parse_ssh(argv)
    user, host = split_user_host(host or "", (options.get("l") or ["root"])[-1])
    command = " ".join(words)
    record({"program": "ssh", "argv": argv, "pid": os.getpid(), "user": user, "host": host,
            "remote": command})
    check_knobs(config, "ssh", argv)
    runner = remote_runner(config, host)
    sys.exit(subprocess.call(runner + ["/bin/sh", "-c", command]))


def remote_part(text):
    """(user, host, path) of [user@]host:path, or None for a local path (a colon after a slash or
    none at all)."""
    colon = text.find(":")
    slash = text.find("/")
    if colon <= 0 or (0 <= slash < colon):
        return None
    user, host = split_user_host(text[:colon], "root")
    return user, host, text[colon + 1:]


def scp(argv, config):
    i, operands = 0, []
    while i < len(argv):
        arg = argv[i]
        if arg.startswith("-") and len(arg) > 1:
            i += 2 if arg[1] in SCP_VALUE_OPTIONS and len(arg) == 2 else 1
        else:
            operands.append(arg)
            i += 1
    if len(operands) != 2:
        fail(1, "usage: scp source target")
    source, target = operands
    remote_source, remote_target = remote_part(source), remote_part(target)
    copies = {"source": remote_source or source, "target": remote_target or target}
    entry = {"program": "scp", "argv": argv, "pid": os.getpid(), "copy": copies}
    record(entry)
    check_knobs(config, "scp", argv)
    if remote_target and not remote_source:
        _, host, path = remote_target
        runner = remote_runner(config, host)
        script = ('if [ -d "$1" ]; then exec cat > "$1/$2"; else exec cat > "$1"; fi')
        try:
            local = open(source, "rb")
        except OSError as e:
            fail(1, "scp: %s: %s" % (source, e.strerror))
        with local:
            status = subprocess.call(runner + ["/bin/sh", "-c", script, "sh", path,
                                               os.path.basename(source)], stdin=local)
        sys.exit(1 if status else 0)
    if remote_source and not remote_target:
        _, host, path = remote_source
        runner = remote_runner(config, host)
        data = subprocess.run(runner + ["/bin/cat", path], stdout=subprocess.PIPE)
        if data.returncode != 0:
            fail(1, "scp: %s: No such file or directory" % path)
        with open(target, "wb") as f:
            f.write(data.stdout)
        sys.exit(0)
    fail(1, "scp: one side must be remote, the other local")


def main():
    config = load_config()
    program = os.path.basename(sys.argv[0])
    if program == "scp":
        scp(sys.argv[1:], config)
    else:
        ssh(sys.argv[1:], config)


if __name__ == "__main__":
    main()
