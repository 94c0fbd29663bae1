"""Stand-ins for the LVM tools (lvcreate, lvremove, lvs), lsmod and dattobd's dbdctl, over real
loop devices (blockdev_bed.py): a snapshot is a new loop device over a copy of the origin's backing
file, taken while the origin's file system is frozen, so it keeps the content of that moment.

Each program records its argv in calls.jsonl of the state directory ($KVSNAP_STATE) and
fails with the status that fail.json gives for "PROGRAM", "PROGRAM ARG1" or "PROGRAM ARG1
ARG2" (for instance "dbdctl destroy 0"), printing "injected failure"; config.json's "hang"
makes the call of that key sleep for ten minutes, once, before it does anything, and
"hang_after" makes it sleep once after it did its work (the file "hanging" of the state
directory shows that a call sleeps; a file "release" put there ends the sleep, and the call goes
on); "fail_after" makes the call of that key do its work and then fail, once, with status 1. Knobs of the mount table, each used once:
"umount_lays_over" ("tmpfs" or "bind") mounts a tmpfs, or a bind mount of what is mounted
there, over umount's target just before the real umount runs, the way another process could
between a check and the umount; "umount_swaps_directory" replaces umount's target, once the
real umount is done, by a new empty directory;
"mount_swaps_link" (a path) replaces mount's target directory
by a symbolic link to that path just before the real mount runs. lsblk answers what config.json's
"lsblk_answers" gives for its arguments joined by blanks, and is the real lsblk
($KVSNAP_REAL_BIN/lsblk) otherwise; mount and umount are always the real ones after those
checks. Without $KVSNAP_STATE (the suite's own calls) every program is the real one. Run as
`blockdev_standins.py PROGRAM ARGS...`.

The stand-ins refuse what the real tools refuse:
- lvcreate: a byte size that is not a multiple of 512, an LV name with characters other
  than a-z A-Z 0-9 + _ . -, or a reserved one, and a tag (--addtag) that lvm2 refuses, with lvm2's texts and exit status 3 (the size
  texts as Debian's lvm2 2.03.16 prints them, the name texts as its binary holds them and
  lvm(8) lists the rules);
- lvremove: an LV that holds a mounted file system or is open ("in use"), exit status 5;
- dbdctl destroy: a snapshot device that is mounted or open (EBUSY from the kernel module);
- the status file is printed as the dattobd kernel module prints it: strings, paths too,
  between double quotes without JSON escaping.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blockdev_bed  # noqa: E402

DATTO_STATUS = "datto-info"


class Failure(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


# -- shared: freezing and copying a device ------------------------------------------------

def frozen_copy(device, copy):
    """Copies the backing file of the loop device to copy while every file system mounted from
    the device is frozen, so that the copy is a clean image of this moment."""
    back = blockdev_bed.backing_file(device)
    if back is None:
        raise Failure(5, "%s: not a device this host can snapshot" % device)
    frozen = []
    try:
        for target in blockdev_bed.mount_points_of(device)[:1]:
            blockdev_bed.run(["fsfreeze", "-f", target])
            frozen.append(target)
        blockdev_bed.run(["cp", "--sparse=always", back, copy])
    finally:
        for target in frozen:
            blockdev_bed.run(["fsfreeze", "-u", target], check=False)


# -- LVM -------------------------------------------------------------------------------------

def dm_name(vg, lv):
    return vg + "-" + lv.replace("-", "--")


def split_dm_name(name):
    """(vg, lv) of a device-mapper name such as vg0-data--kv--snap--77."""
    match = re.match(r"^((?:[^-]|--)+)-((?:[^-]|--)+)$", name)
    if not match:
        return None
    return match.group(1).replace("--", "-"), match.group(2).replace("--", "-")


def dm_name_of(reference):
    """The device-mapper name that /dev/mapper/NAME, /dev/VG/LV or VG/LV refers to."""
    if reference.startswith("/dev/mapper/"):
        return reference[len("/dev/mapper/"):]
    parts = reference[len("/dev/"):] if reference.startswith("/dev/") else reference
    parts = parts.split("/")
    return dm_name(parts[0], parts[1]) if len(parts) == 2 else None


# What lvm2 2.03 prints for a command line it refuses (exit status 3, EINVALID_CMD_LINE); the
# texts as Debian's lvcreate prints them (the size check) and as its binary holds them (names).
PARSE_ERROR = "  Error during parsing of command line."
LV_NAME_CHARACTERS = re.compile(r"^[a-zA-Z0-9+_.-]+$")
RESERVED_LV_PREFIXES = ("snapshot", "pvmove")
RESERVED_LV_PARTS = ("_cdata", "_cmeta", "_corig", "_iorig", "_mimage", "_mlog", "_pmspare",
                     "_rimage", "_rmeta", "_tdata", "_tmeta", "_vdata", "_vorigin")


def parse_size(text):
    """Bytes of an lvcreate size: units b, s (512-byte sectors), k, m (the default), g, t, p, e
    in either case, all powers of 1024; a byte count must be a multiple of 512."""
    match = re.match(r"^(\d+)([bBsSkKmMgGtTpPeE]?)$", text)
    if not match:
        raise Failure(3, "  Invalid argument for --size: %s\n%s" % (text, PARSE_ERROR))
    number, unit = int(match.group(1)), match.group(2).lower()
    if unit == "b" and number % 512:
        raise Failure(3, "  Size is not a multiple of 512. Try using %d or %d.\n"
                      "  Invalid argument for --size: %s\n%s"
                      % (number - number % 512, number + 512 - number % 512, text, PARSE_ERROR))
    factor = {"": 1024 ** 2, "b": 1, "s": 512, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3,
              "t": 1024 ** 4, "p": 1024 ** 5, "e": 1024 ** 6}
    return number * factor[unit]


def check_lv_name(lv):
    """Refuses a new LV name the way lvcreate does (lvm(8), VALID NAMES)."""
    if not LV_NAME_CHARACTERS.match(lv) or lv in (".", "..") or lv.startswith("-"):
        raise Failure(3, '  Logical volume name "%s" is invalid.\n%s' % (lv, PARSE_ERROR))
    for prefix in RESERVED_LV_PREFIXES:
        if lv.startswith(prefix):
            raise Failure(3, '  Names starting "%s" are reserved. Please choose a different LV '
                          'name.\n%s' % (prefix, PARSE_ERROR))
    for part in RESERVED_LV_PARTS:
        if part in lv:
            raise Failure(3, '  Names including "%s" are reserved. Please choose a different LV '
                          'name.\n%s' % (part, PARSE_ERROR))


TAG_CHARACTERS = re.compile(r"^[A-Za-z0-9_+.\-/=!:&#]{1,1024}$")


def check_tag(tag):
    """Refuses a tag the way lvm2 does (lvm(8), VALID TAGS): up to 1024 of the characters
    A-Z a-z 0-9 _ + . - / = ! : & #, not starting with a hyphen."""
    if not TAG_CHARACTERS.match(tag) or tag.startswith("-"):
        raise Failure(3, "  Invalid argument for --addtag: %s\n%s" % (tag, PARSE_ERROR))
    return tag


