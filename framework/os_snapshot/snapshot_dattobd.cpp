/*
 * Implements the Snapshot interface on the dattobd kernel module. dbdctl makes and destroys
 * snapshots, and the module's JSON status file, read with cat, is the only evidence of what
 * exists. check confirms the module is loaded and the device has no snapshot, then leaves a free
 * minor in minor_ for create to use. Before dbdctl runs, create records the source device, the
 * minor and a copy-on-write file named uniquely for this run. presence and remove then act only on
 * a status entry that matches all three. The status helpers log their Errors under the calling
 * method's signature string.
 */
#include "framework/os_snapshot/snapshot_dattobd.h"

#include <boost/json.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <set>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/os_snapshot/dattobd_status_file.h"
#include "framework/os_snapshot/snapshot_tools.h"

namespace {

// These strings are the prefixes of the Error lines that each operation writes.
const char* const kCreateSignature =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const "
    "string&, uintmax_t, std::string&)";
const char* const kRemoveSignature = "virtual bool SnapshotDattobd::remove(const string&)";
const char* const kExistsSignature =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::string&) const";
const char* const kFreeMinorSignature =
    "bool SnapshotDattobd::get_dattobd_free_minor(std::string&)";
const char* const kPresenceSignature = "Snapshot::Presence SnapshotDattobd::presence() const";

using snapshot_tools::unquoted_text;

// Whether the kernel module's status file shows path as valid JSON text: it writes paths
// between double quotes without escaping them.
bool reportable_path(const std::string& path) {
    // Refuses a double quote, a backslash, any byte below 0x20, and DEL; for example, a path
    // holding a tab is rejected.
    for (const char c : path) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Runs a command; on a non-zero status logs the command and its output under signature.
bool run_logged(const char* signature, const std::string& cmd) {
    std::string out;
    // Only the success flag is used; the command's output is thrown away.
    return snapshot_tools::run(signature, cmd, out);
}

// Reads the status file into status: a non-empty JSON object. False after an Error under
// signature when it cannot be read or is not such an object.
bool read_status(const char* signature, boost::json::object& status) {
    // The path comes from dattobd_status_file, so a redirected fixture is read the same way as the
    // kernel's file.
    const std::string cmd = "cat " + kv_utils_common::shell_quote(dattobd_status_file::path());
    std::string out;
    if (!snapshot_tools::run(signature, cmd, out)) return false;
    boost::json::value value;
    try {
        boost::system::error_code error;
        // The error_code overload reports malformed JSON without throwing, which leaves
        // std::bad_alloc as the only exception to catch.
        value = boost::json::parse(out, error);
        if (error) {
            KvLogStream(KvLogLvl::Error)
                << signature << ": json parsing failed: " << error.message() << std::endl;
            return false;
        }
    } catch (const std::bad_alloc& e) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": json parsing failed: " << e.what() << std::endl;
        return false;
    }
    if (!value.is_object()) {
        KvLogStream(KvLogLvl::Error) << signature << ": json value is not an object" << std::endl;
        return false;
    }
    // An empty object counts as a failure, so an empty status never leads to an answer of absent.
    if (value.as_object().empty()) {
        KvLogStream(KvLogLvl::Error) << signature << ": json object value is empty" << std::endl;
        return false;
    }
    status = std::move(value.as_object());
    return true;
}

// The object that one element of "devices" must be; nullptr after an Error under signature.
const boost::json::object* device_entry(const char* signature, const boost::json::value& item) {
    if (!item.is_object()) {
        KvLogStream(KvLogLvl::Error) << signature << ": json value is not an object" << std::endl;
        return nullptr;
    }
    if (item.as_object().empty()) {
        KvLogStream(KvLogLvl::Error) << signature << ": json object value is empty" << std::endl;
        return nullptr;
    }
    return &item.as_object();
}

// The "devices" array of the status; nullptr when there is none, and also, after an Error under
// signature, when it is not an array (then not_array is set).
const boost::json::array* devices_of(const char* signature, const boost::json::object& status,
                                     bool& not_array) {
    not_array = false;
    // The first member named "devices" decides. With no such member the result is nullptr with
    // not_array false, and each caller treats that case its own way.
    for (const auto& member : status) {
        if (member.key() != "devices") continue;
        if (!member.value().is_array()) {
            KvLogStream(KvLogLvl::Error)
                << signature << ": json value is not an array" << std::endl;
            not_array = true;
            return nullptr;
        }
        return &member.value().as_array();
    }
    return nullptr;
}

}  // namespace

