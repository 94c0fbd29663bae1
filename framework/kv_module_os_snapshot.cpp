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
#include "framework/os_snapshot/mount_table.h"
#include "framework/os_snapshot/snapshot_factory.h"
#include "framework/os_snapshot/snapshot_mount.h"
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
    device = unescaped_mount_field(line.substr(0, first_blank));
    target = unescaped_mount_field(line.substr(first_blank + 1, second_blank - first_blank - 1));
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

namespace {

std::string snapshot_mount_options(const KvBlockDeviceInfo& info) {
    return info.fstype == "xfs" ? "-o ro,norecovery,nouuid" : "-o ro,norecovery";
}

// The provider's presence, or absent for a snapshot of which nothing of this run's is left.
Snapshot::Presence recorded_presence(const Snapshot& snapshot, const SnapshotRecord& record) {
    return record.live() ? snapshot.presence() : Snapshot::Presence::absent;
}

// The record brought up to date with the provider's presence after a create or a destroy.
void note_presence(SnapshotRecord& record, Snapshot::Presence presence) {
    if (presence == Snapshot::Presence::absent) {
        if (record.live()) record.step = SnapshotStep::gone;
    } else if (presence == Snapshot::Presence::present &&
               (record.step == SnapshotStep::destroying || record.step == SnapshotStep::creating)) {
        // not mounted by this run (the removal unmounts first): back to what says so
        record.step = record.mount_dir.empty() ? SnapshotStep::created : SnapshotStep::unmounted;
    }
}

// The provider's destroy of a recorded snapshot that is not mounted: the system is asked
// first, so that a snapshot shown gone is never destroyed (again).
bool destroy_recorded(Snapshot& snapshot) {
    SnapshotRecord& record = snapshot.record();
    Snapshot::Presence presence = recorded_presence(snapshot, record);
    if (presence != Snapshot::Presence::absent) {
        record.step = SnapshotStep::destroying;
        snapshot.remove(record.source_device);
        presence = snapshot.presence();
    }
    note_presence(record, presence);
    return !record.live();
}

}  // namespace

bool KvModuleUniversal::make_recorded_OS_snapshot(Snapshot& snapshot,
                                                  const OsSnapshotSource& source,
                                                  std::string& device) {
    // The provider writes the record before its tool runs: a shutdown from there on finds it.
    SnapshotRecord& record = snapshot.record();
    std::string made_device;
    const bool made = snapshot.create(source.device, source.info.name, source.mountpoint,
                                      options_.task_id, source.size, made_device);
    if (record.live()) {
        const Snapshot::Presence presence = snapshot.presence();
        if (presence == Snapshot::Presence::present) {
            struct stat status {};
            if (::stat(record.snapshot_device.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
                record.snapshot_rdev = status.st_rdev;
            }
        }
        note_presence(record, presence);
        if (made && presence == Snapshot::Presence::present) {
            device = made_device;
            return true;
        }
        if (made) {
            KvLogStream(KvLogLvl::Error)
                << "The snapshot " << made_device << " of " << source.device
                << " does not show after its creation" << std::endl;
        }
    }
    run_OS_snapshot_script(script_error_snapshot_, "after snapshot creation failed", "error");
    return false;
}

std::string KvModuleUniversal::OS_snapshot_mount_directory(const char* signature,
                                                           const std::string& directory) const {
    boost::system::error_code ec;
    std::string tmp;
    if (options_.tmp_operation_directory.empty() ||
        !resolved_path(options_.tmp_operation_directory, tmp, ec) || tmp == "/") {
        KvLogStream(KvLogLvl::Error) << signature << ": mount directory " << directory
                                     << " refused: no temporary operation directory of its own ("
                                     << options_.tmp_operation_directory << ")"
                                     << (ec ? ": " + ec.message() : std::string()) << std::endl;
        return "";
    }
    std::string resolved;
    if (!resolved_path(directory, resolved, ec)) {
        KvLogStream(KvLogLvl::Error) << signature << ": can't resolve the mount directory "
                                     << directory << ": " << ec.message() << std::endl;
        return "";
    }
    // With its "/": a sibling such as <tmp>-x is not inside <tmp>.
    const std::string prefix = tmp + "/";
    if (resolved.size() <= prefix.size() || resolved.compare(0, prefix.size(), prefix) != 0) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": mount directory " << directory << " (" << resolved
            << ") refused: not inside the temporary operation directory " << tmp << std::endl;
        return "";
    }
    return resolved;
}

