#include "framework/os_snapshot/snapshot_lvm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"

namespace {

const char* const kCreateSignature =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const "
    "string&, uintmax_t, std::string&)";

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
    snapshot_path_ = origin + "--kv--snap--" + task_id;
    const std::string cmd = "/sbin/lvcreate --size=" + std::to_string(size) +
                            "B --snapshot --name " +
                            kv_utils_common::shell_single_quoted(snapshot_path_) + " " +
                            kv_utils_common::shell_quote(origin);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        KvLogStream(KvLogLvl::Error)
            << kCreateSignature << ": Unable create LVM snapshot for " << origin << std::endl;
        KvLogStream(KvLogLvl::Error) << "Command: " << cmd << std::endl;
        KvLogStream(KvLogLvl::Error) << out << std::endl;
        KvLogStream(KvLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "The snapshot was created: " << snapshot_path_ << std::endl;
    const int error = readable_error(snapshot_path_);
    if (error == 0) {
        snapshot_device = snapshot_path_;
        return true;
    }
    KvLogStream(KvLogLvl::Error) << kCreateSignature
                                 << ": Unable to read LVM snapshot: " << snapshot_path_
                                 << ". Error: " << std::strerror(error) << std::endl;
    remove(device);
    KvLogStream(KvLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
    return false;
}

bool SnapshotLVM::remove(const std::string&) {
    if (snapshot_path_.empty()) {
        KvLogStream(KvLogLvl::Error)
            << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
            << std::endl;
        return false;
    }
    const std::string cmd = "/sbin/lvremove -y " + kv_utils_common::shell_quote(snapshot_path_);
    std::string out;
    if (kv_utils_common::execute_command(cmd, out) != 0) {
        KvLogStream(KvLogLvl::Error) << "SnapshotLVM: command: " << cmd << std::endl;
        KvLogStream(KvLogLvl::Error) << out << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path_ << std::endl;
    return true;
}
