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
    // cannot be read is removed again. Before lvcreate, lvs must show that no volume of that
    // name exists: one that does is someone else's, and create fails (an Error) without
    // lvcreate; so is it when lvs fails. device and mount_point are not used.
    bool create(const std::string& device, const std::string& device_name,
                const std::string& mount_point, const std::string& task_id, uintmax_t size,
                std::string& snapshot_device) override;

    // Runs lvremove for the snapshot that the last create named (even one that failed) when
    // that name was seen free before lvcreate; true without a command when it was not. False
    // when create was never called or lvremove fails. device is not used.
    bool remove(const std::string& device) override;

    // From lvs: present while it lists the volume that this object's lvcreate made (or was
    // about to make).
    Presence presence() const override;

    // The snapshot's device path once its name was seen free before lvcreate, "" before.
    std::string handle() const override;

  private:
    // Whether lvs lists the volume of snapshot_path_.
    Presence listed() const;

    std::string snapshot_path_;
    // snapshot_path_ was seen free before lvcreate ran for it.
    bool owned_ = false;
};