def lvcreate(state, args):
    size = name = origin = None
    snapshot = False
    tags = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg.startswith("--size="):
            size = parse_size(arg[len("--size="):])
        elif arg in ("-L", "--size"):
            i += 1
            size = parse_size(args[i])
        elif arg in ("-s", "--snapshot"):
            snapshot = True
        elif arg in ("-n", "--name"):
            i += 1
            name = args[i]
        elif arg.startswith("--name="):
            name = arg[len("--name="):]
        elif arg == "--addtag":
            i += 1
            tags.append(check_tag(args[i]))
        elif arg.startswith("-"):
            raise Failure(3, "lvcreate: unrecognized option '%s'" % arg)
        else:
            origin = arg
        i += 1
    if not snapshot or origin is None or name is None or size is None:
        raise Failure(3, "  Only snapshots with a name, a size and an origin are supported here")
    if size == 0:
        raise Failure(3, "  Size must be larger than 0.")
    lvm = state.load("lvm.json", {"lvs": {}})
    origin_dm = dm_name_of(origin)
    if origin_dm not in lvm["lvs"]:
        raise Failure(5, '  Failed to find logical volume "%s"' % origin)
    vg = lvm["lvs"][origin_dm]["vg"]
    snap_dm = dm_name_of(name) if "/" in name else dm_name(vg, name)
    parts = split_dm_name(snap_dm or "")
    if parts is None or parts[0] != vg:
        raise Failure(3, '  Logical volume name "%s" is invalid.\n%s' % (name, PARSE_ERROR))
    check_lv_name(parts[1])
    if snap_dm in lvm["lvs"]:
        raise Failure(5, '  Logical Volume "%s" already exists in volume group "%s"'
                      % (parts[1], vg))
    if state.load("config.json", {}).get("lvcreate_unreadable"):
        # a snapshot whose device node never appears
        copy = loop = None
        os.symlink("../missing-" + snap_dm, "/dev/mapper/" + snap_dm)
    else:
        copy = os.path.join(state.path("copies"), "%s-%s.img" % (snap_dm, uuid.uuid4().hex))
        frozen_copy(lvm["lvs"][origin_dm]["loop"], copy)
        loop = blockdev_bed.attach_loop(copy)
        os.symlink("../" + os.path.basename(loop), "/dev/mapper/" + snap_dm)
    lvm["lvs"][snap_dm] = {"vg": vg, "lv": parts[1], "loop": loop, "file": copy,
                           "origin": origin_dm, "size": size, "tags": tags}
    state.save("lvm.json", lvm)
    print('  Logical volume "%s" created.' % parts[1])


