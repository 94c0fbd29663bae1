#pragma once
// Mounting and unmounting a recorded block-device snapshot (SnapshotRecord) with mount and
// umount, each step recorded before the tool runs and the record brought up to date from the
// mount table afterwards, never from the tools' exit statuses alone. Mounts that are not the
// record's own snapshot are never unmounted. Main flow, or the clean-up once the main flow has
// stopped.

#include <string>

#include "framework/os_snapshot/snapshot_record.h"

namespace snapshot_mount {

// Makes directory (a canonical path inside temporary, the canonical temporary operation
// directory) with its missing parents, each directory made recorded in the record and held
// open until its removal, and mounts the record's snapshot there with options ("-o ...").
// shown is the directory as the caller named it (recorded as mount_dir_given). must_be_new:
// the directory itself must not exist yet (else the Error "<signature>: Create directory
// failed: <shown>"). Refuses (an Error) a directory that is a symbolic link right before the
// mount, and one where a mount stands already (an Error naming what stands there). A mount that
// this run's mount made elsewhere (at the place a link swapped in for the directory leads to, a
// propagated copy in a peer of a shared mount) is unmounted there again, and then the mount table
// is read once more: true only when it shows this run's mount of the snapshot at exactly directory,
// and the path leads to it on top there (record: mounted, mount_id its id). A mount of the snapshot
// that someone else made meanwhile elsewhere is never taken for this run's. False after an Error
// otherwise, which says where the snapshot is mounted when it is not on top there; a failed mount's
// Error carries the output in the command line (result_in_error_line) or on a line of its own. The
// record's step tells what is left: mounted, unmounted, or mounting while a mount of this run's
// elsewhere stays.
bool mount(const char* signature, SnapshotRecord& record, const std::string& temporary,
           const std::string& directory, const std::string& shown, const std::string& options,
           bool must_be_new, bool result_in_error_line);

// Unmounts this run's mount of the record's snapshot: the one its mount_id names, wherever the
// mount table shows it now (see KvModuleUniversal::umount_OS_snapshot for the rules), or while
// the mount is not settled (mounting) every mount that it made; then removes the directories
// made for it. True when the mount table shows none of them any more (record: unmounted), at
// once when no mount of this run's may exist. An unmount that fails leaves the record mounted
// (mounting while a mount of this run's stays).
bool unmount(const char* signature, SnapshotRecord& record);

// Removes the directories recorded as made, deepest first, each only while it is still the one
// made (the held directory under its name in its held parent, wherever that parent stands
// now), empty and nothing is mounted at or beneath it, never recursively and never anything but
// a directory; those left stay recorded and get a Warning, but for a directory above the mount
// directory kept for a mount beneath it while this is not the last_try (a later call, such as
// the end of the removal of all snapshots, tries it again). True when directory (the mount
// directory) was removed.
bool remove_made_directories(const char* signature, SnapshotRecord& record, bool last_try);

}  // namespace snapshot_mount
