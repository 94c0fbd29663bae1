#include "framework/os_snapshot/snapshot_mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// How often one removal unmounts the snapshot at one directory: a bind mount of it laid over
// the directory takes a round of its own.
constexpr int kUnmountRounds = 4;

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

// The directory just made at path, with its identity.
MadeDirectory made_directory(const std::string& path) {
    MadeDirectory made;
    made.path = path;
    made.identified = kv_files::identity_of(path, made.identity) &&
                      made.identity.type == static_cast<std::uint32_t>(S_IFDIR) &&
                      made.identity.birth_time_kept;
    return made;
}

// Whether made still stands at its path: true when it does; false with gone set when nothing
// does; false with a Warning under signature when something else does.
bool still_made(const char* signature, const MadeDirectory& made, bool& gone) {
    gone = false;
    kv_files::FileIdentity now;
    if (!kv_files::identity_of(made.path, now)) {
        gone = errno == ENOENT;
        if (!gone) {
            KvLogStream(KvLogLvl::Warning) << signature << ": " << made.path
                                           << " is kept: " << std::strerror(errno) << std::endl;
        }
        return false;
    }
    if (made.identified && now == made.identity) return true;
    if (made.identity.type == static_cast<std::uint32_t>(S_IFDIR) &&
        !made.identity.birth_time_kept) {
        KvLogStream(KvLogLvl::Warning)
            << signature << ": " << made.path
            << " is kept: its file system keeps no birth time, so the directory this run made "
               "there cannot be told from one put in its place"
            << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Warning)
        << signature << ": " << made.path << " is kept: it is not the directory this run made there"
        << std::endl;
    return false;
}