def lvremove(state, args):
    targets = [a for a in args if not a.startswith("-")]
    lvm = state.load("lvm.json", {"lvs": {}})
    for target in targets:
        name = dm_name_of(target)
        entry = lvm["lvs"].get(name)
        if entry is None:
            raise Failure(5, '  Failed to find logical volume "%s"' % target)
        if entry["loop"] and blockdev_bed.mount_points_of(entry["loop"]):
            raise Failure(5, "  Logical volume %s/%s contains a filesystem in use."
                          % (entry["vg"], entry["lv"]))
        if entry["loop"] and blockdev_bed.device_in_use(entry["loop"]):
            raise Failure(5, "  Logical volume %s/%s in use." % (entry["vg"], entry["lv"]))
        if any(other.get("origin") == name for other in lvm["lvs"].values()):
            raise Failure(5, "  Logical volume %s/%s has snapshots." % (entry["vg"], entry["lv"]))
        if entry["loop"]:
            blockdev_bed.detach_loop(entry["loop"])
        os.unlink("/dev/mapper/" + name)
        if entry.get("origin") and entry["file"]:
            os.unlink(entry["file"])
        del lvm["lvs"][name]
        state.save("lvm.json", lvm)
        print('  Logical volume "%s" successfully removed.' % entry["lv"])


LVS_FIELDS = ("lv_name", "vg_name", "lv_attr", "lv_size", "origin")
LVS_OTHER_FIELDS = ("lv_tags",)
LVS_HEADINGS = {"lv_name": "LV", "vg_name": "VG", "lv_attr": "Attr", "lv_size": "LSize",
                "origin": "Origin", "lv_tags": "LV Tags"}


