#pragma once
// Picks the snapshot provider for a block device.

#include <memory>
#include <string>

#include "framework/os_snapshot/snapshot.h"

class SnapshotFactory {
  public:
    // The provider for a device of lsblk type device_type (disk, part, lvm, ...) and the
    // configured snapshot kind snapshot_type ("lvm" or "dattobd"); an empty pointer, after a
    // Warning or an Error, when no snapshot can be made of such a device. The caller owns it.
    static std::unique_ptr<Snapshot> createSnapshot(const std::string& device_type,
                                                    const std::string& snapshot_type);
};
