#include "framework/os_snapshot/snapshot_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/os_snapshot/mount_table.h"

namespace snapshot_mount {
namespace {

// The mode of the directories made for a mount (less the umask).
constexpr mode_t kDirectoryMode = 0777;

bool is_snapshot(const MountEntry& entry, const SnapshotRecord& record) {
    if (record.snapshot_rdev != 0) return entry.device == record.snapshot_rdev;
    return entry.source == record.snapshot_device;
}

// The mount table; nullopt after an Error under signature.
std::optional<std::vector<MountEntry>> table_or_error(const char* signature) {
    auto table = read_mount_table();
    if (!table) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": can't read /proc/self/mountinfo" << std::endl;
    }
    return table;
}

// The ids of the mounts of the record's snapshot anywhere.
std::set<int> snapshot_mounts(const std::vector<MountEntry>& table, const SnapshotRecord& record) {
    std::set<int> ids;
    for (const auto& entry : table) {
        if (is_snapshot(entry, record)) ids.insert(entry.id);
    }
    return ids;
}

// An O_PATH descriptor of the directory at path (at, relative to the descriptor dir), links not
// followed; -1 with errno set.
int hold_directory(int dir, const std::string& path) {
    return ::openat(dir, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the directory name in parent (held open), at path; false with errno set when it can't
// be made. The directory made is recorded, held open when that succeeds.
bool make_directory(SnapshotRecord& record, const kv_files::FileDescriptor& parent,
                    const std::string& path, const std::string& name) {
    if (::mkdirat(parent.get(), name.c_str(), kDirectoryMode) != 0) return false;
    MadeDirectory made;
    made.path = path;
    made.name = name;
    made.held.reset(hold_directory(parent.get(), name));
    made.parent.reset(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
    made.identified = made.held.valid() && made.parent.valid();
    record.made_directories.push_back(std::move(made));
    return true;
}

// Whether made still stands under its name in its parent: true when it does; false with gone
// set when nothing does; false with a Warning under signature when something else does.
bool still_made(const char* signature, const MadeDirectory& made, bool& gone) {
    gone = false;
    if (!made.identified) {
        KvLogStream(KvLogLvl::Warning)
            << signature << ": " << made.path
            << " is kept: it could not be held open when it was made, so it cannot be told from "
               "one put in its place"
            << std::endl;
        return false;
    }
    struct stat now {};
    struct stat held {};
    if (::fstatat(made.parent.get(), made.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        gone = errno == ENOENT;
        if (!gone) {
            KvLogStream(KvLogLvl::Warning) << signature << ": " << made.path
                                           << " is kept: " << std::strerror(errno) << std::endl;
        }
        return false;
    }
    if (::fstat(made.held.get(), &held) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
        return true;
    }
    KvLogStream(KvLogLvl::Warning)
        << signature << ": " << made.path << " is kept: it is not the directory this run made there"
        << std::endl;
    return false;
}

// Makes directory and its missing parents below temporary, recording each one made.
bool make_directories(const char* signature, SnapshotRecord& record, const std::string& temporary,
                      const std::string& directory, const std::string& shown, bool must_be_new) {
    kv_files::FileDescriptor parent(hold_directory(AT_FDCWD, temporary));
    if (!parent.valid()) {
        KvLogStream(KvLogLvl::Error) << signature << ": can't open directory " << temporary << ": "
                                     << std::strerror(errno) << std::endl;
        return false;
    }
    std::size_t start = temporary.size() + 1;
    while (start <= directory.size()) {
        std::size_t end = directory.find('/', start);
        if (end == std::string::npos) end = directory.size();
        const std::string path = directory.substr(0, end);
        const std::string name = directory.substr(start, end - start);
        const bool leaf = end == directory.size();
        if (!make_directory(record, parent, path, name) &&
            (errno != EEXIST || (leaf && must_be_new))) {
            if (errno == EEXIST) {
                KvLogStream(KvLogLvl::Error)
                    << signature << ": Create directory failed: " << shown << std::endl;
            } else {
                KvLogStream(KvLogLvl::Error) << signature << ": can't create directory " << path
                                             << ": " << std::strerror(errno) << std::endl;
            }
            return false;
        }
        if (!leaf) {
            kv_files::FileDescriptor next(hold_directory(parent.get(), name));
            if (!next.valid()) {
                KvLogStream(KvLogLvl::Error) << signature << ": can't open directory " << path
                                             << ": " << std::strerror(errno) << std::endl;
                return false;
            }
            parent.swap(next);
        }
        start = end + 1;
    }
    return true;
}

// Whether directory is a directory of its own, not a symbolic link (lstat).
bool plain_directory(const char* signature, const std::string& directory) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) {
        KvLogStream(KvLogLvl::Error) << signature << ": mount directory " << directory << ": "
                                     << std::strerror(errno) << "; not mounted" << std::endl;
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": mount directory " << directory
            << " is not a directory (a symbolic link?); not mounted" << std::endl;
        return false;
    }
    return true;
}

// Where a link standing at directory leads (the mount tool follows it), or "".
std::string link_destination(const std::string& directory) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) return "";
    std::string destination(resolved);
    std::free(resolved);
    return destination;
}

// The mounts of the snapshot that this run's mount, not settled yet, made: those that were not
// there before it ran, at the mount directory or where a link standing there leads, and their
// propagated copies (the same peer group); never any other mount of the snapshot.
std::vector<MountEntry> unsettled_mounts(const std::vector<MountEntry>& table,
                                         const SnapshotRecord& record) {
    const std::string destination = link_destination(record.mount_dir);
    std::vector<MountEntry> fresh;
    std::set<int> groups;
    for (const auto& entry : table) {
        if (!is_snapshot(entry, record) ||
            std::find(record.mounts_before_mount.begin(), record.mounts_before_mount.end(),
                      entry.id) != record.mounts_before_mount.end()) {
            continue;
        }
        fresh.push_back(entry);
        if ((entry.target == record.mount_dir || entry.target == destination) &&
            entry.peer_group != 0) {
            groups.insert(entry.peer_group);
        }
    }
    std::vector<MountEntry> found;
    for (const auto& entry : fresh) {
        if (entry.target == record.mount_dir ||
            (!destination.empty() && entry.target == destination) ||
            (entry.peer_group != 0 && groups.count(entry.peer_group) != 0)) {
            found.push_back(entry);
        }
    }
    return found;
}

// Where the snapshot is mounted, by anyone: "nowhere" or "at <target>, <target>...".
std::string whereabouts(const std::vector<MountEntry>& table, const SnapshotRecord& record) {
    std::string targets;
    for (const auto& entry : table) {
        if (!is_snapshot(entry, record)) continue;
        targets += (targets.empty() ? "at " : ", ") + entry.target;
    }
    return targets.empty() ? "nowhere" : targets;
}

std::string unmount_command(const std::string& directory, bool lazy) {
    return std::string("umount ") + (lazy ? "-l " : "") + "-- " +
           kv_utils_common::shell_quote(directory);
}

// One umount of the mount on top at target: plain, then lazy when the plain one reports the
// target busy and nothing is mounted beneath.
bool run_umount(const char* signature, const std::string& target,
                const std::vector<MountEntry>& table) {
    std::string cmd = unmount_command(target, false);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) == 0) return true;
    const std::string beneath = mount_beneath(table, target);
    if (out.find("busy") != std::string::npos && beneath.empty()) {
        KvLogStream(KvLogLvl::Warning) << signature << ": " << target
                                       << " is busy; the snapshot is detached lazily" << std::endl;
        cmd = unmount_command(target, true);
        if (kv_utils_common::execute_command(cmd, out) == 0) return true;
    }
    KvLogStream(KvLogLvl::Error) << signature << ": command: " << cmd << "; result: " << out
                                 << std::endl;
    if (!beneath.empty()) {
        KvLogStream(KvLogLvl::Error) << signature << ": " << beneath << " is mounted beneath "
                                     << target << "; the snapshot is not detached" << std::endl;
    }
    return false;
}