def lvs(state, args):
    """lvs [--noheadings] [-o|--options FIELD,...]: one line per logical volume; the fields
    lv_name, vg_name, lv_attr, lv_size and origin (the default set, in this order) and lv_tags
    (the tags given by lvcreate --addtag, joined by commas; empty without any). config.json's
    "lvs_tags_before" (a list) shows more tags before each volume's own, and
    "lvs_tag_separator" joins them instead of a comma. Other options and fields are refused as
    lvm2 refuses them."""
    fields, headings = list(LVS_FIELDS), True
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--noheadings":
            headings = False
        elif arg in ("-o", "--options") and i + 1 < len(args):
            i += 1
            fields = args[i].split(",")
        elif arg.startswith("--options="):
            fields = arg[len("--options="):].split(",")
        else:
            raise Failure(3, "lvs: unrecognized option '%s'\n%s" % (arg, PARSE_ERROR))
        i += 1
    for field in fields:
        if field not in LVS_FIELDS + LVS_OTHER_FIELDS:
            raise Failure(5, '  Unrecognised field: %s' % field)
    lvm = state.load("lvm.json", {"lvs": {}})
    config = state.load("config.json", {})
    if headings:
        print("  " + " ".join(LVS_HEADINGS[f] for f in fields))
    for entry in lvm["lvs"].values():
        tags = config.get("lvs_tags_before", []) + entry.get("tags", [])
        origin = lvm["lvs"][entry["origin"]]["lv"] if entry.get("origin") else ""
        values = {"lv_name": entry["lv"], "vg_name": entry["vg"],
                  "lv_attr": "swi-a-s---" if origin else "owi-a-----",
                  "lv_size": "%dB" % entry.get("size", 0), "origin": origin,
                  "lv_tags": config.get("lvs_tag_separator", ",").join(tags)}
        print(("  " + " ".join(values[f] for f in fields)).rstrip())


def add_logical_volume(state, vg, lv, loop, image):
    """Registers a loop device as the logical volume vg/lv: /dev/mapper/<vg>-<lv> links to it."""
    lvm = state.load("lvm.json", {"lvs": {}})
    name = dm_name(vg, lv)
    os.symlink("../" + os.path.basename(loop), "/dev/mapper/" + name)
    lvm["lvs"][name] = {"vg": vg, "lv": lv, "loop": loop, "file": image, "origin": None,
                        "size": os.path.getsize(image)}
    state.save("lvm.json", lvm)
    return "/dev/mapper/" + name


# -- lsmod and dattobd -------------------------------------------------------------------------

def lsmod(state, args):
    print("Module                  Size  Used by")
    if state.load("config.json", {}).get("dattobd_loaded", True):
        print("dattobd               266240  0")
    print("loop                    40960  0")


DATTO_DEVICES = "datto-devices.json"
DATTO_FIELDS = ("minor", "cow_file", "block_device", "max_cache", "fallocate", "seq_id", "uuid",
                "version", "nr_changed_blocks", "state")


def datto_status(state):
    """The active snapshots: what this stand-in recorded, or else what a test wrote into the
    status file itself (as JSON)."""
    if os.path.exists(state.path(DATTO_DEVICES)):
        return state.load(DATTO_DEVICES, {"version": "0.11.2", "devices": []})
    return state.load(DATTO_STATUS, {"version": "0.11.2", "devices": []})


def render_datto_status(status):
    """The status file as the kernel module prints it: strings (paths included) are written
    between double quotes as they are, without any JSON escaping."""
    def value(item):
        return '"%s"' % item if isinstance(item, str) else "%d" % item
    lines = ["{", '\t"version": "%s",' % status.get("version", "0.11.2"), '\t"devices": [']
    entries = []
    for device in status["devices"]:
        fields = [k for k in DATTO_FIELDS if k in device]
        entries.append("\t\t{\n" + ",\n".join('\t\t\t"%s": %s' % (k, value(device[k]))
                                              for k in fields) + "\n\t\t}")
    body = ",\n".join(entries)
    return "\n".join(lines) + ("\n" + body if body else "") + "\n\t]\n}\n"


def write_datto_status(state, status):
    state.save(DATTO_DEVICES, status)
    temporary = state.path(DATTO_STATUS + ".new")
    with open(temporary, "w") as f:
        f.write(render_datto_status(status))
    os.replace(temporary, state.path(DATTO_STATUS))


def cow_on_device(device, cow_file):
    """The mount point of device that holds cow_file, or None."""
    for target in blockdev_bed.mount_points_of(device):
        if os.path.dirname(cow_file).startswith(target.rstrip("/")):
            return target
    return None


