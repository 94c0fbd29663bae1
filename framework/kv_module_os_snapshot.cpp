// The framework's block-device snapshots of a resource: mount point, block device and its
// facts, the snapshot size, and the single and multiple modes of creation, mounting, unmounting
// and removal.

#include "framework/kv_module_os_snapshot.h"

#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <set>

#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/kv_module_universal.h"
#include "framework/os_snapshot/snapshot_factory.h"
#include "framework/os_snapshot/snapshot_tools.h"

namespace fs = boost::filesystem;

namespace {

const char* const kMountpointSignature =
    "std::string KvModuleUniversal::get_mountpoint(const string&) const";
const char* const kBlockDeviceSignature =
    "std::string KvModuleUniversal::get_block_device(const string&, bool) const";
const char* const kDeviceInfoSignature =
    "bool KvModuleUniversal::get_block_device_info(const string&, "
    "KvModuleUniversal::block_device_info&) const";
const char* const kCreateSignature =
    "bool KvModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)";
const char* const kCreateMultipleSignature =
    "bool KvModuleUniversal::create_OS_snapshot_multiple(const string&, std::string&, bool, "
    "std::string&, std::string&)";
const char* const kMountSignature =
    "bool KvModuleUniversal::mount_OS_snapshot(const string&, std::string&, const string&) const";
const char* const kMountMultipleSignature =
    "bool KvModuleUniversal::mount_OS_snapshot_multiple(const string&, std::string&, const "
    "string&) const";
const char* const kUmountSignature = "bool KvModuleUniversal::umount_OS_snapshot() const";
const char* const kUmountMultipleSignature =
    "bool KvModuleUniversal::umount_OS_snapshot_multiple(const string&) const";
const char* const kSizeSignature =
    "uintmax_t KvModuleUniversal::calculate_OS_snapshot_size(uintmax_t) const";

// text without its line feeds.
std::string without_line_feeds(std::string text) {
    std::string result;
    for (char c : text) {
        if (c != '\n') result += c;
    }
    return result;
}

// Runs cmd; true with its output (line feeds removed) in result on status 0, else false after
// the Errors "<signature>: command: <cmd>" and the output.
bool run_for_line(const char* signature, const std::string& cmd, std::string& result) {
    std::string out;
    if (!snapshot_tools::run(signature, cmd, out)) return false;
    result = without_line_feeds(out);
    return true;
}

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

// A field of /proc/mounts with its octal escapes turned back into characters.
std::string mounts_unescaped(const std::string& field) {
    std::string result;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
            is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
            result += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0'));
            i += 3;
        } else {
            result += field[i];
        }
    }
    return result;
}

using snapshot_tools::unquoted_text;

// A decimal text as a byte count; false after the conversion Error.
bool to_byte_count(const std::string& text, uintmax_t& number) {
    try {
        number = std::stoull(text, nullptr, 10);
        return true;
    } catch (const std::exception&) {
        KvLogStream(KvLogLvl::Error)
            << kDeviceInfoSignature << ": can't convert " << text << " to uintmax_t" << std::endl;
        return false;
    }
}

// Stores one member of lsblk's device object in info when it is one of fields; false when a
// size does not convert (which fails the whole lookup).
bool store_device_fact(const std::string& name, const boost::json::value& value,
                       const std::set<std::string>& fields, KvBlockDeviceInfo& info) {
    if (fields.count(name) == 0) return true;
    if (name == "mountpoints") {
        if (!value.is_array()) return true;
        for (const auto& item : value.as_array()) {
            info.mountpoints.push_back(boost::json::serialize(item));
        }
        return true;
    }
    const std::string text = unquoted_text(value);
    if (name == "size") return to_byte_count(text, info.size);
    if (name == "fsavail") {
        to_byte_count(text, info.fsavail);
    } else if (name == "ro") {
        info.ro = text == "true";
    } else if (name == "name") {
        info.name = text;
    } else if (name == "type") {
        info.type = text;
    } else if (name == "fstype") {
        info.fstype = text;
    } else if (name == "fsver") {
        info.fsver = text;
    } else if (name == "label") {
        info.label = text;
    } else if (name == "uuid") {
        info.uuid = text;
    }
    return true;
}