// The id of the mount on top at the path target, the one whose root the path leads to now
// (statx, links not followed); 0 when the path leads to no mount's root.
int mount_at_path(const std::string& target) {
    struct statx status {};
    if (::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0 ||
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
        return 0;
    }
    return static_cast<int>(status.stx_mnt_id);
}

// Whether no mount stands at directory (the path leads to no mount's root); false after an
// Error naming what stands there.
bool nothing_mounted_at(const char* signature, const std::string& directory,
                        const std::vector<MountEntry>& table) {
    const int standing = mount_at_path(directory);
    if (standing == 0) return true;
    const MountEntry* entry = mount_with_id(table, standing);
    KvLogStream(KvLogLvl::Error) << signature << ": " << directory << ": "
                                 << (entry != nullptr ? entry->source : "a file system")
                                 << " is mounted there already; not mounted" << std::endl;
    return false;
}

// Unmounts the mount of the snapshot whose id is id, wherever the table shows it now, and only
// while its path leads to it. True when the table no longer shows it (unmounted tells whether an
// umount ran); false after an Error otherwise.
bool unmount_id(const char* signature, const SnapshotRecord& record, int id, bool& unmounted) {
    unmounted = false;
    const auto table = table_or_error(signature);
    if (!table) return false;
    const MountEntry* own = mount_with_id(*table, id);
    // The kernel gives a freed id to the next mount: an entry of that id that is not the
    // snapshot is someone else's mount, and the snapshot's own is gone.
    if (own == nullptr || !is_snapshot(*own, record)) return true;
    const std::string target = own->target;
    // The table's order is not the stacking order (a mount moved onto another): the path tells
    // which mount is on top.
    const int top = mount_at_path(target);
    const MountEntry* shown = top == 0 ? nullptr : mount_with_id(*table, top);
    if (top != id && shown != nullptr) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": " << target << " shows " << shown->source << ", not the snapshot "
            << record.snapshot_device << "; not unmounted" << std::endl;
        return false;
    }
    if (top != id) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": the snapshot " << record.snapshot_device << " is mounted at "
            << target
            << ", but that path does not lead to it (a file system laid over a directory above "
               "it hides it); not unmounted"
            << std::endl;
        return false;
    }
    const bool ran = run_umount(signature, target, *table);
    const auto after = table_or_error(signature);
    if (!after || !ran) return false;
    if (has_mount(*after, id)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": the snapshot " << record.snapshot_device << " is still mounted at "
            << target
            << " after umount: another mount laid over it meanwhile was unmounted instead; the "
               "snapshot stays recorded"
            << std::endl;
        return false;
    }
    unmounted = true;
    return true;
}