def setup_snapshot(state, args):
    fallocate_mb = 0
    positional = []
    i = 0
    while i < len(args):
        if args[i] in ("-f", "-c"):
            i += 1
            if args[i - 1] == "-f":
                fallocate_mb = int(args[i])
        else:
            positional.append(args[i])
        i += 1
    if len(positional) != 3:
        raise Failure(1, "dbdctl: setup-snapshot needs <block device> <cow file> <minor>")
    device, cow_file, minor_text = positional
    if not minor_text.isdigit():
        raise Failure(1, "dbdctl: invalid minor: " + minor_text)
    minor = int(minor_text)
    status = datto_status(state)
    if any(int(d["minor"]) == minor for d in status["devices"]):
        raise Failure(1, "dbdctl: error setting up snapshot: Device or resource busy")
    if any(d["block_device"] == device for d in status["devices"]):
        raise Failure(1, "dbdctl: error setting up snapshot: Device or resource busy")
    if not os.path.exists(device) or not blockdev_bed.same_device(device, device):
        raise Failure(1, "dbdctl: error setting up snapshot: No such device or address")
    mount_point = cow_on_device(device, cow_file)
    if mount_point is None:
        raise Failure(1, "dbdctl: error setting up snapshot: Invalid argument")
    with open(cow_file, "wb") as f:
        f.truncate(fallocate_mb * 1024 * 1024)
    copy = os.path.join(state.path("copies"), "datto%d-%s.img" % (minor, uuid.uuid4().hex))
    try:
        frozen_copy(device, copy)
    except BaseException:
        os.unlink(cow_file)
        raise
    loop = blockdev_bed.attach_loop(copy, read_only=True)
    rdev = os.stat(loop).st_rdev
    os.mknod("/dev/datto%d" % minor, 0o660 | 0o060000, rdev)
    status["devices"].append({
        "minor": minor, "cow_file": "/" + os.path.relpath(cow_file, mount_point),
        "block_device": device, "max_cache": 314572800, "fallocate": fallocate_mb * 1048576,
        "seq_id": 1, "uuid": uuid.uuid4().hex, "version": 1, "nr_changed_blocks": 0,
        "state": 3})
    write_datto_status(state, status)
    backing = state.load("dattobd.json", {})
    backing[str(minor)] = {"loop": loop, "copy": copy, "cow_file": cow_file}
    state.save("dattobd.json", backing)


def destroy(state, args):
    if len(args) != 1 or not args[0].isdigit():
        raise Failure(1, "dbdctl: destroy needs <minor>")
    minor = int(args[0])
    status = datto_status(state)
    if not any(int(d["minor"]) == minor for d in status["devices"]):
        raise Failure(1, "dbdctl: error destroying snapshot: No such device or address")
    node = "/dev/datto%d" % minor
    # the kernel module refuses to destroy a snapshot device that is mounted or open (EBUSY)
    if os.path.exists(node) and (blockdev_bed.mount_points_of(node) or blockdev_bed.device_in_use(node)):
        raise Failure(1, "dbdctl: error destroying snapshot: Device or resource busy")
    backing = state.load("dattobd.json", {})
    entry = backing.pop(str(minor), None)
    if entry is not None:  # entries that a test wrote into the status file have no device
        os.unlink(node)
        blockdev_bed.detach_loop(entry["loop"])
        os.unlink(entry["copy"])
        if os.path.exists(entry["cow_file"]):
            os.unlink(entry["cow_file"])
    status["devices"] = [d for d in status["devices"] if int(d["minor"]) != minor]
    write_datto_status(state, status)
    state.save("dattobd.json", backing)


def dbdctl(state, args):
    if not state.load("config.json", {}).get("dattobd_loaded", True):
        raise Failure(1, "dbdctl: error opening /dev/datto-ctl: No such file or directory")
    commands = {"setup-snapshot": setup_snapshot, "destroy": destroy}
    if not args or args[0] not in commands:
        raise Failure(1, "dbdctl: unknown command")
    commands[args[0]](state, args[1:])


def lsblk(state, args):
    answers = state.load("config.json", {}).get("lsblk_answers", {})
    key = " ".join(args)
    if key in answers:
        sys.stdout.write(answers[key])
        return
    sys.stdout.flush()
    real = os.path.join(os.environ["KVSNAP_REAL_BIN"], "lsblk")
    os.execv(real, [real] + args)


