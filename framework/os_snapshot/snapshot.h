#pragma once
// A provider of block-device snapshots: the interface through which the framework freezes the
// block device beneath a resource before a file-level backup and destroys the frozen copy
// afterwards. One object stands for at most one snapshot; it lives as long as that snapshot.
// Single-threaded: the framework's main flow calls every operation.

#include <cstdint>
#include <string>

class Snapshot {
  public:
    // What the system shows of the snapshot this object makes.
    enum class Presence { absent, present, unknown };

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
    // A provider destroys only a snapshot it set up itself, never another one of the device.
    virtual bool remove(const std::string& device) = 0;

    // Whether the snapshot that this object's create set up, or was about to set up, exists
    // now, as the system shows it: absent when create never got as far as the tool call (and
    // when the name it would have used belongs to someone else), unknown (after an Error) when
    // the system cannot be asked. Runs a tool or reads the provider's status.
    virtual Presence presence() const = 0;

    // The provider's own name of the snapshot (the dattobd minor, the LVM volume), "" before
    // create chose one.
    virtual std::string handle() const = 0;
};
