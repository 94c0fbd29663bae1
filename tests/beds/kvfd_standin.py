#!/usr/bin/env python3
"""Stand-in archiver for the black-box bed, installed as /opt/korvessa/bin/kvfd.

It acts on real files by the archiver's contract:
  backup        -c <file list or resource> ... -m <meta file> [-n <archive>] [-g <signature>]:
                every file of the list is copied into the store of the archive (key: -N name,
                else the file name of -n) under its listed name: the files named N are
                <store>/<key>/N/1, N/2, ... in list order (one disk's chain shares one name);
                <store>/<key>/manifest.json lists {path, name, stored, size} in list order
                (stored() below reads it); the meta file is written;
  restore       -R <record> or -r <archive> ... -d <directory>: the stored files of the record
                (key: the record id, or the file name of -r) are written into -d under their
                names, one file per name: several files of one name (a disk's image chain) are
                put together again from their stored copies and written as one qcow2 image
                with the real qemu-img (restored_image() below); an archive may hold links:
                a stored entry with "symlink" (a text) is written as a symbolic link to it,
                one with "hardlink" (a path) as another name of that file, one with
                "fifo" as a named pipe;
  listing       -l <meta file> -v 1: prints the names the meta file records;
  verification  -n <archive> -g <signature> --verify --public-key <key>: checks the signature
                of the archive file with the real openssl (SHA-256 digest); exit status 0 when
                it holds, 1 when not (an "exit" set in control.json answers instead);

A listed name must be a plain file name (no "/", not "." or ".."): otherwise the backup fails
with exit status 1 before anything is stored.

Every call is appended to /opt/korvessa/var/kvfd/calls.jsonl (argv, mode, pid, umask, and for
a backup from a file list "file_list": its records as [path, name] pairs, or the reason it could
not be read). What it
does beyond that is set per test in /opt/korvessa/var/kvfd/control.json: top-level keys apply
to every mode, a key named after a mode ("backup", "restore", "listing", "verify") overrides
them for that mode:
  exit (int)            exit status at the end (default 0)
  die (int)             signal to kill itself with at the end instead of exiting
  crlf (bool)           end lines with CR LF
  no_final_newline      the last line has no line end
  pid_text (str)        what follows "KVFD PID: " instead of the pid
  chatter (list)        extra lines printed after the pid line
  wait_for (str)        after the pid line, wait until this file exists; gives up with exit
                        status 1 once nobody can let it go: its bed is gone (the directory
                        of control.json removed) or the module that started it has ended
                        (its parent, or the parent of the shell that ran it)
  grandchild (bool)     start `sleep 1000` as a child and record its pid in calls.jsonl
  store_key (str)       the store key to use instead of the one from the command line
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = "/opt/korvessa/var/kvfd"
STORE = os.path.join(ROOT, "store")
FLAGS_WITH_VALUE = {"-a", "-b", "-c", "-p", "-e", "-x", "-S", "-z", "--memory-threshold", "-n",
                    "-m", "-M", "-N", "-T", "-s", "-g", "--passin", "--sign", "-X", "-C", "-k",
                    "-r", "-R", "-d", "-f", "-l", "-v", "--public-key", "-u", "-U", "--add"}


def parse(argv):
    values, switches, i = {}, [], 0
    while i < len(argv):
        arg = argv[i]
        if arg in FLAGS_WITH_VALUE and i + 1 < len(argv):
            values[arg] = argv[i + 1]
            i += 2
        else:
            switches.append(arg)
            i += 1
    return values, switches


def mode_of(values, switches):
    if "--verify" in switches:
        return "verify"
    if "-l" in values:
        return "listing"
    if "-d" in values:
        return "restore"
    return "backup"


def load_control(mode):
    try:
        with open(os.path.join(ROOT, "control.json")) as f:
            control = json.load(f)
    except (OSError, ValueError):
        control = {}
    settings = {k: v for k, v in control.items() if not isinstance(v, dict)}
    settings.update(control.get(mode, {}))
    return settings


class Output:
    def __init__(self, settings):
        self.end = "\r\n" if settings.get("crlf") else "\n"
        self.pending = None

    def line(self, text):
        if self.pending is not None:
            sys.stdout.write(self.pending + self.end)
            sys.stdout.flush()
        self.pending = text

    def close(self, final_newline=True):
        if self.pending is not None:
            sys.stdout.write(self.pending + (self.end if final_newline else ""))
        sys.stdout.flush()
        self.pending = None


def record_call(entry):
    os.makedirs(ROOT, exist_ok=True)
    with open(os.path.join(ROOT, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_file_list(path):
    with open(path) as f:
        lines = f.read().split("\n")
    if not lines or lines[0] != "KVFD file list:":
        raise ValueError("not a file list: " + path)
    records = []
    for line in lines[1:]:
        if not line:
            continue
        if not line.startswith("   ") or " : " not in line:
            raise ValueError("bad file list line: %r" % line)
        key, name = line[3:].split(" : ", 1)
        records.append((key, name))
    return records


def backup_records(values):
    source = values.get("-c", "")
    if os.path.isfile(source):
        return read_file_list(source)
    return [(source, os.path.basename(source))]


def check_name(name):
    if not name or "/" in name or name in (".", ".."):
        raise ValueError("a stored name must be a plain file name: %r" % name)


def manifest_path(store):
    return os.path.join(store, "manifest.json")


def stored(store):
    """The files stored in one archive's store directory, in list order: dicts with path (the
    file on the host), name, stored (absolute path of the copy) and size."""
    with open(manifest_path(store)) as f:
        entries = json.load(f)
    for entry in entries:
        entry["stored"] = os.path.join(store, entry["stored"])
    return entries


def backup(values, settings, out):
    records = backup_records(values)
    for _, name in records:
        check_name(name)
    key = settings.get("store_key") or values.get("-N") or os.path.basename(values.get("-n", ""))
    store = os.path.join(STORE, key)
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)
    manifest, per_name = [], {}
    for n, (path, name) in enumerate(records, 1):
        per_name[name] = per_name.get(name, 0) + 1
        relative = os.path.join(name, str(per_name[name]))
        os.makedirs(os.path.join(store, name), exist_ok=True)
        shutil.copyfile(path, os.path.join(store, relative))
        manifest.append({"path": path, "name": name, "stored": relative,
                         "size": os.path.getsize(os.path.join(store, relative))})
        out.line("Packed: %d of %d %s" % (n, len(records), name))
    with open(manifest_path(store), "w") as f:
        json.dump(manifest, f)
    out.line("Transferred: %d files" % len(records))
    meta = {"key": key, "files": [name for _, name in records]}
    with open(values["-m"], "w") as f:
        json.dump(meta, f)
    if "-n" in values:
        with open(values["-n"], "w") as f:
            json.dump(meta, f)
    if "-g" in values:
        with open(values["-g"], "w") as f:
            f.write("signature of " + key + "\n")


def restore(values, settings, out):
    key = settings.get("store_key") or values.get("-R") or os.path.basename(values.get("-r", ""))
    store = os.path.join(STORE, key)
    target = values["-d"]
    if not os.path.isdir(target):
        raise ValueError("no target directory: " + target)
    entries = stored(store)
    names = list(dict.fromkeys(entry["name"] for entry in entries))
    for n, name in enumerate(names, 1):
        restored_image([e for e in entries if e["name"] == name], os.path.join(target, name))
        out.line("Unpacked: %d of %d %s" % (n, len(names), name))


# ---- restore: one image per stored name --------------------------------------------------

QEMU_IMG = "/usr/bin/qemu-img"


def restored_image(entries, target):
    """Writes the file stored under one name to target; the files of a chain (stored under one
    name, linked by the backing files they name on the host) become one image, read from the
    stored copies only."""
    if len(entries) == 1 and "symlink" in entries[0]:
        os.symlink(entries[0]["symlink"], target)
        return
    if len(entries) == 1 and "hardlink" in entries[0]:
        os.link(entries[0]["hardlink"], target)
        return
    if len(entries) == 1 and entries[0].get("fifo"):
        os.mkfifo(target)
        return
    if len(entries) == 1:
        shutil.copyfile(entries[0]["stored"], target)
        return
    chain = chain_order(entries)
    work = target + ".chain"
    os.makedirs(work)
    try:
        copies = []
        for i, entry in enumerate(chain):
            copies.append(os.path.join(work, "%d_%s" % (i, os.path.basename(entry["path"]))))
            shutil.copyfile(entry["stored"], copies[-1])
        for upper, lower in zip(copies, copies[1:]):
            qemu_img("rebase", "-u", "-b", lower, "-F", image_format(lower), upper)
        qemu_img("convert", "-O", "qcow2", copies[0], target)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def chain_order(entries):
    """The entries of one chain from the top image down to its base."""
    by_path = {os.path.realpath(e["path"]): e for e in entries}
    below = {}
    for entry in entries:
        backing = image_info(entry["stored"]).get("backing-filename")
        if backing:
            original = os.path.join(os.path.dirname(entry["path"]), backing)
            below[os.path.realpath(entry["path"])] = os.path.realpath(original)
    tops = [p for p in by_path if p not in below.values()]
    if len(tops) != 1:
        raise ValueError("the files of one name are no single chain: %s" % sorted(by_path))
    chain, at = [], tops[0]
    while at in by_path and by_path[at] not in chain:
        chain.append(by_path[at])
        at = below.get(at)
    if len(chain) != len(entries):
        raise ValueError("the files of one name are no single chain: %s" % sorted(by_path))
    return chain


def image_info(path):
    return json.loads(qemu_img("info", "--output=json", "-U", path))


def image_format(path):
    return image_info(path)["format"]


def qemu_img(*args):
    p = subprocess.run([QEMU_IMG] + list(args), capture_output=True, text=True)
    if p.returncode != 0:
        raise ValueError("qemu-img %s: %s" % (" ".join(args), p.stderr.strip()))
    return p.stdout


def listing(values, out):
    with open(values["-l"]) as f:
        meta = json.load(f)
    for name in meta["files"]:
        out.line("file: " + name)


def verify(values):
    """True when -g holds a valid SHA-256 signature of the -n file under the --public-key key."""
    command = ["/usr/bin/openssl", "dgst", "-sha256", "-verify", values.get("--public-key", ""),
               "-signature", values.get("-g", ""), values.get("-n", "")]
    return subprocess.run(command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def start_time(pid):
    """The start time of a live process (zombies count as ended), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def wait_for(path):
    """Waits until path exists; exits with status 1 once its bed or its module is gone."""
    parent = os.getppid()
    starters = {pid: start_time(pid) for pid in (parent, parent_of(parent)) if pid > 1}
    while not os.path.exists(path):
        gone = [pid for pid, started in starters.items() if start_time(pid) != started]
        if not os.path.isdir(ROOT) or gone or os.getppid() != parent:
            sys.stderr.write("kvfd stand-in: nobody can let it go on (%s): gives up waiting for "
                             "%s\n" % ("bed gone" if not os.path.isdir(ROOT) else
                                        "ended: %s" % (gone or [parent]), path))
            sys.exit(1)
        time.sleep(0.05)


