// The framework's block-device snapshots of a resource: mount point, block device and its
// facts, the snapshot size, and the single and multiple modes of creation, mounting, unmounting
// and removal.

#include "framework/kv_module_os_snapshot.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <set>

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

// A path as /proc/mounts writes it: blank, tab, line feed and backslash as octal escapes.
std::string mounts_escaped(const std::string& path) {
    std::string result;
    for (char c : path) {
        switch (c) {
            case ' ':
                result += "\\040";
                break;
            case '\t':
                result += "\\011";
                break;
            case '\n':
                result += "\\012";
                break;
            case '\\':
                result += "\\134";
                break;
            default:
                result += c;
        }
    }
    return result;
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

// The device of the first line of /proc/mounts whose mount point is mountpoint.
MountLookup find_mount(const std::string& mountpoint, std::string& device) {
    std::ifstream mounts("/proc/mounts");
    if (!mounts) return MountLookup::unreadable;
    const std::string escaped = mounts_escaped(mountpoint);
    std::string line;
    while (std::getline(mounts, line)) {
        const auto first_blank = line.find(' ');
        if (first_blank == std::string::npos) continue;
        const auto second_blank = line.find(' ', first_blank + 1);
        if (line.substr(first_blank + 1, second_blank - first_blank - 1) != escaped) continue;
        device = mounts_unescaped(line.substr(0, first_blank));
        return MountLookup::found;
    }
    return MountLookup::not_found;
}

uintmax_t rounded(double value) {
    return static_cast<uintmax_t>(std::round(value));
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
    std::string device;
    const MountLookup lookup = find_mount(mountpoint, device);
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
    const double bytes = std::round(snapshot_size_ * static_cast<double>(device_size) / 100.0);
    return rounded(bytes / 512.0) * 512;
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
    source.size = calculate_OS_snapshot_size(source.info.size);
    KvLogStream(KvLogLvl::Info) << "Block device " << source.device
                                << ", name: " << source.info.name << ", size: " << source.info.size
                                << " bytes" << std::endl;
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

bool KvModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                                           std::string& mountpoint) {
    OsSnapshotSource source;
    if (!start_OS_snapshot(kCreateSignature, options_.resource, device, mountpoint, source)) {
        return false;
    }
    os_snapshot_ = SnapshotFactory::createSnapshot(source.info.type, snapshot_type_);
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
    fs::create_directory(mount_dir);
    const std::string cmd = "mount " + options + " " + kv_utils_common::shell_quote(device) + " " +
                            kv_utils_common::shell_quote(mount_dir);
    std::string out;
    if (!snapshot_tools::run(kMountSignature, cmd, out)) return false;
    KvLogStream(KvLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device
                                << std::endl;
    return true;
}

bool KvModuleUniversal::umount_OS_snapshot_directory(const char* signature,
                                                     const std::string& directory) const {
    try {
        if (!fs::exists(directory)) return true;
        const std::string device = get_block_device(directory, true);
        if (device.empty()) return true;
        const std::string cmd = "umount -lf " + kv_utils_common::shell_quote(device);
        std::string out;
        if (kv_utils_common::execute_command(cmd, out) != 0) {
            KvLogStream(KvLogLvl::Error)
                << signature << ": command: " << cmd << "; result: " << out << std::endl;
            return false;
        }
        // umount picks the device's most recent mount, which need not be this one; the files
        // of a file system still mounted here must not be removed with the directory.
        std::string still_mounted;
        if (find_mount(directory, still_mounted) != MountLookup::not_found) {
            KvLogStream(KvLogLvl::Error) << signature << ": " << directory
                                         << " is still mounted after: " << cmd << std::endl;
            return false;
        }
        fs::remove_all(directory);
        KvLogStream(KvLogLvl::Info)
            << "Unmount successful: " << directory << ", block device: " << device
            << "; remove obsoleted: " << directory << std::endl;
        return true;
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error) << signature << ": " << e.what() << std::endl;
        return false;
    }
}

bool KvModuleUniversal::umount_OS_snapshot() const {
    return umount_OS_snapshot_directory(kUmountSignature,
                                        options_.tmp_operation_directory + "/" + options_.task_id);
}

bool KvModuleUniversal::remove_OS_snapshot() {
    if (!use_snapshot_) return true;
    umount_OS_snapshot();
    // The device the snapshot was taken of; the resource's device when none was made.
    const std::string device = os_snapshot_device_.empty()
                                   ? get_block_device(get_mountpoint(options_.resource), true)
                                   : os_snapshot_device_;
    if (!os_snapshot_) return true;
    return os_snapshot_->remove(device);
}

bool KvModuleUniversal::create_OS_snapshot_multiple(const std::string& path, std::string& device,
                                                    bool mount, std::string& mount_dir,
                                                    std::string& mountpoint) {
    OsSnapshotSource source;
    if (!start_OS_snapshot(kCreateMultipleSignature, path, device, mountpoint, source)) {
        return false;
    }
    std::unique_ptr<Snapshot> snapshot =
        SnapshotFactory::createSnapshot(source.info.type, snapshot_type_);
    if (!snapshot || !snapshot->check(source.device)) return false;
    bool before_script_failed = false;
    if (!make_OS_snapshot(*snapshot, source, device, before_script_failed)) return false;
    // Past this point nothing but this function knows of the snapshot: on a failure it is
    // unmounted and destroyed again rather than left behind.
    if (mount &&
        !mount_OS_snapshot_multiple(device, mount_dir, snapshot_mount_options(source.info))) {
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
    if (!fs::create_directories(mount_dir)) {
        KvLogStream(KvLogLvl::Error)
            << kMountMultipleSignature << ": Create directory failed: " << mount_dir << std::endl;
        return false;
    }
    const std::string cmd = "mount " + options + " " + kv_utils_common::shell_quote(device) + " " +
                            kv_utils_common::shell_quote(mount_dir);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        KvLogStream(KvLogLvl::Error)
            << kMountMultipleSignature << ": command: " << cmd << "; result: " << out << std::endl;
        // The directory was made for this mount only.
        boost::system::error_code ignored;
        fs::remove(mount_dir, ignored);
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device
                                << std::endl;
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
        if (!entry.snapshot->remove(entry.device)) all_removed = false;
    }
    return all_removed;
}