// The first device object of lsblk's "blockdevices" in value; nullptr after an Error when the
// answer is malformed, and also when it has no "blockdevices" (then absent is set).
const boost::json::object* first_block_device(const boost::json::value& value, bool& absent) {
    absent = false;
    const char* error = nullptr;
    if (!value.is_object()) {
        error = ": json value is not an object";
    } else if (value.as_object().empty()) {
        error = ": json object value is empty";
    } else if (!value.as_object().contains("blockdevices")) {
        absent = true;
        return nullptr;
    } else {
        const boost::json::value& devices = value.as_object().at("blockdevices");
        if (!devices.is_array()) {
            error = ": json value is not an array";
        } else if (devices.as_array().empty()) {
            error = ": array is empty";
        } else if (!devices.as_array().front().is_object()) {
            error = ": json value is not an object";
        } else if (devices.as_array().front().as_object().empty()) {
            error = ": json object value is empty";
        } else {
            return &devices.as_array().front().as_object();
        }
    }
    KvLogStream(KvLogLvl::Error) << kDeviceInfoSignature << error << std::endl;
    return nullptr;
}

// One lsblk pass: runs cmd and stores the members named in fields. Output that is not JSON
// raises the parser's exception.
bool read_lsblk_pass(const std::string& cmd, const std::set<std::string>& fields,
                     KvBlockDeviceInfo& info) {
    std::string out;
    if (!snapshot_tools::run(kDeviceInfoSignature, cmd, out)) return false;
    boost::json::value value;
    try {
        value = boost::json::parse(out);
    } catch (const std::bad_alloc& e) {
        KvLogStream(KvLogLvl::Error)
            << kDeviceInfoSignature << ": json parsing failed: " << e.what() << std::endl;
        return false;
    }
    bool absent = false;
    const boost::json::object* device = first_block_device(value, absent);
    if (device == nullptr) return absent;
    for (const auto& member : *device) {
        if (!store_device_fact(std::string(member.key()), member.value(), fields, info)) {
            return false;
        }
    }
    return true;
}

enum class MountLookup { found, not_found, unreadable };

// The source and the mount point of one line of /proc/mounts, both unescaped; false for a line
// without them.
bool split_mounts_line(const std::string& line, std::string& device, std::string& target) {
    const auto first_blank = line.find(' ');
    if (first_blank == std::string::npos) return false;
    const auto second_blank = line.find(' ', first_blank + 1);
    device = mounts_unescaped(line.substr(0, first_blank));
    target = mounts_unescaped(line.substr(first_blank + 1, second_blank - first_blank - 1));
    return true;
}

// The device of the last line of /proc/mounts whose mount point is mountpoint: of several mounts
// at one place the last one is on top, and its files are what the path shows.
MountLookup find_mount(const std::string& mountpoint, std::string& device) {
    std::ifstream mounts("/proc/mounts");
    if (!mounts) return MountLookup::unreadable;
    MountLookup lookup = MountLookup::not_found;
    std::string line;
    std::string source;
    std::string target;
    while (std::getline(mounts, line)) {
        if (!split_mounts_line(line, source, target) || target != mountpoint) continue;
        device = source;
        lookup = MountLookup::found;
    }
    return lookup;
}

// The first mount point of /proc/mounts that is directory or lies beneath it, or "" when there
// is none; nullopt when /proc/mounts cannot be read.
std::optional<std::string> mount_at_or_beneath(const std::string& directory) {
    std::ifstream mounts("/proc/mounts");
    if (!mounts) return std::nullopt;
    const std::string prefix = directory == "/" ? directory : directory + "/";
    std::string line;
    std::string source;
    std::string target;
    while (std::getline(mounts, line)) {
        if (!split_mounts_line(line, source, target)) continue;
        if (target == directory || target.compare(0, prefix.size(), prefix) == 0) return target;
    }
    return std::string();
}

// Whether the source field of a mount names device: the same block device (through any node or
// link), or else the same text.
bool same_device(const std::string& source, const std::string& device) {
    struct stat source_status {};
    struct stat device_status {};
    if (::stat(source.c_str(), &source_status) == 0 &&
        ::stat(device.c_str(), &device_status) == 0 && S_ISBLK(source_status.st_mode) &&
        S_ISBLK(device_status.st_mode)) {
        return source_status.st_rdev == device_status.st_rdev;
    }
    return source == device;
}

