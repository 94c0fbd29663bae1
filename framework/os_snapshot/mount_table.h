#pragma once
// The mount table of this process's mount namespace as the kernel shows it in
// /proc/self/mountinfo: every mount with its own id, so that one mount can be told from
// another mounted later at the same place, also one of the same device.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct MountEntry {
    int id = 0;          // the mount's id, unique while it is mounted
    dev_t device = 0;    // the device number of the mounted file system
    std::string target;  // the mount point, unescaped
    std::string source;  // the mount source, unescaped
    int peer_group = 0;  // the peer group of a shared mount ("shared:N"), 0 when not shared
};

// A field of /proc/mounts or /proc/self/mountinfo with its octal escapes (blank, tab, line
// feed, backslash) turned back into characters.
std::string unescaped_mount_field(const std::string& field);

// Every mount, in the kernel's order (a mount comes after the one it lies on); nullopt when
// the table cannot be read.
std::optional<std::vector<MountEntry>> read_mount_table();

// The mounts whose mount point is exactly directory, in the table's order, which is not the
// order in which they stack (a mount moved onto another is listed before it): the path tells
// which one is on top (statx).
std::vector<MountEntry> mounts_at(const std::vector<MountEntry>& table,
                                  const std::string& directory);

// The first mount point strictly beneath directory (directory + "/" ...), or "".
std::string mount_beneath(const std::vector<MountEntry>& table, const std::string& directory);

// Whether a mount with this id is in the table.
bool has_mount(const std::vector<MountEntry>& table, int id);

// The mount with this id, or nullptr.
const MountEntry* mount_with_id(const std::vector<MountEntry>& table, int id);