// The mounts that this run's unsettled mount made and that are not at the mount directory (a
// link swapped in for the directory, a peer of a shared mount) unmounted there again; at the
// mount directory too with everywhere. False while one stays.
bool unmount_unsettled(const char* signature, const SnapshotRecord& record, bool everywhere) {
    const auto table = table_or_error(signature);
    if (!table) return false;
    bool all = true;
    for (const auto& entry : unsettled_mounts(*table, record)) {
        const bool stray = entry.target != record.mount_dir;
        if (!stray && !everywhere) continue;
        if (stray) {
            KvLogStream(KvLogLvl::Error)
                << signature << ": the snapshot " << record.snapshot_device << " was mounted at "
                << entry.target << ", not at " << record.mount_dir
                << "; it is unmounted there again" << std::endl;
        }
        bool unmounted = false;
        if (!unmount_id(signature, record, entry.id, unmounted)) {
            all = false;
        } else if (unmounted) {
            KvLogStream(KvLogLvl::Info)
                << "Unmount successful: " << entry.target
                << ", block device: " << record.snapshot_device << std::endl;
        }
    }
    return all;
}

}  // namespace

bool mount(const char* signature, SnapshotRecord& record, const std::string& temporary,
           const std::string& directory, const std::string& shown, const std::string& options,
           bool must_be_new, bool result_in_error_line) {
    if (!make_directories(signature, record, temporary, directory, shown, must_be_new)) {
        remove_made_directories(signature, record, false);
        return false;
    }
    const auto before_table = table_or_error(signature);
    if (!before_table) return false;
    const std::set<int> before = snapshot_mounts(*before_table, record);
    record.mounts_before_mount.assign(before.begin(), before.end());
    record.mount_dir = directory;
    record.mount_dir_given = shown;
    record.mount_id = 0;
    record.step = SnapshotStep::mounting;
    if (!plain_directory(signature, directory) ||
        !nothing_mounted_at(signature, directory, *before_table)) {
        record.step = SnapshotStep::unmounted;
        return false;
    }
    const std::string cmd = "mount " + options + " " +
                            kv_utils_common::shell_quote(record.snapshot_device) + " " +
                            kv_utils_common::shell_quote(directory);
    std::string out;
    const int status = kv_utils_common::execute_command(cmd, out);
    // Unmounting a stray may take the mount at the directory too (a peer of a shared mount):
    // the outcome is read from the table once the strays are dealt with.
    if (!unmount_unsettled(signature, record, false)) return false;  // stays mounting
    const auto table = table_or_error(signature);
    if (!table) return false;  // stays mounting: the removal looks again
    const std::vector<MountEntry> own = unsettled_mounts(*table, record);
    for (const auto& entry : own) {
        if (entry.target == directory) record.mount_id = entry.id;
    }
    const bool on_top = record.mount_id != 0 && mount_at_path(directory) == record.mount_id;
    record.step = record.mount_id != 0 ? SnapshotStep::mounted : SnapshotStep::unmounted;
    if (status != 0) {
        if (result_in_error_line) {
            KvLogStream(KvLogLvl::Error)
                << signature << ": command: " << cmd << "; result: " << out << std::endl;
        } else {
            KvLogStream(KvLogLvl::Error) << signature << ": command: " << cmd << std::endl;
            KvLogStream(KvLogLvl::Error) << out << std::endl;
        }
        return false;
    }
    if (!on_top) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": " << directory << " does not show the snapshot "
            << record.snapshot_device << " after mount; the snapshot is mounted "
            << whereabouts(*table, record) << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Mount: " << directory
                                << ", block device: " << record.snapshot_device << std::endl;
    return true;
}

