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
// directory) with its missing parents, each directory made recorded in the record, and mounts
// the record's snapshot there with options ("-o ..."). must_be_new: the directory itself must
// not exist yet (else the Error "<signature>: Create directory failed: <shown>"). Refuses (an
// Error) a directory that is a symbolic link right before the mount. True when the mount table
// then shows the snapshot on top at exactly directory (record: mounted, mount_dir directory);
// a mount of the snapshot that landed elsewhere is unmounted there again and fails it. False
// after an Error otherwise; a failed mount's Error carries the output in the command line
// (result_in_error_line) or on a line of its own.
bool mount(const char* signature, SnapshotRecord& record, const std::string& temporary,
           const std::string& directory, const std::string& shown, const std::string& options,
           bool must_be_new, bool result_in_error_line);

// Unmounts the record's snapshot from record.mount_dir (see KvModuleUniversal::
// umount_OS_snapshot for the rules) and removes the directories made for it; true when the
// mount table shows no mount of the snapshot there any more (record: created). An unmount that
// fails leaves the record mounted.
bool unmount(const char* signature, SnapshotRecord& record);

// Removes the directories recorded as made, deepest first, each only when empty and nothing is
// mounted at or beneath it, never recursively and never anything but a directory; those left
// get a Warning and stay recorded. True when directory (the mount directory) was removed.
bool remove_made_directories(const char* signature, SnapshotRecord& record);

}  // namespace snapshot_mount
