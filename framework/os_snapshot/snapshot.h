#pragma once
// A provider of block-device snapshots: the interface through which the framework freezes the
// block device beneath a resource before a file-level backup and destroys the frozen copy
// afterwards. One object stands for at most one snapshot and holds its record (SnapshotRecord),
// into which it writes what proves that the snapshot is this run's before its tool runs, and
// the step its tool reached; it lives as long as that snapshot. Single-threaded: the
// framework's main flow calls every operation, or its clean-up once the main flow has stopped.

#include <cstdint>
#include <string>

#include "framework/os_snapshot/snapshot_record.h"

class Snapshot {
  public:
    // What the system shows of the snapshot that the record claims.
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
    // it, task_id the backup task's id and size the snapshot's size in bytes. Before its tool
    // runs the record names the snapshot (devices, handle, ownership) with the step creating;
    // afterwards the step is created when the tool reported success, and not_made when it never
    // ran or failed. A snapshot that shows after a failed tool with this call's proof (the
    // ownership recorded) is this run's and is destroyed again at once (the step stays creating
    // while that fails, so that the removal destroys it); one without it is never taken for this
    // run's (another run may have made it meanwhile), and an Error names it. On success
    // snapshot_device names the block device that shows the snapshot; false after the provider's
    // messages, with snapshot_device unchanged.
    virtual bool create(const std::string& device, const std::string& device_name,
                        const std::string& mount_point, const std::string& task_id, uintmax_t size,
                        std::string& snapshot_device) = 0;

    // Destroys the snapshot that the record claims, when the system shows it; false after the
    // provider's messages. Another snapshot, also one of the same device or name, is never
    // touched. device is not used. Does not change the record's step.
    virtual bool remove(const std::string& device) = 0;

    // Whether the snapshot that the record claims exists now, as the system shows it: absent
    // without a claim (step not_made, or no handle), unknown (after an Error) when the system
    // cannot be asked. Runs a tool or reads the provider's status.
    virtual Presence presence() const = 0;

    // The record of this object's snapshot; it lives as long as the object.
    SnapshotRecord& record() { return record_; }
    const SnapshotRecord& record() const { return record_; }

  protected:
    // Whether the record claims a snapshot: its tool ran for a name of its own.
    bool claims() const {
        return record_.step != SnapshotStep::not_made && !record_.handle.empty();
    }

    SnapshotRecord record_;
};