// path made absolute with every symbolic link, ".", ".." and repeated or trailing slash resolved,
// the way the kernel shows it in /proc/mounts. Elements that do not exist (yet) are taken as
// they are. False with ec set when an existing element cannot be resolved.
bool resolved_path(const std::string& path, std::string& resolved, boost::system::error_code& ec) {
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) return false;
    fs::path head = absolute.root_path();
    for (const auto& element : absolute.relative_path()) {
        const std::string name = element.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // head holds no symbolic link, so its parent is what ".." leads to
            head = head.has_relative_path() ? head.parent_path() : head;
            continue;
        }
        fs::path next = head / element;
        boost::system::error_code missing;
        if (fs::exists(fs::symlink_status(next, missing))) {
            next = fs::canonical(next, ec);
            if (ec) return false;
        }
        head = next;
    }
    resolved = head.string();
    return true;
}

// The snapshot size: percent of device_size rounded to whole bytes, then to whole 512-byte
// sectors, each rounding to nearest with halves away from zero, computed exactly. False when
// the result does not fit in 64 bits.
bool snapshot_size_of(int percent, uintmax_t device_size, uintmax_t& size) {
    if (percent < 0) return false;
    const auto share = static_cast<uintmax_t>(percent);
    uintmax_t whole = 0;
    if (__builtin_mul_overflow(share, device_size / 100, &whole)) return false;
    const uintmax_t rest = (2 * (share * (device_size % 100)) + 100) / 200;  // below 2^39
    uintmax_t bytes = 0;
    if (__builtin_add_overflow(whole, rest, &bytes)) return false;
    const uintmax_t sectors = bytes / 512 + (bytes % 512 >= 256 ? 1 : 0);
    return !__builtin_mul_overflow(sectors, uintmax_t{512}, &size);
}

}  // namespace

// What a snapshot is taken of: the block device, the mount point of its file system and the
// device's facts, with the snapshot size worked out.
struct KvModuleUniversal::OsSnapshotSource {
    std::string device;
    std::string mountpoint;
    block_device_info info;
    uintmax_t size = 0;
};

std::string KvModuleUniversal::get_mountpoint(const std::string& path) const {
    std::string mountpoint;
    const std::string cmd = "stat -c %m -- " + kv_utils_common::shell_single_quoted(path);
    return run_for_line(kMountpointSignature, cmd, mountpoint) ? mountpoint : "";
}

std::string KvModuleUniversal::get_block_device(const std::string& mountpoint, bool resolve) const {
    // /proc/mounts names a mount point by its canonical path
    std::string canonical = mountpoint;
    boost::system::error_code ec;
    if (!resolved_path(mountpoint, canonical, ec)) canonical = mountpoint;
    std::string device;
    const MountLookup lookup = find_mount(canonical, device);
    if (lookup == MountLookup::unreadable) {
        KvLogStream(KvLogLvl::Error)
            << kBlockDeviceSignature << ": can't open /proc/mounts" << std::endl;
        return "";
    }
    if (lookup == MountLookup::not_found) {
        KvLogStream(KvLogLvl::Error)
            << "Mount point " << mountpoint << " not found in '/proc/mounts'" << std::endl;
        return "";
    }
    if (!resolve) return device;
    std::string resolved;
    const std::string cmd = "realpath " + kv_utils_common::shell_single_quoted(device);
    return run_for_line(kBlockDeviceSignature, cmd, resolved) ? resolved : "";
}

bool KvModuleUniversal::get_block_device_info(const std::string& device,
                                              block_device_info& info) const {
    const std::string quoted = kv_utils_common::shell_single_quoted(device);
    return read_lsblk_pass("lsblk -bJ " + quoted, {"type", "name", "size", "ro"}, info) &&
           read_lsblk_pass("lsblk -bfJ " + quoted,
                           {"fstype", "fsver", "label", "uuid", "fsavail", "mountpoints"}, info);
}

uintmax_t KvModuleUniversal::calculate_OS_snapshot_size(uintmax_t device_size) const {
    uintmax_t size = 0;
    if (snapshot_size_of(snapshot_size_, device_size, size)) return size;
    KvLogStream(KvLogLvl::Error) << kSizeSignature << ": " << snapshot_size_ << " % of "
                                 << device_size << " bytes does not fit in 64 bits" << std::endl;
    return 0;
}