// Makes directory and its missing parents below temporary, recording each one made.
bool make_directories(const char* signature, SnapshotRecord& record, const std::string& temporary,
                      const std::string& directory, const std::string& shown, bool must_be_new) {
    std::string path = temporary == "/" ? "" : temporary;
    std::size_t start = temporary.size() + 1;
    while (start <= directory.size()) {
        std::size_t end = directory.find('/', start);
        if (end == std::string::npos) end = directory.size();
        path = directory.substr(0, end);
        const bool leaf = end == directory.size();
        if (::mkdir(path.c_str(), kDirectoryMode) == 0) {
            record.made_directories.push_back(made_directory(path));
        } else if (errno != EEXIST || (leaf && must_be_new)) {
            if (errno == EEXIST) {
                KvLogStream(KvLogLvl::Error)
                    << signature << ": Create directory failed: " << shown << std::endl;
            } else {
                KvLogStream(KvLogLvl::Error) << signature << ": can't create directory " << path
                                             << ": " << std::strerror(errno) << std::endl;
            }
            return false;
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

// Whether entry is a mount of the snapshot made by this run: any but those that existed before
// this run's mount ran (mounts_before_mount).
bool is_this_runs(const MountEntry& entry, const SnapshotRecord& record) {
    return is_snapshot(entry, record) &&
           std::find(record.mounts_before_mount.begin(), record.mounts_before_mount.end(),
                     entry.id) == record.mounts_before_mount.end();
}

// This run's mounts of the snapshot that are not at the record's mount directory.
std::vector<MountEntry> strays(const std::vector<MountEntry>& table, const SnapshotRecord& record) {
    std::vector<MountEntry> found;
    for (const auto& entry : table) {
        if (is_this_runs(entry, record) && entry.target != record.mount_dir) {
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

// One umount of the snapshot mounted on top at target: plain, then lazy when the plain one
// reports the target busy and nothing is mounted beneath.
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

enum class Round { done, again, failed };

// One round of the unmount at target: done when no mount of the snapshot by this run is there
// (a mount of it that existed before this run's mount is someone else's and stays).
Round unmount_round(const char* signature, const SnapshotRecord& record, const std::string& target,
                    bool& unmounted) {
    const auto table = table_or_error(signature);
    if (!table) return Round::failed;
    const std::vector<MountEntry> here = mounts_at(*table, target);
    bool ours = false;
    for (const auto& entry : here) ours = ours || is_this_runs(entry, record);
    if (!ours) return Round::done;
    const MountEntry& top = here.back();
    if (!is_this_runs(top, record)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": " << target << " shows " << top.source << ", not the snapshot "
            << record.snapshot_device << "; not unmounted" << std::endl;
        return Round::failed;
    }
    const bool ran = run_umount(signature, target, *table);
    const auto after = table_or_error(signature);
    if (!after || !ran) return Round::failed;
    if (has_mount(*after, top.id)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": the snapshot " << record.snapshot_device << " is still mounted at "
            << target
            << " after umount: another mount laid over it meanwhile (someone else's, or a bind "
               "mount of the snapshot) was unmounted instead; the snapshot stays recorded"
            << std::endl;
        return Round::failed;
    }
    unmounted = true;
    return Round::again;
}

// Unmounts this run's mounts of the snapshot at target, round by round; true when none is left
// there (unmounted tells whether an umount ran). Changes nothing in the record.
bool unmount_at(const char* signature, const SnapshotRecord& record, const std::string& target,
                bool& unmounted) {
    unmounted = false;
    for (int round = 0; round < kUnmountRounds; ++round) {
        const Round result = unmount_round(signature, record, target, unmounted);
        if (result == Round::failed) return false;
        if (result == Round::done) return true;
    }
    KvLogStream(KvLogLvl::Error) << signature << ": the snapshot " << record.snapshot_device
                                 << " is still mounted at " << target << " after " << kUnmountRounds
                                 << " unmounts" << std::endl;
    return false;
}

// This run's mounts of the snapshot elsewhere than at the mount directory (a link swapped in
// for the directory, a peer of a shared mount) unmounted there again. False while one stays.
bool unmount_strays(const char* signature, const SnapshotRecord& record) {
    const auto table = table_or_error(signature);
    if (!table) return false;
    bool all = true;
    for (const auto& stray : strays(*table, record)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": the snapshot " << record.snapshot_device << " was mounted at "
            << stray.target << ", not at " << record.mount_dir << "; it is unmounted there again"
            << std::endl;
        bool unmounted = false;
        if (!unmount_at(signature, record, stray.target, unmounted)) {
            all = false;
        } else if (unmounted) {
            KvLogStream(KvLogLvl::Info)
                << "Unmount successful: " << stray.target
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
        remove_made_directories(signature, record);
        return false;
    }
    const auto before_table = table_or_error(signature);
    if (!before_table) return false;
    const std::set<int> before = snapshot_mounts(*before_table, record);
    record.mounts_before_mount.assign(before.begin(), before.end());
    record.mount_dir = directory;
    record.step = SnapshotStep::mounting;
    if (!plain_directory(signature, directory)) {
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
    if (!unmount_strays(signature, record)) return false;  // stays mounting
    const auto table = table_or_error(signature);
    if (!table) return false;  // stays mounting: the removal looks again
    const std::vector<MountEntry> here = mounts_at(*table, directory);
    bool ours_here = false;
    for (const auto& entry : here) ours_here = ours_here || is_this_runs(entry, record);
    const bool on_top = !here.empty() && is_this_runs(here.back(), record);
    record.step = ours_here ? SnapshotStep::mounted : SnapshotStep::unmounted;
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
        remove_made_directories(signature, record);
        return true;
    }
    if (record.step == SnapshotStep::mounting && !unmount_strays(signature, record)) {
        return false;
    }
    record.step = SnapshotStep::unmounting;
    bool unmounted = false;
    if (!unmount_at(signature, record, record.mount_dir, unmounted)) {
        record.step = SnapshotStep::mounted;
        return false;
    }
    record.step = SnapshotStep::unmounted;
    const std::string& directory = record.mount_dir;
    const bool removed = remove_made_directories(signature, record);
    if (unmounted) {
        KvLogStream(KvLogLvl::Info)
            << "Unmount successful: " << directory << ", block device: " << record.snapshot_device
            << (removed ? "; remove obsoleted: " + directory : std::string()) << std::endl;
    }
    return true;
}

bool remove_made_directories(const char* signature, SnapshotRecord& record) {
    bool mount_dir_removed = false;
    while (!record.made_directories.empty()) {
        const MadeDirectory made = record.made_directories.back();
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
            KvLogStream(KvLogLvl::Warning) << signature << ": " << directory << " is kept: " << busy
                                           << " is mounted there" << std::endl;
            return mount_dir_removed;
        }
        if (::rmdir(directory.c_str()) != 0 && errno != ENOENT) {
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