def real_program(program):
    return os.path.join(os.environ["KVSNAP_REAL_BIN"], program)


def take_knob(state, name):
    """The value of a one-time knob of config.json, removed from it; None when unset."""
    config = state.load("config.json", {})
    value = config.pop(name, None)
    if value is not None:
        state.save("config.json", config)
    return value


def lay_over(state, target):
    """umount_lays_over: a tmpfs, or a bind mount of what is mounted there, over target."""
    kind = take_knob(state, "umount_lays_over")
    if kind == "tmpfs":
        blockdev_bed.run([real_program("mount"), "-t", "tmpfs", "-o", "size=1m", "kvsnap-over",
                     target])
    elif kind == "bind":
        blockdev_bed.run([real_program("mount"), "--bind", target, target])


def swap_in_link(state, target):
    """mount_swaps_link: target, an empty directory, replaced by a link to the path given."""
    destination = take_knob(state, "mount_swaps_link")
    if destination is not None:
        os.rmdir(target)
        os.symlink(destination, target)


def swap_directory(state, target):
    """umount_swaps_directory: once the real umount is done, target (an empty directory) is
    removed and a new empty directory, someone else's, takes its place."""
    if take_knob(state, "umount_swaps_directory") is not None:
        os.rmdir(target)
        os.mkdir(target)


def passed_on(program, before=None, after=None):
    """A program that the real one answers unless a failure is injected for it; before(state,
    last argument) runs first, after(state, last argument) once the real one succeeded. The
    real program runs as a child, so that a hang after it can follow; its exit status is the
    stand-in's."""
    def run_real(state, args):
        if before is not None and args:
            before(state, args[-1])
        sys.stdout.flush()
        status = subprocess.run([real_program(program)] + args).returncode
        if status != 0:
            raise Failure(status, "")
        if after is not None and args:
            after(state, args[-1])
    return run_real


PROGRAMS = {"mount": passed_on("mount", swap_in_link),
            "umount": passed_on("umount", lay_over, swap_directory), "lsblk": lsblk,
            "lvcreate": lvcreate,
            "lvremove": lvremove, "lvs": lvs, "lsmod": lsmod, "dbdctl": dbdctl}


def hang_once(state, keys, knob="hang"):
    """Sleeps for a long time, once, when config.json's knob names one of keys; the file
    "hanging" of the state directory shows that it sleeps, and the file "release" (removed
    again) ends the sleep."""
    config = state.load("config.json", {})
    if config.get(knob) in keys:
        del config[knob]
        state.save("config.json", config)
        with open(state.path("hanging"), "w") as f:
            f.write(" ".join(keys[0:1]))
        deadline = time.time() + 600
        while time.time() < deadline:
            try:
                os.unlink(state.path("release"))
                break
            except FileNotFoundError:
                time.sleep(0.05)
        os.unlink(state.path("hanging"))


def main(argv):
    program, args = argv[1], argv[2:]
    if "KVSNAP_STATE" not in os.environ:  # the suite's own mount and umount calls
        if "KVSNAP_REAL_BIN" not in os.environ:
            sys.exit("blockdev_standins: KVSNAP_REAL_BIN is not set")
        real = os.path.join(os.environ["KVSNAP_REAL_BIN"], program)
        os.execv(real, [real] + args)
    state = blockdev_bed.State(os.environ["KVSNAP_STATE"])
    with open(state.path("calls.jsonl"), "a") as f:
        f.write(json.dumps([program] + args) + "\n")
    failures = state.load("fail.json", {})
    keys = [" ".join([program] + args[:n]) for n in (2, 1, 0) if n <= len(args)]
    hang_once(state, keys)
    for key in keys:
        if key in failures:
            print("injected failure", file=sys.stderr)
            return failures[key]
    try:
        PROGRAMS[program](state, args)
        if state.load("config.json", {}).get("fail_after") in keys:
            take_knob(state, "fail_after")
            raise Failure(1, "injected failure")
    except Failure as e:
        if str(e):
            print(str(e), file=sys.stderr)
        return e.status
    finally:
        sys.stdout.flush()
        hang_once(state, keys, "hang_after")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