bool KvModuleUniversal::start_OS_snapshot(const char* signature, const std::string& path,
                                          const std::string& device, const std::string& mountpoint,
                                          OsSnapshotSource& source) {
    if (!use_snapshot_) {
        KvLogStream(KvLogLvl::Info) << "Snapshots are not used " << std::endl;
        return false;
    }
    defect_flag_ = true;
    if (device.empty()) {
        source.mountpoint = get_mountpoint(path);
        source.device = get_block_device(source.mountpoint, true);
    } else {
        source.device = device;
        source.mountpoint = mountpoint;
    }
    KvLogStream(KvLogLvl::Info) << "Resource mountpoint: " << source.mountpoint << std::endl;
    KvLogStream(KvLogLvl::Info) << "Resource is located at the block device: " << source.device
                                << std::endl;
    if (!get_block_device_info(source.device, source.info)) {
        KvLogStream(KvLogLvl::Error)
            << "Can't get block device info: " << source.device << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Block device " << source.device
                                << ", name: " << source.info.name << ", size: " << source.info.size
                                << " bytes" << std::endl;
    if (!snapshot_size_of(snapshot_size_, source.info.size, source.size)) {
        calculate_OS_snapshot_size(source.info.size);  // logs why
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Expected OS snapshot size: " << source.size << " bytes"
                                << std::endl;
    KvLogStream(KvLogLvl::Info) << "Try to use snapshot to make a backup: " << snapshot_type_
                                << std::endl;
    if (source.size == 0) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": unable to create a snapshot with a size of zero" << std::endl;
        return false;
    }
    return true;
}

bool KvModuleUniversal::run_OS_snapshot_script(const std::string& script, const std::string& when,
                                               const std::string& argument) {
    if (script.empty()) return true;
    KvLogStream(KvLogLvl::Info) << "Run script '" << script << "' " << when << std::endl;
    return run_script(script, argument);
}

bool KvModuleUniversal::make_OS_snapshot(Snapshot& snapshot, const OsSnapshotSource& source,
                                         std::string& device, bool& before_script_failed) {
    before_script_failed = false;
    if (!run_OS_snapshot_script(script_before_snapshot_, "before snapshot creation", "before")) {
        before_script_failed = true;
        return false;
    }
    if (snapshot.create(source.device, source.info.name, source.mountpoint, options_.task_id,
                        source.size, device)) {
        return true;
    }
    run_OS_snapshot_script(script_error_snapshot_, "after snapshot creation failed", "error");
    return false;
}

namespace {

std::string snapshot_mount_options(const KvBlockDeviceInfo& info) {
    return info.fstype == "xfs" ? "-o ro,norecovery,nouuid" : "-o ro,norecovery";
}

}  // namespace

std::string KvModuleUniversal::OS_snapshot_mount_directory(const char* signature,
                                                           const std::string& directory) const {
    boost::system::error_code ec;
    std::string tmp;
    if (options_.tmp_operation_directory.empty() ||
        !resolved_path(options_.tmp_operation_directory, tmp, ec)) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": mount directory " << directory
            << " refused: no temporary operation directory " << options_.tmp_operation_directory
            << (ec ? ": " + ec.message() : std::string()) << std::endl;
        return "";
    }
    std::string resolved;
    if (!resolved_path(directory, resolved, ec)) {
        KvLogStream(KvLogLvl::Error) << signature << ": can't resolve the mount directory "
                                     << directory << ": " << ec.message() << std::endl;
        return "";
    }
    const std::string prefix = tmp == "/" ? tmp : tmp + "/";
    if (resolved.size() <= prefix.size() || resolved.compare(0, prefix.size(), prefix) != 0) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": mount directory " << directory << " (" << resolved
            << ") refused: not inside the temporary operation directory " << tmp << std::endl;
        return "";
    }
    return resolved;
}

void KvModuleUniversal::forget_destroyed_OS_snapshot(const Snapshot* snapshot) {
    destroyed_os_snapshots_.erase(snapshot);
}

bool KvModuleUniversal::destroy_OS_snapshot(Snapshot& snapshot, const std::string& device) {
    if (destroyed_os_snapshots_.count(&snapshot) != 0) return true;
    if (!snapshot.remove(device)) return false;
    destroyed_os_snapshots_.insert(&snapshot);
    return true;
}

bool KvModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                                           std::string& mountpoint) {
    OsSnapshotSource source;
    if (!start_OS_snapshot(kCreateSignature, options_.resource, device, mountpoint, source)) {
        return false;
    }
    if (mount && OS_snapshot_mount_directory(
                     kCreateSignature, options_.tmp_operation_directory + "/" + options_.task_id)
                     .empty()) {
        return false;
    }
    os_snapshot_ = SnapshotFactory::createSnapshot(source.info.type, snapshot_type_);
    forget_destroyed_OS_snapshot(os_snapshot_.get());
    if (!os_snapshot_ || !os_snapshot_->check(source.device)) {
        os_snapshot_.reset();
        return false;
    }
    bool before_script_failed = false;
    if (!make_OS_snapshot(*os_snapshot_, source, device, before_script_failed)) {
        if (!before_script_failed) os_snapshot_.reset();
        return false;
    }
    os_snapshot_device_ = source.device;
    if (mount && !mount_OS_snapshot(device, mount_dir, snapshot_mount_options(source.info))) {
        return false;
    }
    if (!run_OS_snapshot_script(script_after_snapshot_, "after snapshot creation", "after")) {
        return false;
    }
    mountpoint = source.mountpoint;
    defect_flag_ = false;
    return true;
}

