#pragma once
// What a run knows of one block-device snapshot it makes: written before each tool call that can
// create something (the provider's create, the mount) and brought up to date afterwards from
// what the system shows, so that whatever step a shutdown or a failure interrupts, the record
// names what may be left. The clean-up works from these records alone.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/file_identity.h"

enum class SnapshotStep {
    creating,    // the provider's create may be running or have run: the snapshot may exist
    created,     // the snapshot exists and is not mounted by this run
    mounting,    // the mount may be running or have run
    mounted,     // the snapshot is mounted at mount_dir
    unmounting,  // the umount may be running or have run
    destroying,  // the provider's destroy may be running or have run
    gone,        // the system shows the snapshot gone: nothing of it is left to remove
};

// The step's name as logs and test probes show it.
const char* snapshot_step_name(SnapshotStep step);

// A directory made for a mount, with the identity it had when it was made: only that same
// directory is ever removed again, never whatever stands at its path later.
struct MadeDirectory {
    std::string path;
    kv_files::FileIdentity identity;
    bool identified = false;  // false: its identity could not be read, so it is never removed
};

struct SnapshotRecord {
    std::string source_device;    // the block device the snapshot is taken of
    std::string handle;           // the provider's own name for it (dattobd minor, LVM volume)
    std::string snapshot_device;  // the block device that shows the snapshot, once created
    dev_t snapshot_rdev = 0;      // its device number, 0 while unknown
    std::string mount_dir;        // canonical mount directory, once a mount was begun
    // The directories this run made for the mount, outermost first; each is removed again
    // (deepest first) once it is empty and nothing is mounted at or beneath it.
    std::vector<MadeDirectory> made_directories;
    // The ids of the snapshot's mounts that existed before this run's mount ran (normally
    // none): any other mount of the snapshot is this run's, wherever a swapped-in link took it.
    std::vector<int> mounts_before_mount;
    SnapshotStep step = SnapshotStep::creating;

    // Whether a mount of the snapshot at mount_dir may exist.
    bool may_be_mounted() const;
    // Whether the snapshot may still exist (every step but gone).
    bool live() const { return step != SnapshotStep::gone; }
};
