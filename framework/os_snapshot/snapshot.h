#pragma once
// A provider of block-device snapshots: the interface through which the framework freezes the
// block device beneath a resource before a file-level backup and destroys the frozen copy
// afterwards. One object stands for at most one snapshot; it lives as long as that snapshot.
// Single-threaded: the framework's main flow calls every operation.

#include <cstdint>
#include <string>

class Snapshot {
  public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    virtual ~Snapshot() = default;

    // Whether a snapshot of device (a block device path) can be made now. Called before
    // create; a provider may remember what it learns here for create.
    virtual bool check(const std::string& device) = 0;

    // Makes the snapshot of device. device_name is the device's name as lsblk reports it (for
    // an LVM volume its device-mapper name), mount_point the mount point of the file system on
    // it, task_id the backup task's id and size the snapshot's size in bytes. On success
    // snapshot_device names the block device that shows the snapshot; false after the
    // provider's messages, with snapshot_device unchanged.
    virtual bool create(const std::string& device, const std::string& device_name,
                        const std::string& mount_point, const std::string& task_id, uintmax_t size,
                        std::string& snapshot_device) = 0;

    // Destroys the snapshot that create made of device; false after the provider's messages.
    virtual bool remove(const std::string& device) = 0;
};
