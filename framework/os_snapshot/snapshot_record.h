#pragma once
// Everything a run knows of one block-device snapshot it makes, and everything that decides
// what its clean-up unmounts, destroys and removes: the devices, what proves that the snapshot
// is this run's, the mount directory with the directories made for it, and the step. The
// provider (Snapshot) owns the record; it and the mount code (snapshot_mount) write each step
// before the tool that can change the system runs, and bring it up to date afterwards from
// what the system shows, so that whatever step a shutdown or a failure interrupts, the record
// names what may be left. The clean-up works from the record alone.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/file_descriptor.h"

// Each step says one thing about the snapshot and this run's mounts of it.
enum class SnapshotStep {
    not_made,    // no tool of this run made it: none ran yet, the name was someone else's, or
                 // the provider's tool failed (a snapshot of that name is not this run's)
    creating,    // the provider's tool may be running or have run, its outcome unknown: a
                 // snapshot that the record's ownership names is taken for this run's
    created,     // the provider's tool made it; this run has begun no mount of it (mount_dir "")
    mounting,    // this run's mount may be running or have run, its result not settled (see
                 // mounts_before_mount for what counts as its mounts)
    mounted,     // this run's mount of it is the one mount_id names
    unmounting,  // the umount of the mount that mount_id names may be running or have run
    unmounted,   // a mount was begun at mount_dir, and no mount of it by this run is left (the
                 // mount failed, or the snapshot was unmounted again)
    destroying,  // the provider's destroy may be running or have run
    gone,        // this run made it and the system shows it gone: nothing is left to destroy
};

// The step's name as logs and test probes show it.
const char* snapshot_step_name(SnapshotStep step);

// A directory made for a mount, held open from its making until its removal: an inode held
// open cannot be freed and its number given to another, so the directory found under its name
// in its parent is the one made exactly while its device and inode number match the held one,
// on every file system, also one that keeps no birth time. Only that same directory is ever
// removed again, wherever its parent stands by then, never whatever stands at its path later.
struct MadeDirectory {
    std::string path;                 // where it was made (for messages)
    std::string name;                 // its name in its parent
    kv_files::FileDescriptor parent;  // its parent directory (O_PATH)
    kv_files::FileDescriptor held;    // the directory itself (O_PATH)
    // false: it could not be held open: the directory is never removed
    bool identified = false;
};

struct SnapshotRecord {
    // The snapshot and what proves it is this run's, written by the provider before its tool
    // runs: a snapshot counts as this run's only while the step is creating or later and the
    // system shows one that matches all of them.
    std::string source_device;  // the block device the snapshot is taken of
    // the device path that shows it (/dev/datto<N>, the LVM path); LVM names it before it looks
    // whether that name is free, so that it tells whether create was ever called
    std::string snapshot_device;
    dev_t snapshot_rdev = 0;  // its device number once it shows, 0 while unknown
    std::string handle;       // the provider's name for it: the dattobd minor, the LVM path
    // dattobd: its copy-on-write file as the kernel module shows it, from the root of the file
    // system that holds it ("/.korvessa_dattobd_<task id>"); "" for LVM
    std::string cow_file;
    // LVM: the tag that lvcreate gives the volume, unique to this run and this snapshot, so that
    // a volume of the same name made by another run of the task is never taken for this one's;
    // "" for dattobd, whose copy-on-write file name is unique to the run instead
    std::string tag;

    // This run's mounts of it.
    std::string mount_dir;  // canonical directory of the last mount begun, "" before any
    // that directory as the caller named it (it may lead through a link changed since)
    std::string mount_dir_given;
    // The id (/proc/self/mountinfo) of this run's mount once its mount settled (mounted,
    // unmounting), 0 otherwise: that mount is this run's wherever it stands later (a parent
    // renamed, the mount moved), and only it is ever unmounted. The kernel gives a freed id to
    // the next mount: an entry of this id that is not the snapshot's device is someone else's,
    // and means that this run's mount is gone.
    int mount_id = 0;
    // The directories this run made for its mounts, outermost first; each is removed again
    // (deepest first) once it is empty and nothing is mounted at or beneath it.
    std::vector<MadeDirectory> made_directories;
    // The ids of the snapshot's mounts that existed before this run's mount ran (normally
    // none). While the mount is not settled (mounting), this run's mounts are the others at
    // mount_dir, at the place a link standing at mount_dir leads to (the mount followed it),
    // and their propagated copies (the same peer group); any other mount is someone else's.
    std::vector<int> mounts_before_mount;

    SnapshotStep step = SnapshotStep::not_made;

    // Whether a mount of the snapshot by this run may exist (mounting, mounted, unmounting).
    bool may_be_mounted() const;
    // Whether this run may mount it now: it exists and no mount of this run's may be left.
    bool mountable() const {
        return step == SnapshotStep::created || step == SnapshotStep::unmounted;
    }
    // Whether a snapshot of this run's may exist (every step but not_made and gone).
    bool live() const { return step != SnapshotStep::not_made && step != SnapshotStep::gone; }
};
