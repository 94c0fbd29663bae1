#include "framework/os_snapshot/snapshot_mount.h"

#include <sys/stat.h>
#include <unistd.h>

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
                      made.identity.type == static_cast<std::uint32_t>(S_IFDIR);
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

// Mounts of the snapshot made by the last mount (not in before) that are not at directory:
// unmounted again there. False when one of them stays.
bool unmount_strays(const char* signature, SnapshotRecord& record,
                    const std::vector<MountEntry>& table, const std::set<int>& before,
                    const std::string& directory) {
    bool all = true;
    const std::string mount_dir = record.mount_dir;
    for (const auto& entry : table) {
        if (!is_snapshot(entry, record) || before.count(entry.id) != 0 ||
            entry.target == directory) {
            continue;
        }
        KvLogStream(KvLogLvl::Error) << signature << ": the snapshot " << record.snapshot_device
                                     << " was mounted at " << entry.target << ", not at "
                                     << directory << "; it is unmounted there again" << std::endl;
        record.mount_dir = entry.target;
        record.step = SnapshotStep::mounted;
        if (!unmount(signature, record)) {
            all = false;  // the record names the stray mount for the removal
            continue;
        }
        record.mount_dir = mount_dir;
    }
    return all;
}

// A mount stopped before its result was checked (a shutdown while mount ran): a mount of the
// snapshot that it made elsewhere (a link swapped in for the directory) is unmounted there.
bool unmount_strays_of_a_stopped_mount(const char* signature, SnapshotRecord& record) {
    const auto table = table_or_error(signature);
    if (!table) return false;
    const std::set<int> before(record.mounts_before_mount.begin(),
                               record.mounts_before_mount.end());
    const std::string directory = record.mount_dir;
    if (!unmount_strays(signature, record, *table, before, directory)) return false;
    record.step = SnapshotStep::mounting;  // the directory itself is looked at next
    return true;
}

std::string unmount_command(const std::string& directory, bool lazy) {
    return std::string("umount ") + (lazy ? "-l " : "") + "-- " +
           kv_utils_common::shell_quote(directory);
}

// One umount of the snapshot mounted on top at record.mount_dir: plain, then lazy when the
// plain one reports the target busy and nothing is mounted beneath.
bool run_umount(const char* signature, const SnapshotRecord& record,
                const std::vector<MountEntry>& table) {
    std::string cmd = unmount_command(record.mount_dir, false);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) == 0) return true;
    const std::string beneath = mount_beneath(table, record.mount_dir);
    if (out.find("busy") != std::string::npos && beneath.empty()) {
        KvLogStream(KvLogLvl::Warning) << signature << ": " << record.mount_dir
                                       << " is busy; the snapshot is detached lazily" << std::endl;
        cmd = unmount_command(record.mount_dir, true);
        if (kv_utils_common::execute_command(cmd, out) == 0) return true;
    }
    KvLogStream(KvLogLvl::Error) << signature << ": command: " << cmd << "; result: " << out
                                 << std::endl;
    if (!beneath.empty()) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": " << beneath << " is mounted beneath " << record.mount_dir
            << "; the snapshot is not detached" << std::endl;
    }
    return false;
}

enum class Round { done, again, failed };

// One round of the unmount: done when no mount of the snapshot is at the directory.
Round unmount_round(const char* signature, SnapshotRecord& record, bool& unmounted) {
    const auto table = table_or_error(signature);
    if (!table) return Round::failed;
    const std::vector<MountEntry> here = mounts_at(*table, record.mount_dir);
    bool ours = false;
    for (const auto& entry : here) ours = ours || is_snapshot(entry, record);
    if (!ours) {
        record.step = SnapshotStep::created;
        return Round::done;
    }
    const MountEntry& top = here.back();
    if (!is_snapshot(top, record)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": " << record.mount_dir << " shows " << top.source
            << ", not the snapshot " << record.snapshot_device << "; not unmounted" << std::endl;
        record.step = SnapshotStep::mounted;
        return Round::failed;
    }
    record.step = SnapshotStep::unmounting;
    const bool ran = run_umount(signature, record, *table);
    const auto after = table_or_error(signature);
    if (!after) return Round::failed;
    record.step = SnapshotStep::mounted;
    if (!ran) return Round::failed;
    if (has_mount(*after, top.id)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": the snapshot " << record.snapshot_device << " is still mounted at "
            << record.mount_dir
            << " after umount: another mount laid over it meanwhile (someone else's, or a bind "
               "mount of the snapshot) was unmounted instead; the snapshot stays recorded"
            << std::endl;
        return Round::failed;
    }
    unmounted = true;
    return Round::again;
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
        record.step = SnapshotStep::created;
        return false;
    }
    const std::string cmd = "mount " + options + " " +
                            kv_utils_common::shell_quote(record.snapshot_device) + " " +
                            kv_utils_common::shell_quote(directory);
    std::string out;
    const int status = kv_utils_common::execute_command(cmd, out);
    const auto table = table_or_error(signature);
    if (!table) return false;  // stays mounting: the removal looks again
    const std::vector<MountEntry> here = mounts_at(*table, directory);
    const bool on_top =
        !here.empty() && is_snapshot(here.back(), record) && before.count(here.back().id) == 0;
    record.step = on_top ? SnapshotStep::mounted : SnapshotStep::created;
    if (!unmount_strays(signature, record, *table, before, directory)) return false;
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
            << signature << ": " << directory << " does not show the "
            << "snapshot " << record.snapshot_device << " after mount" << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Mount: " << directory
                                << ", block device: " << record.snapshot_device << std::endl;
    return true;
}

bool unmount(const char* signature, SnapshotRecord& record) {
    if (record.step == SnapshotStep::mounting &&
        !unmount_strays_of_a_stopped_mount(signature, record)) {
        return false;
    }
    bool unmounted = false;
    for (int round = 0; round < kUnmountRounds; ++round) {
        const Round result = unmount_round(signature, record, unmounted);
        if (result == Round::failed) return false;
        if (result == Round::again) continue;
        const std::string directory = record.mount_dir;
        const bool removed = remove_made_directories(signature, record);
        if (unmounted) {
            KvLogStream(KvLogLvl::Info)
                << "Unmount successful: " << directory
                << ", block device: " << record.snapshot_device
                << (removed ? "; remove obsoleted: " + directory : std::string()) << std::endl;
        }
        return true;
    }
    KvLogStream(KvLogLvl::Error) << signature << ": the snapshot " << record.snapshot_device
                                 << " is still mounted at " << record.mount_dir << " after "
                                 << kUnmountRounds << " unmounts" << std::endl;
    return false;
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
