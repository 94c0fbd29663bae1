#pragma once
// Snapshots of LVM logical volumes, made and destroyed with lvcreate and lvremove.

#include <string>

#include "framework/os_snapshot/snapshot.h"

class SnapshotLVM : public Snapshot {
  public:
    // Always true: lvcreate itself refuses what it cannot do.
    bool check(const std::string& device) override;

    // Runs lvcreate for the snapshot "/dev/mapper/<device_name>--kv--snap--<task_id>" of
    // "/dev/mapper/<device_name>", tagged with a tag unique to this call (--addtag
    // korvessa_run_<token>, see snapshot_tools::unique_token), and checks that the new device can
    // be read; a snapshot that cannot be read is removed again. Before lvcreate, lvs must show that
    // no volume of that name exists: one that does is someone else's (or a killed run's), and
    // create fails (an Error that says what to run by hand) without lvcreate; so is it when lvs
    // fails. The record names the volume before lvcreate runs (see Snapshot::create). device and
    // mount_point are not used.
    bool create(const std::string& device, const std::string& device_name,
                const std::string& mount_point, const std::string& task_id, uintmax_t size,
                std::string& snapshot_device) override;

    // Runs lvremove for the snapshot that the record claims (lvcreate ran for a name seen free
    // before, and did not fail) while lvs lists it; true without a command when there is no
    // such volume. False when create was never called, lvs fails or lvremove fails. device is
    // not used.
    bool remove(const std::string& device) override;

    // From lvs: present while it lists the volume that the record claims, with its tag.
    Presence presence() const override;

  private:
    // After a failed lvcreate that made the volume all the same, with this call's tag (presence
    // present): a Warning, and it is removed again (step not_made); when that fails, an Error,
    // and the record keeps claiming it (step creating) for the removal.
    void remove_claimed(const std::string& snapshot_path);
    // Whether lvs lists the volume of path (a /dev/mapper/ path) with tag among its tags
    // (tag "": whoever made it).
    Presence listed(const std::string& path, const std::string& tag) const;
};