bool KvModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                                          const std::string& options) const {
    mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
    const std::string directory = OS_snapshot_mount_directory(kMountSignature, mount_dir);
    if (directory.empty()) return false;
    if (fs::create_directory(directory)) os_snapshot_made_directories_.insert(directory);
    mount_dir = directory;
    return run_OS_snapshot_mount(kMountSignature, device, directory, options, false);
}

bool KvModuleUniversal::run_OS_snapshot_mount(const char* signature, const std::string& device,
                                              const std::string& directory,
                                              const std::string& options,
                                              bool result_in_error_line) const {
    const std::string cmd = "mount " + options + " " + kv_utils_common::shell_quote(device) + " " +
                            kv_utils_common::shell_quote(directory);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        if (result_in_error_line) {
            KvLogStream(KvLogLvl::Error)
                << signature << ": command: " << cmd << "; result: " << out << std::endl;
        } else {
            KvLogStream(KvLogLvl::Error) << signature << ": command: " << cmd << std::endl;
            KvLogStream(KvLogLvl::Error) << out << std::endl;
        }
        return false;
    }
    os_snapshot_mounts_[directory] = device;
    KvLogStream(KvLogLvl::Info) << "Mount: " << directory << ", block device: " << device
                                << std::endl;
    return true;
}

bool KvModuleUniversal::umount_OS_snapshot_directory(const char* signature,
                                                     const std::string& directory) const {
    try {
        if (!fs::exists(fs::symlink_status(directory))) return true;
        const std::string canonical = OS_snapshot_mount_directory(signature, directory);
        if (canonical.empty()) return false;
        std::string device;
        bool unmounted = false;
        const auto mounted = os_snapshot_mounts_.find(canonical);
        if (mounted != os_snapshot_mounts_.end()) {
            device = mounted->second;
            if (!unmount_own_mount(signature, canonical, device, unmounted)) return false;
            os_snapshot_mounts_.erase(canonical);
        }
        const bool removed = remove_made_mount_directory(signature, canonical);
        if (unmounted) {
            KvLogStream(KvLogLvl::Info)
                << "Unmount successful: " << canonical << ", block device: " << device
                << (removed ? "; remove obsoleted: " + canonical : std::string()) << std::endl;
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error) << signature << ": " << korvessa::error_text(e) << std::endl;
        return false;
    }
}

bool KvModuleUniversal::unmount_own_mount(const char* signature, const std::string& directory,
                                          const std::string& device, bool& unmounted) const {
    unmounted = false;
    std::string top;
    const MountLookup lookup = find_mount(directory, top);
    if (lookup == MountLookup::unreadable) {
        KvLogStream(KvLogLvl::Error) << signature << ": can't open /proc/mounts" << std::endl;
        return false;
    }
    // Gone already (unmounted by someone else): nothing of the snapshot is mounted here.
    if (lookup == MountLookup::not_found) return true;
    if (!same_device(top, device)) {
        // Another file system lies on top; unmounting the directory would take that one.
        KvLogStream(KvLogLvl::Error)
            << signature << ": " << directory << " shows " << top << ", not the snapshot " << device
            << "; not unmounted" << std::endl;
        return false;
    }
    const std::string cmd = "umount -l -- " + kv_utils_common::shell_quote(directory);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": command: " << cmd << "; result: " << out << std::endl;
        return false;
    }
    unmounted = true;
    return true;
}

bool KvModuleUniversal::remove_made_mount_directory(const char* signature,
                                                    const std::string& directory) const {
    if (os_snapshot_made_directories_.count(directory) == 0) return false;
    const std::optional<std::string> busy = mount_at_or_beneath(directory);
    if (!busy) {
        KvLogStream(KvLogLvl::Warning)
            << signature << ": can't open /proc/mounts; " << directory << " is kept" << std::endl;
        return false;
    }
    if (!busy->empty()) {
        KvLogStream(KvLogLvl::Warning) << signature << ": " << directory << " is kept: " << *busy
                                       << " is mounted there" << std::endl;
        return false;
    }
    boost::system::error_code ec;
    fs::remove(directory, ec);  // never recursive: only the empty directory this run made
    if (ec) {
        KvLogStream(KvLogLvl::Warning)
            << signature << ": can't remove " << directory << ": " << ec.message() << std::endl;
        return false;
    }
    os_snapshot_made_directories_.erase(directory);
    return true;
}

