/*
 * Reads an entry's device, inode, type and birth time with statx, and compares two such records
 * field by field.
 */
#include "common/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kv_files {

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device_major == other.device_major && device_minor == other.device_minor &&
           inode == other.inode && type == other.type && born_seconds == other.born_seconds &&
           born_nanoseconds == other.born_nanoseconds && birth_time_kept == other.birth_time_kept;
}

bool identity_of(const std::string& path, FileIdentity& identity) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
                &st) != 0) {
        return false;
    }
    // Reset first, so without a birth time both birth fields stay 0 and birth_time_kept stays
    // false.
    identity = FileIdentity{};
    identity.device_major = st.stx_dev_major;
    identity.device_minor = st.stx_dev_minor;
    identity.inode = st.stx_ino;
    identity.type = st.stx_mode & S_IFMT;
    // stx_mask tells which fields were filled; STATX_BTIME can be missing even when asked for.
    if ((st.stx_mask & STATX_BTIME) != 0) {
        identity.born_seconds = st.stx_btime.tv_sec;
        identity.born_nanoseconds = st.stx_btime.tv_nsec;
        identity.birth_time_kept = true;
    }
    return true;
}

}  // namespace kv_files