bool unmount(const char* signature, SnapshotRecord& record) {
    if (!record.may_be_mounted()) {
        remove_made_directories(signature, record, false);
        return true;
    }
    bool unmounted = false;
    std::string where = record.mount_dir;
    if (record.step == SnapshotStep::mounting) {
        // Not settled: whatever this run's mount made goes, wherever it went.
        if (!unmount_unsettled(signature, record, true)) return false;
    } else {
        record.step = SnapshotStep::unmounting;
        const auto table = read_mount_table();
        const MountEntry* own = table ? mount_with_id(*table, record.mount_id) : nullptr;
        if (own != nullptr) where = own->target;
        if (!unmount_id(signature, record, record.mount_id, unmounted)) {
            record.step = SnapshotStep::mounted;
            return false;
        }
    }
    record.step = SnapshotStep::unmounted;
    record.mount_id = 0;
    const bool removed = remove_made_directories(signature, record, false);
    if (unmounted) {
        KvLogStream(KvLogLvl::Info)
            << "Unmount successful: " << where << ", block device: " << record.snapshot_device
            << (removed ? "; remove obsoleted: " + record.mount_dir : std::string()) << std::endl;
    }
    return true;
}

bool remove_made_directories(const char* signature, SnapshotRecord& record, bool last_try) {
    bool mount_dir_removed = false;
    while (!record.made_directories.empty()) {
        const MadeDirectory& made = record.made_directories.back();
        const std::string& directory = made.path;
        bool gone = false;
        if (!still_made(signature, made, gone)) {
            // Gone, or replaced by something that is not this run's: nothing of it is left to
            // remove. A parent this run made is tried next; rmdir leaves it while not empty.
            record.made_directories.pop_back();
            continue;
        }
        const auto table = read_mount_table();
        std::string busy;
        if (!table) {
            busy = "(the mount table can't be read)";
        } else if (!mounts_at(*table, directory).empty()) {
            busy = directory;
        } else {
            busy = mount_beneath(*table, directory);
        }
        if (!busy.empty()) {
            // A directory made above the mount directory that holds another mount (of this
            // run's, often) is tried again by the last try: only there is it kept for good.
            if (last_try || !table || directory == record.mount_dir || busy == directory) {
                KvLogStream(KvLogLvl::Warning)
                    << signature << ": " << directory << " is kept: " << busy << " is mounted there"
                    << std::endl;
            }
            return mount_dir_removed;
        }
        if (::unlinkat(made.parent.get(), made.name.c_str(), AT_REMOVEDIR) != 0 &&
            errno != ENOENT) {
            KvLogStream(KvLogLvl::Warning) << signature << ": can't remove " << directory << ": "
                                           << std::strerror(errno) << std::endl;
            return mount_dir_removed;
        }
        mount_dir_removed = mount_dir_removed || directory == record.mount_dir;
        record.made_directories.pop_back();
    }
    return mount_dir_removed;
}

}  // namespace snapshot_mount