bool SnapshotDattobd::is_dattobd_ready() const {
    std::string out;
    // Succeeds only when grep finds a line beginning with "dattobd" and the pipeline exits with 0.
    return kv_utils_common::execute_command("/sbin/lsmod | grep ^dattobd", out) == 0;
}

bool SnapshotDattobd::check(const std::string& device) {
    if (!is_dattobd_ready()) {
        KvLogStream(KvLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
        return false;
    }
    bool exists = false;
    // When a snapshot of the device is found, minor_ receives its minor, and the messages below
    // print that minor.
    if (!is_dattobd_snapshot_exists(device, exists, minor_)) {
        KvLogStream(KvLogLvl::Error)
            << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the "
               "device: "
            << device << std::endl;
        return false;
    }
    if (exists) {
        KvLogStream(KvLogLvl::Warning)
            << "Can't create dattobd snapshot of the device " << device
            << ". The snapshot exists: /dev/datto" << minor_ << std::endl;
        KvLogStream(KvLogLvl::Warning)
            << "You can remove it by hand if you are sure it is obsoleted. Command to destroy "
               "the snapshot: "
            << "dbdctl destroy " << minor_ << std::endl;
        KvLogStream(KvLogLvl::Error)
            << "SnapshotDattobd::check: the snapshot /dev/datto" << minor_ << " of " << device
            << " exists already; it is not made or removed by this run. A run of a task that was "
               "killed leaves its snapshot so: "
            << snapshot_tools::by_hand_steps("that task", "/dev/datto" + minor_,
                                             "dbdctl destroy " + minor_)
            << std::endl;
        return false;
    }
    // Overwrites minor_ with the minor that create will use; create depends on a successful check
    // having run first.
    if (!get_dattobd_free_minor(minor_)) {
        KvLogStream(KvLogLvl::Error)
            << "Can't get free minor of dattobd to create snapshot" << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Free dattobd minor to create a snapshot: " << minor_
                                << std::endl;
    return true;
}

bool SnapshotDattobd::create(const std::string& device, const std::string&,
                             const std::string& mount_point, const std::string& task_id,
                             uintmax_t size, std::string& snapshot_device) {
    // Converts bytes to whole MiB, rounding down: 10737418240 bytes gives 10240. A quotient above
    // 2147483647 is refused, and a size under 1 MiB gives 0.
    if (size / 1048576 > static_cast<uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
        KvLogStream(KvLogLvl::Error) << kCreateSignature << ": a cache of " << size
                                     << " bytes is too large for dbdctl" << std::endl;
        return false;
    }
    const auto cache_mib = static_cast<std::int32_t>(size / 1048576);
    // Named for this run alone: a snapshot that another run of the task sets up meanwhile, of
    // the same device and minor, is never taken for this one's.
    const std::string cow_file =
        mount_point + "/.korvessa_dattobd_" + task_id + "." + snapshot_tools::unique_token();
    // The kernel module prints both paths into its JSON status as they are; a snapshot whose
    // status could not be read back could never be found and destroyed again.
    for (const std::string* path : {&device, &cow_file}) {
        if (!reportable_path(*path)) {
            KvLogStream(KvLogLvl::Error)
                << kCreateSignature
                << ": dattobd can't report a path that holds a double quote, a backslash or a "
                   "control character: "
                << *path << std::endl;
            return false;
        }
    }
    const std::string cmd = "dbdctl setup-snapshot -f " + std::to_string(cache_mib) + " " +
                            kv_utils_common::shell_quote(device) + " " +
                            kv_utils_common::shell_quote(cow_file) + " " +
                            kv_utils_common::shell_quote(minor_);
    // From here on a snapshot of minor_ for device with this copy-on-write file is this run's
    // while dbdctl's outcome is unknown.
    record_.source_device = device;
    // The device path is built from the minor that check chose.
    record_.snapshot_device = "/dev/datto" + minor_;
    record_.handle = minor_;
    // Stores the path relative to the mount point: "/data/x" becomes "/x", and with a mount point
    // of "/" it becomes "x". is_recorded_entry only matches it as a suffix.
    record_.cow_file = cow_file.substr(mount_point.size());
    // The record is complete before dbdctl runs, so a removal after an interruption can still find
    // the snapshot.
    record_.step = SnapshotStep::creating;
    if (!run_logged(kCreateSignature, cmd)) {
        // dbdctl may have made the snapshot before it failed: with this call's copy-on-write
        // file it is this run's, and it goes again.
        if (presence() == Presence::present) {
            destroy_claimed(device);
            return false;
        }
        // With the step at not_made, claims() is false, so presence and remove never treat
        // anything as this run's.
        record_.step = SnapshotStep::not_made;
        report_unclaimed(device);
        return false;
    }
    record_.step = SnapshotStep::created;
    snapshot_device = record_.snapshot_device;
    KvLogStream(KvLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
    return true;
}

void SnapshotDattobd::destroy_claimed(const std::string& device) {
    KvLogStream(KvLogLvl::Warning)
        << kCreateSignature << ": the snapshot " << record_.snapshot_device << " of " << device
        << " shows after the failed command with this run's copy-on-write file: it is destroyed "
           "again"
        << std::endl;
    // Success needs both a successful remove and a later status without the entry. Otherwise the
    // step stays creating, so the later removal tries again.
    if (remove(device) && presence() == Presence::absent) {
        record_.step = SnapshotStep::not_made;
        return;
    }
    KvLogStream(KvLogLvl::Error) << kCreateSignature << ": the snapshot " << record_.snapshot_device
                                 << " of " << device
                                 << " could not be destroyed; it stays recorded for the removal"
                                 << std::endl;
}

void SnapshotDattobd::report_unclaimed(const std::string& device) const {
    boost::json::object status;
    // This only reports: when the status is unreadable or badly shaped, it stops after the
    // helpers' Errors.
    if (!read_status(kExistsSignature, status)) return;
    bool not_array = false;
    const boost::json::array* devices = devices_of(kExistsSignature, status, not_array);
    if (devices == nullptr) return;
    for (const auto& item : *devices) {
        const boost::json::object* entry = device_entry(kExistsSignature, item);
        if (entry == nullptr) return;
        const boost::json::value* shown = entry->if_contains("block_device");
        const boost::json::value* minor = entry->if_contains("minor");
        // Entries without "block_device" or "minor", and entries of other devices, are skipped.
        // Only the first entry of this device is reported, and then the loop returns.
        if (shown == nullptr || minor == nullptr || unquoted_text(*shown) != device) continue;
        const boost::json::value* cow = entry->if_contains("cow_file");
        const std::string cow_file = cow == nullptr ? std::string() : unquoted_text(*cow);
        // The step is already not_made here, so remove will never destroy this snapshot; the
        // message leaves it to a person.
        if (is_recorded_entry(*entry)) {
            // Its copy-on-write file is this call's: the failed command made it all the same.
            KvLogStream(KvLogLvl::Error)
                << kCreateSignature << ": the snapshot /dev/datto" << unquoted_text(*minor)
                << " of " << device
                << " shows after the failed command; it is not taken for this run's: if it is "
                   "left over, unmount and destroy it by hand: dbdctl destroy "
                << unquoted_text(*minor) << std::endl;
        } else {
            KvLogStream(KvLogLvl::Error)
                << kCreateSignature << ": the snapshot /dev/datto" << unquoted_text(*minor)
                << " of " << device
                << " shows after the failed command; it is another run's (its copy-on-write file "
                   "is "
                << cow_file << "), and it is left alone" << std::endl;
        }
        return;
    }
}

bool SnapshotDattobd::remove(const std::string&) {
    // claims() is false while the step is not_made or the handle is empty.
    if (!claims()) return true;  // nothing was ever set up by this run
    // A status that cannot be read or understood may well list the snapshot: not done.
    const Presence own = presence();
    // An unknown presence fails the removal instead of assuming the snapshot is gone, so the
    // snapshot stays recorded.
    if (own == Presence::unknown) return false;
    if (own == Presence::absent) return true;
    // The destroy is done by minor only, and only after presence has matched the minor, the device
    // and the copy-on-write file.
    const std::string cmd = "dbdctl destroy " + kv_utils_common::shell_quote(record_.handle);
    if (!run_logged(kRemoveSignature, cmd)) return false;
    KvLogStream(KvLogLvl::Info) << "Dattobd snapshot was destroyed: " << record_.snapshot_device
                                << std::endl;
    return true;
}

Snapshot::Presence SnapshotDattobd::presence() const {
    // Without a claim, the status file is not read at all.
    if (!claims()) return Presence::absent;
    boost::json::object status;
    if (!read_status(kPresenceSignature, status)) return Presence::unknown;
    bool not_array = false;
    const boost::json::array* devices = devices_of(kPresenceSignature, status, not_array);
    if (not_array) return Presence::unknown;
    // A status without a "devices" member lists no snapshot, so the result is absent.
    if (devices == nullptr) return Presence::absent;
    for (const auto& item : *devices) {
        const boost::json::object* entry = device_entry(kPresenceSignature, item);
        // One malformed element makes the whole answer unknown instead of being skipped.
        if (entry == nullptr) return Presence::unknown;
        if (is_recorded_entry(*entry)) return Presence::present;
    }
    return Presence::absent;
}

bool SnapshotDattobd::is_recorded_entry(const boost::json::object& entry) const {
    const boost::json::value* minor = entry.if_contains("minor");
    const boost::json::value* device = entry.if_contains("block_device");
    const boost::json::value* cow_file = entry.if_contains("cow_file");
    if (minor == nullptr || device == nullptr || cow_file == nullptr) return false;
    // The kernel module shows the copy-on-write file relative to the root of the file system
    // that holds it, and that file's name holds the task id.
    const std::string cow = unquoted_text(*cow_file);
    const std::string& own = record_.cow_file;
    // The status path must end with the recorded one. For example, with "/.cow" recorded,
    // "/sub/.cow" matches and "/.cow2" does not.
    return unquoted_text(*minor) == record_.handle &&
           unquoted_text(*device) == record_.source_device && cow.size() >= own.size() &&
           cow.compare(cow.size() - own.size(), own.size(), own) == 0;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& device, bool& exists,
                                                 std::string& minor) const {
    exists = false;
    boost::json::object status;
    if (!read_status(kExistsSignature, status)) return false;
    bool not_array = false;
    const boost::json::array* devices = devices_of(kExistsSignature, status, not_array);
    // A status without "devices" means no snapshot exists (true, and exists stays false); a
    // "devices" member that is not an array is a failure.
    if (devices == nullptr) return !not_array;
    for (const auto& item : *devices) {
        const boost::json::object* entry = device_entry(kExistsSignature, item);
        if (entry == nullptr) return false;
        bool matching = false;
        std::string entry_minor;
        // An entry matches by block_device alone; when "minor" appears more than once, the last
        // one wins.
        for (const auto& member : *entry) {
            if (member.key() == "block_device" && unquoted_text(member.value()) == device) {
                matching = true;
            } else if (member.key() == "minor") {
                entry_minor = unquoted_text(member.value());
            }
        }
        if (matching) {
            // minor is written only for a matching entry; otherwise the caller's value is left
            // unchanged.
            minor = entry_minor;
            exists = true;
            return true;
        }
    }
    return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& minor) {
    boost::json::object status;
    if (!read_status(kFreeMinorSignature, status)) return false;
    bool not_array = false;
    const boost::json::array* devices = devices_of(kFreeMinorSignature, status, not_array);
    // Unlike is_dattobd_snapshot_exists, this treats a status without "devices" as a failure.
    if (devices == nullptr) return false;
    std::set<std::int32_t> used;
    for (const auto& item : *devices) {
        const boost::json::object* entry = device_entry(kFreeMinorSignature, item);
        if (entry == nullptr) return false;
        for (const auto& member : *entry) {
            if (member.key() != "minor") continue;
            const std::string text = unquoted_text(member.value());
            try {
                // std::stoi reads "3x" as 3, and it throws for text with no leading number or a
                // value outside the int range.
                used.insert(std::stoi(text));
            } catch (const std::exception&) {
                KvLogStream(KvLogLvl::Error)
                    << kFreeMinorSignature << ": can't convert " << text << " to int" << std::endl;
                return false;
            }
        }
    }
    // Picks one above the largest minor in use, so gaps are not reused: {0, 1, 5} gives "6", and
    // an empty set gives "0". The widening to long long keeps 2147483647 + 1 from overflowing.
    minor = used.empty() ? "0" : std::to_string(static_cast<long long>(*used.rbegin()) + 1);
    return true;
}
