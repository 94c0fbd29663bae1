#pragma once
// The records of the framework's block-device snapshots (KvModuleUniversal's OS-snapshot
// members, kv_module_os_snapshot.cpp): the facts lsblk reports of one block device, and one
// snapshot of the multiple mode.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/os_snapshot/snapshot.h"

// The facts of one block device as lsblk reports them; strings start empty, numbers at zero.
struct KvBlockDeviceInfo {
    std::string name;    // "name" of lsblk -bJ (for an LVM volume its device-mapper name)
    uintmax_t size = 0;  // "size" of lsblk -bJ, in bytes
    bool ro = false;     // "ro" of lsblk -bJ is true
    std::string type;    // "type" of lsblk -bJ (disk, part, lvm, loop, ...)
    std::vector<std::string> mountpoints;  // "mountpoints" of lsblk -bfJ, each as JSON text
    std::string fstype;                    // "fstype" of lsblk -bfJ
    std::string fsver;                     // "fsver" of lsblk -bfJ
    std::string label;                     // "label" of lsblk -bfJ
    std::string uuid;                      // "uuid" of lsblk -bfJ
    uintmax_t fsavail = 0;                 // "fsavail" of lsblk -bfJ
};

// One snapshot of the multiple mode: the provider that owns it, with the run's record of it
// (Snapshot::record), which the removal and the clean-up work from. Where create mounted it and
// the block device it was taken of are read from that record, never kept beside it. Movable,
// not copyable.
struct OsSnapshot {
    std::unique_ptr<Snapshot> snapshot;

    // Where this run mounted (or last began to mount) the snapshot, "" before any mount.
    const std::string& mount_dir() const { return snapshot->record().mount_dir; }
    // The block device the snapshot is taken of.
    const std::string& device() const { return snapshot->record().source_device; }
};
