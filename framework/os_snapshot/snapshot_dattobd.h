#pragma once
// Snapshots made by the dattobd kernel module through its control program dbdctl. The module
// reports its active snapshots in a JSON status file (dattobd_status_file.h): an object whose
// member "devices" lists one object per snapshot with its "block_device" and its "minor"; a
// snapshot of minor N shows as the block device "/dev/datto" + N.

#include <boost/json/object.hpp>
#include <string>

#include "framework/os_snapshot/snapshot.h"

class SnapshotDattobd : public Snapshot {
  public:
    // True when the kernel module is loaded, no snapshot of device is active and a free minor
    // was found; that minor is kept for create. A snapshot of device that is active already
    // gets two Warnings and an Error that gives the steps removing it by hand, in their order.
    bool check(const std::string& device) override;

    // Runs dbdctl setup-snapshot with the minor that check chose (check must have run) and the
    // copy-on-write file "<mount_point>/.korvessa_dattobd_<task_id>.<token>" on the file system
    // being snapshotted, the token unique to this call (snapshot_tools::unique_token), so that
    // only the snapshot set up by this call ever counts as this run's, with a cache of size in
    // whole MiB; snapshot_device becomes
    // "/dev/datto<minor>". The record names that device, the minor and the copy-on-write file
    // before dbdctl runs (see Snapshot::create). device_name is not used. Refuses a cache beyond
    // 2^31 - 1 MiB, and refuses (an Error, no dbdctl call) a device or copy-on-write path that
    // the status file could not show as JSON: one that holds a double quote, a backslash or a
    // control character.
    bool create(const std::string& device, const std::string& device_name,
                const std::string& mount_point, const std::string& task_id, uintmax_t size,
                std::string& snapshot_device) override;

    // Destroys the snapshot that the record claims: dbdctl destroy of its minor, and only while
    // the status file lists that minor for the device it was set up for with this run's
    // copy-on-write file. True without a command when there is no such snapshot (also when
    // create never ran dbdctl, or dbdctl failed without making it); another snapshot is never
    // touched. False when
    // the status file cannot be read or understood (after its Error) or dbdctl fails. device is
    // not used.
    bool remove(const std::string& device) override;

    // From the status file: present while it lists the snapshot that the record claims, with
    // its minor, its device and its copy-on-write file.
    Presence presence() const override;

    // Whether the dattobd kernel module is loaded.
    bool is_dattobd_ready() const;

    // True when the status file could be read and understood; then exists tells whether a
    // snapshot of device is active and, if so, minor holds its minor.
    bool is_dattobd_snapshot_exists(const std::string& device, bool& exists,
                                    std::string& minor) const;

    // True with the minor for a new snapshot in minor: one above the highest minor in use, or
    // "0" when none is in use.
    bool get_dattobd_free_minor(std::string& minor);

  private:
    // Whether an entry of the status file is the snapshot that the record names.
    bool is_recorded_entry(const boost::json::object& entry) const;
    // After a failed dbdctl that made the snapshot all the same, with this call's copy-on-write
    // file (presence present): a Warning, and it is destroyed again (step not_made); when that
    // fails, an Error, and the record keeps claiming it (step creating) for the removal.
    void destroy_claimed(const std::string& device);
    // After a failed dbdctl: an Error when a snapshot of the device that is another run's shows,
    // saying that it is left alone.
    void report_unclaimed(const std::string& device) const;

    std::string minor_;  // chosen by check for create
};
