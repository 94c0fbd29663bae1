#pragma once
// Snapshots of LVM logical volumes, made and destroyed with lvcreate and lvremove.

#include <string>

#include "framework/os_snapshot/snapshot.h"

class SnapshotLVM : public Snapshot {
  public:
    // Always true: lvcreate itself refuses what it cannot do.
    bool check(const std::string& device) override;

    // Runs lvcreate for the snapshot "/dev/mapper/<device_name>--kv--snap--<task_id>" of
    // "/dev/mapper/<device_name>" and checks that the new device can be read; a snapshot that
    // cannot be read is removed again. device and mount_point are not used.
    bool create(const std::string& device, const std::string& device_name,
                const std::string& mount_point, const std::string& task_id, uintmax_t size,
                std::string& snapshot_device) override;

    // Runs lvremove for the snapshot that the last create named (even one that failed);
    // false when create was never called or lvremove fails. device is not used.
    bool remove(const std::string& device) override;

  private:
    std::string snapshot_path_;
};