bool KvModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                                           std::string& mountpoint) {
    if (use_snapshot_ && os_snapshot_ && os_snapshot_->record().live()) {
        const SnapshotRecord& record = os_snapshot_->record();
        defect_flag_ = true;
        KvLogStream(KvLogLvl::Error)
            << kCreateSignature << ": the snapshot " << record.snapshot_device << " of "
            << record.source_device << " is still recorded (" << snapshot_step_name(record.step)
            << "); remove it before another one is made" << std::endl;
        return false;
    }
    OsSnapshotSource source;
    if (!start_OS_snapshot(kCreateSignature, options_.resource, device, mountpoint, source)) {
        return false;
    }
    const std::string wanted = options_.tmp_operation_directory + "/" + options_.task_id;
    if (mount && OS_snapshot_mount_directory(kCreateSignature, wanted).empty()) return false;
    os_snapshot_ = SnapshotFactory::createSnapshot(source.info.type, snapshot_type_);
    if (!os_snapshot_ || !os_snapshot_->check(source.device)) {
        os_snapshot_.reset();
        return false;
    }
    if (!run_OS_snapshot_script(script_before_snapshot_, "before snapshot creation", "before")) {
        return false;
    }
    if (!make_recorded_OS_snapshot(*os_snapshot_, source, device)) {
        if (!os_snapshot_->record().live()) os_snapshot_.reset();
        return false;
    }
    if (mount) {
        if (!mount_recorded_OS_snapshot(kMountSignature, os_snapshot_->record(), wanted,
                                        snapshot_mount_options(source.info), false, false)) {
            return false;
        }
        mount_dir = os_snapshot_->record().mount_dir;
    }
    if (!run_OS_snapshot_script(script_after_snapshot_, "after snapshot creation", "after")) {
        return false;
    }
    mountpoint = source.mountpoint;
    defect_flag_ = false;
    return true;
}

bool KvModuleUniversal::mount_recorded_OS_snapshot(const char* signature, SnapshotRecord& record,
                                                   const std::string& wanted,
                                                   const std::string& options, bool must_be_new,
                                                   bool result_in_error_line) const {
    const std::string directory = OS_snapshot_mount_directory(signature, wanted);
    if (directory.empty()) return false;
    std::string temporary;
    boost::system::error_code ec;
    resolved_path(options_.tmp_operation_directory, temporary, ec);  // resolved just now
    return snapshot_mount::mount(signature, record, temporary, directory, wanted, options,
                                 must_be_new, result_in_error_line);
}

bool KvModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                                          const std::string& options) const {
    mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
    SnapshotRecord* record = os_snapshot_ ? &os_snapshot_->record() : nullptr;
    if (record == nullptr || !record->mountable() || record->snapshot_device != device) {
        KvLogStream(KvLogLvl::Error)
            << kMountSignature << ": " << device
            << " is no snapshot of this run ready to be mounted" << std::endl;
        return false;
    }
    if (!mount_recorded_OS_snapshot(kMountSignature, *record, mount_dir, options, false, false)) {
        return false;
    }
    mount_dir = record->mount_dir;
    return true;
}

bool KvModuleUniversal::umount_recorded_directory(const char* signature,
                                                  SnapshotRecord* record) const {
    // The record names this run's mount, wherever it stands now; the path it was mounted at
    // proves nothing any more (a parent renamed, the mount moved, a link pointed elsewhere).
    if (record == nullptr || !record->may_be_mounted()) return true;
    return snapshot_mount::unmount(signature, *record);
}

bool KvModuleUniversal::umount_OS_snapshot() const {
    return umount_recorded_directory(kUmountSignature,
                                     os_snapshot_ ? &os_snapshot_->record() : nullptr);
}

bool KvModuleUniversal::remove_recorded_OS_snapshot(const char* signature, Snapshot& snapshot) {
    // Unmounts what may be mounted, or else removes the directories made for a mount that
    // failed; the destroy only once nothing of this run's is mounted.
    if (!snapshot_mount::unmount(signature, snapshot.record())) return false;
    return destroy_recorded(snapshot);
}

bool KvModuleUniversal::remove_OS_snapshot() {
    if (!use_snapshot_ || !os_snapshot_) return true;
    if (!os_snapshot_->record().live()) return true;
    return remove_recorded_OS_snapshot(kUmountSignature, *os_snapshot_);
}

