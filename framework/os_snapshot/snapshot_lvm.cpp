#include "framework/os_snapshot/snapshot_lvm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/os_snapshot/snapshot_tools.h"

namespace {

const char* const kCreateSignature =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const "
    "string&, uintmax_t, std::string&)";

const char* const kPresenceSignature = "Snapshot::Presence SnapshotLVM::presence() const";

// The device-mapper name of the logical volume lv of the volume group vg: each "-" of either
// doubled, the two joined by one "-".
std::string mapper_name(const std::string& vg, const std::string& lv) {
    std::string name;
    for (const std::string* part : {&vg, &lv}) {
        if (!name.empty()) name += '-';
        for (char c : *part) name += c == '-' ? std::string("--") : std::string(1, c);
    }
    return name;
}

// Opens path for reading and closes it again; 0, or the errno of the failed open.
int readable_error(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace

bool SnapshotLVM::check(const std::string&) {
    return true;
}

bool SnapshotLVM::create(const std::string& device, const std::string& device_name,
                         const std::string&, const std::string& task_id, uintmax_t size,
                         std::string& snapshot_device) {
    const std::string origin = "/dev/mapper/" + device_name;
    const std::string snapshot_path = origin + "--kv--snap--" + task_id;
    // The record names the volume from here on (remove then knows that create ran), and claims
    // it only from the step creating on.
    record_.step = SnapshotStep::not_made;
    record_.snapshot_device = snapshot_path;
    // A volume of that name that exists already is someone else's: only one that lvcreate
    // makes after it was seen missing is this run's.
    const Presence before = listed(snapshot_path, "");
    if (before != Presence::absent) {
        if (before == Presence::present) {
            KvLogStream(KvLogLvl::Error)
                << kCreateSignature << ": the logical volume " << snapshot_path
                << " exists already; it is not made or removed by this task. A run of this task "
                   "that was killed leaves its snapshot so: "
                << snapshot_tools::by_hand_steps("this task", snapshot_path,
                                                 "/sbin/lvremove -y " + snapshot_path)
                << std::endl;
        }
        KvLogStream(KvLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        return false;
    }
    record_.source_device = device;
    record_.handle = snapshot_path;
    // Only the volume that carries this tag is this run's: another run of the task may make one
    // of the same name meanwhile.
    record_.tag = "korvessa_run_" + snapshot_tools::unique_token();
    record_.step = SnapshotStep::creating;
    const std::string cmd = "/sbin/lvcreate --size=" + std::to_string(size) +
                            "B --snapshot --addtag " + record_.tag + " --name " +
                            kv_utils_common::shell_single_quoted(snapshot_path) + " " +
                            kv_utils_common::shell_quote(origin);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        KvLogStream(KvLogLvl::Error)
            << kCreateSignature << ": Unable create LVM snapshot for " << origin << std::endl;
        KvLogStream(KvLogLvl::Error) << "Command: " << cmd << std::endl;
        KvLogStream(KvLogLvl::Error) << out << std::endl;
        // lvcreate may have made the volume before it failed: with this call's tag it is this
        // run's, and it goes again.
        if (presence() == Presence::present) {
            remove_claimed(snapshot_path);
            KvLogStream(KvLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
            return false;
        }
        record_.step = SnapshotStep::not_made;
        if (listed(snapshot_path, "") == Presence::present) {
            KvLogStream(KvLogLvl::Error)
                << kCreateSignature << ": the logical volume " << snapshot_path
                << " shows after the failed command; it is not taken for this run's: if it is "
                   "left over, unmount and remove it by hand: /sbin/lvremove -y "
                << snapshot_path << std::endl;
        }
        KvLogStream(KvLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        return false;
    }
    record_.step = SnapshotStep::created;
    KvLogStream(KvLogLvl::Info) << "The snapshot was created: " << snapshot_path << std::endl;
    const int error = readable_error(snapshot_path);
    if (error == 0) {
        snapshot_device = snapshot_path;
        return true;
    }
    KvLogStream(KvLogLvl::Error) << kCreateSignature
                                 << ": Unable to read LVM snapshot: " << snapshot_path
                                 << ". Error: " << std::strerror(error) << std::endl;
    if (remove(device) && presence() == Presence::absent) {
        KvLogStream(KvLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
    } else {
        KvLogStream(KvLogLvl::Error)
            << kCreateSignature << ": the unreadable snapshot " << snapshot_path
            << " is not removed; when no run of this task works any more, remove it by hand: "
               "/sbin/lvremove -y "
            << snapshot_path << std::endl;
    }
    return false;
}

void SnapshotLVM::remove_claimed(const std::string& snapshot_path) {
    KvLogStream(KvLogLvl::Warning)
        << kCreateSignature << ": the logical volume " << snapshot_path
        << " shows after the failed command with this run's tag: it is removed again" << std::endl;
    if (remove(record_.source_device) && presence() == Presence::absent) {
        record_.step = SnapshotStep::not_made;
        return;
    }
    KvLogStream(KvLogLvl::Error) << kCreateSignature << ": the logical volume " << snapshot_path
                                 << " could not be removed; it stays recorded for the removal"
                                 << std::endl;
}

bool SnapshotLVM::remove(const std::string&) {
    if (record_.snapshot_device.empty()) {
        KvLogStream(KvLogLvl::Error)
            << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
            << std::endl;
        return false;
    }
    const Presence own = presence();
    if (own == Presence::unknown) return false;
    if (own == Presence::absent) return true;  // gone, or never this run's
    const std::string cmd = "/sbin/lvremove -y " + kv_utils_common::shell_quote(record_.handle);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        KvLogStream(KvLogLvl::Error) << "SnapshotLVM: command: " << cmd << std::endl;
        KvLogStream(KvLogLvl::Error) << out << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "LVM snapshot was removed: " << record_.handle << std::endl;
    return true;
}

Snapshot::Presence SnapshotLVM::presence() const {
    return claims() ? listed(record_.handle, record_.tag) : Presence::absent;
}

namespace {

// text without the blanks around it.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether the comma-separated list of tags holds tag; blanks around a tag are not part of it.
bool has_tag(const std::string& tags, const std::string& tag) {
    std::istringstream items(tags);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (trimmed(item) == tag) return true;
    }
    return false;
}

}  // namespace

Snapshot::Presence SnapshotLVM::listed(const std::string& path, const std::string& tag) const {
    std::string out;
    if (!snapshot_tools::run(kPresenceSignature,
                             "/sbin/lvs --noheadings --options vg_name,lv_name,lv_tags", out)) {
        return Presence::unknown;
    }
    const std::string wanted = path.substr(std::string("/dev/mapper/").size());
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string vg, lv, tags;
        if (!(fields >> vg >> lv) || mapper_name(vg, lv) != wanted) continue;
        std::getline(fields, tags);  // the rest of the line; none: no tags
        if (tag.empty() || has_tag(tags, tag)) return Presence::present;
    }
    return Presence::absent;
}