bool KvModuleUniversal::umount_OS_snapshot() const {
    return umount_OS_snapshot_directory(kUmountSignature,
                                        options_.tmp_operation_directory + "/" + options_.task_id);
}

bool KvModuleUniversal::remove_OS_snapshot() {
    if (!use_snapshot_) return true;
    const bool unmounted = umount_OS_snapshot();
    // The device the snapshot was taken of; the resource's device when none was made.
    const std::string device = os_snapshot_device_.empty()
                                   ? get_block_device(get_mountpoint(options_.resource), true)
                                   : os_snapshot_device_;
    if (!os_snapshot_) return unmounted;
    const bool destroyed = destroy_OS_snapshot(*os_snapshot_, device);
    return unmounted && destroyed;
}

bool KvModuleUniversal::create_OS_snapshot_multiple(const std::string& path, std::string& device,
                                                    bool mount, std::string& mount_dir,
                                                    std::string& mountpoint) {
    OsSnapshotSource source;
    if (!start_OS_snapshot(kCreateMultipleSignature, path, device, mountpoint, source)) {
        return false;
    }
    if (mount) {
        const std::string wanted = mount_dir.empty()
                                       ? options_.tmp_operation_directory + "/" + options_.task_id
                                       : mount_dir;
        if (OS_snapshot_mount_directory(kCreateMultipleSignature, wanted).empty()) return false;
    }
    std::unique_ptr<Snapshot> snapshot =
        SnapshotFactory::createSnapshot(source.info.type, snapshot_type_);
    forget_destroyed_OS_snapshot(snapshot.get());
    if (!snapshot || !snapshot->check(source.device)) return false;
    bool before_script_failed = false;
    if (!make_OS_snapshot(*snapshot, source, device, before_script_failed)) return false;
    // Past this point nothing but this function knows of the snapshot: on a failure it is
    // unmounted and destroyed again rather than left behind.
    bool mounted = false;
    try {
        mounted = !mount || mount_OS_snapshot_multiple(device, mount_dir,
                                                       snapshot_mount_options(source.info));
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kMountMultipleSignature << ": " << korvessa::error_text(e) << std::endl;
    }
    if (!mounted) {
        snapshot->remove(source.device);
        return false;
    }
    if (!run_OS_snapshot_script(script_after_snapshot_, "after snapshot creation", "after")) {
        if (mount) umount_OS_snapshot_multiple(mount_dir);
        snapshot->remove(source.device);
        return false;
    }
    os_snapshots_.push_back(OsSnapshot{std::move(snapshot), mount_dir, source.device});
    mountpoint = source.mountpoint;
    defect_flag_ = false;
    return true;
}

bool KvModuleUniversal::mount_OS_snapshot_multiple(const std::string& device,
                                                   std::string& mount_dir,
                                                   const std::string& options) const {
    if (mount_dir.empty()) mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
    const std::string directory = OS_snapshot_mount_directory(kMountMultipleSignature, mount_dir);
    if (directory.empty()) return false;
    if (!fs::create_directories(directory)) {
        KvLogStream(KvLogLvl::Error)
            << kMountMultipleSignature << ": Create directory failed: " << mount_dir << std::endl;
        return false;
    }
    mount_dir = directory;
    if (!run_OS_snapshot_mount(kMountMultipleSignature, device, directory, options, true)) {
        // The directory was made for this mount only.
        boost::system::error_code ignored;
        fs::remove(directory, ignored);
        return false;
    }
    os_snapshot_made_directories_.insert(directory);
    return true;
}

bool KvModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_dir) const {
    return umount_OS_snapshot_directory(kUmountMultipleSignature, mount_dir);
}

bool KvModuleUniversal::remove_all_OS_snapshots() {
    if (os_snapshot_) remove_OS_snapshot();
    if (!use_snapshot_) return true;
    bool all_removed = true;
    for (auto& entry : os_snapshots_) {
        kv_interruption::service_point();
        if (!umount_OS_snapshot_multiple(entry.mount_dir)) all_removed = false;
        if (!destroy_OS_snapshot(*entry.snapshot, entry.device)) all_removed = false;
    }
    return all_removed;
}