bool KvModuleUniversal::create_OS_snapshot_multiple(const std::string& path, std::string& device,
                                                    bool mount, std::string& mount_dir,
                                                    std::string& mountpoint) {
    OsSnapshotSource source;
    if (!start_OS_snapshot(kCreateMultipleSignature, path, device, mountpoint, source)) {
        return false;
    }
    const std::string wanted =
        mount_dir.empty() ? options_.tmp_operation_directory + "/" + options_.task_id : mount_dir;
    if (mount && OS_snapshot_mount_directory(kCreateMultipleSignature, wanted).empty()) {
        return false;
    }
    std::unique_ptr<Snapshot> snapshot =
        SnapshotFactory::createSnapshot(source.info.type, snapshot_type_);
    if (!snapshot || !snapshot->check(source.device)) return false;
    if (!run_OS_snapshot_script(script_before_snapshot_, "before snapshot creation", "before")) {
        return false;
    }
    // Recorded before the provider's create runs; dropped again only when nothing of this
    // run's is left of it.
    os_snapshots_.push_back(OsSnapshot{std::move(snapshot)});
    const std::size_t index = os_snapshots_.size() - 1;
    const auto drop_if_gone = [this, index]() {
        const SnapshotRecord& record = os_snapshots_[index].snapshot->record();
        if (!record.live() && record.made_directories.empty()) {
            os_snapshots_.erase(os_snapshots_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        return false;
    };
    Snapshot& entry = *os_snapshots_[index].snapshot;
    if (!make_recorded_OS_snapshot(entry, source, device)) return drop_if_gone();
    if (mount) {
        if (!mount_recorded_OS_snapshot(kMountMultipleSignature, entry.record(), wanted,
                                        snapshot_mount_options(source.info), true, true)) {
            // Past this point nothing but this function knows of the snapshot: it is unmounted
            // and destroyed again rather than left behind.
            remove_recorded_OS_snapshot(kUmountMultipleSignature, entry);
            return drop_if_gone();
        }
        mount_dir = entry.record().mount_dir;
    }
    if (!run_OS_snapshot_script(script_after_snapshot_, "after snapshot creation", "after")) {
        remove_recorded_OS_snapshot(kUmountMultipleSignature, entry);
        return drop_if_gone();
    }
    mountpoint = source.mountpoint;
    defect_flag_ = false;
    return true;
}

SnapshotRecord* KvModuleUniversal::recorded_mount_at(const std::string& directory) const {
    std::string canonical;
    boost::system::error_code ec;
    if (!resolved_path(directory, canonical, ec)) canonical = directory;
    // The name the caller gave at the mount first: where it leads now proves nothing.
    for (const bool given : {true, false}) {
        for (const auto& entry : os_snapshots_) {
            SnapshotRecord& record = entry.snapshot->record();
            if (!record.may_be_mounted()) continue;
            if (given ? record.mount_dir_given == directory || record.mount_dir == directory
                      : record.mount_dir == canonical) {
                return &record;
            }
        }
    }
    return nullptr;
}

bool KvModuleUniversal::mount_OS_snapshot_multiple(const std::string& device,
                                                   std::string& mount_dir,
                                                   const std::string& options) const {
    if (mount_dir.empty()) mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
    for (const auto& entry : os_snapshots_) {
        SnapshotRecord& record = entry.snapshot->record();
        if (!record.mountable() || record.snapshot_device != device) continue;
        if (!mount_recorded_OS_snapshot(kMountMultipleSignature, record, mount_dir, options, true,
                                        true)) {
            return false;
        }
        mount_dir = record.mount_dir;
        return true;
    }
    KvLogStream(KvLogLvl::Error) << kMountMultipleSignature << ": " << device
                                 << " is no snapshot of this run ready to be mounted" << std::endl;
    return false;
}

bool KvModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_dir) const {
    SnapshotRecord* record = recorded_mount_at(mount_dir);
    if (record != nullptr) return umount_recorded_directory(kUmountMultipleSignature, record);
    // No mount of this run's was made there: nothing to unmount, but a directory outside the
    // temporary operation directory is refused all the same.
    try {
        if (!fs::exists(fs::symlink_status(mount_dir))) return true;
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kUmountMultipleSignature << ": " << korvessa::error_text(e) << std::endl;
        return false;
    }
    return !OS_snapshot_mount_directory(kUmountMultipleSignature, mount_dir).empty();
}

bool KvModuleUniversal::remove_all_OS_snapshots() {
    const bool single = remove_OS_snapshot();
    if (!use_snapshot_) return true;
    bool all_removed = single;
    for (auto& entry : os_snapshots_) {
        kv_interruption::service_point();
        if (!entry.snapshot->record().live()) continue;
        if (!remove_recorded_OS_snapshot(kUmountMultipleSignature, *entry.snapshot)) {
            all_removed = false;
        }
    }
    // A directory made for one mount that held another's mount directory too (tmp/n1 of
    // tmp/n1/a and tmp/n1/b) was kept while that one was mounted: it goes now that it is not.
    for (auto entry = os_snapshots_.rbegin(); entry != os_snapshots_.rend(); ++entry) {
        SnapshotRecord& record = entry->snapshot->record();
        if (!record.may_be_mounted() && !record.made_directories.empty()) {
            snapshot_mount::remove_made_directories(kUmountMultipleSignature, record, true);
        }
    }
    return all_removed;
}