def main():
    argv = sys.argv[1:]
    values, switches = parse(argv)
    mode = mode_of(values, switches)
    settings = load_control(mode)
    umask = os.umask(0)
    os.umask(umask)
    entry = {"argv": argv, "mode": mode, "pid": os.getpid(), "umask": umask}
    if mode == "backup" and os.path.isfile(values.get("-c", "")):
        try:
            entry["file_list"] = read_file_list(values["-c"])
        except (OSError, ValueError) as e:
            entry["file_list"] = "unreadable: %s" % e
    out = Output(settings)
    if mode in ("backup", "restore"):
        out.line("KVFD PID: " + settings.get("pid_text", str(os.getpid())))
    for text in settings.get("chatter", []):
        out.line(text)
    if settings.get("grandchild"):
        entry["grandchild"] = subprocess.Popen(["sleep", "1000"]).pid
    record_call(entry)
    if settings.get("wait_for"):
        out.close()
        wait_for(settings["wait_for"])
    status = settings.get("exit", 0)
    try:
        if mode == "backup":
            backup(values, settings, out)
        elif mode == "restore":
            restore(values, settings, out)
        elif mode == "listing":
            listing(values, out)
        elif mode == "verify" and "exit" not in settings:
            status = 0 if verify(values) else 1
    except (OSError, ValueError, KeyError) as e:
        out.line("kvfd error: %s" % e)
        status = settings.get("exit", 1) or 1
    out.close(not settings.get("no_final_newline"))
    if settings.get("die"):
        os.kill(os.getpid(), settings["die"])
    sys.exit(status)


if __name__ == "__main__":
    main()
