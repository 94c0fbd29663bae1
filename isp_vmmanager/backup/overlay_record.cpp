#include "isp_vmmanager/backup/overlay_record.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace overlay_record {

bool Record::Identity::operator==(const Identity& other) const {
    return device_major == other.device_major && device_minor == other.device_minor &&
           inode == other.inode && born_seconds == other.born_seconds &&
           born_nanoseconds == other.born_nanoseconds;
}

bool Record::identity_of(const std::string& path, Identity& identity) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) {
        return false;
    }
    identity = Identity{};
    identity.device_major = st.stx_dev_major;
    identity.device_minor = st.stx_dev_minor;
    identity.inode = st.stx_ino;
    if ((st.stx_mask & STATX_BTIME) != 0) {
        identity.born_seconds = st.stx_btime.tv_sec;
        identity.born_nanoseconds = st.stx_btime.tv_nsec;
    }
    return true;
}

bool Record::note(const std::string& path) {
    Identity identity;
    if (!identity_of(path, identity)) return false;
    files_[path] = identity;
    return true;
}

bool Record::holds(const std::string& path) const {
    const auto found = files_.find(path);
    Identity identity;
    return found != files_.end() && identity_of(path, identity) && identity == found->second;
}

void Record::forget(const std::string& path) {
    files_.erase(path);
}

}  // namespace overlay_record
