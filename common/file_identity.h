#pragma once
// The identity of a directory entry at one moment: its device, inode and birth time, links not
// followed. A run records it when it makes a file or directory and compares it before it
// removes one, so that something put at the same path later (even on an inode number used
// again) is not taken for its own.
//
// The birth time has the file system clock's tick (milliseconds), and a freed inode number is
// given to the next new file at once: an entry removed and made again within one tick compares
// equal. A caller that must tell them apart holds its entry open from its making until it
// compares (an inode held open is never given to another file).
//
// That proof needs the birth time. Where the file system keeps none (ext3, ext4 with 128-byte
// inodes, XFS v4, ...: birth_time_kept false, both birth fields 0), two equal identities prove
// only that the same device and inode number stand there: an entry made after the recorded one
// was removed may get its inode number again and compare equal. Such an identity proves nothing
// about sameness, and a caller that must not remove someone else's entry cannot rely on it.

#include <cstdint>
#include <string>

namespace kv_files {

struct FileIdentity {
    std::uint32_t device_major = 0, device_minor = 0;
    std::uint64_t inode = 0;
    std::uint32_t type = 0;         // the S_IFMT bits of the entry's mode
    std::int64_t born_seconds = 0;  // 0 with born_nanoseconds when no birth time is kept
    std::uint32_t born_nanoseconds = 0;
    bool birth_time_kept = false;  // the file system reported a birth time (see above)
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what stands at path now (a symbolic link itself, not its target); false,
// with errno set, when nothing can be examined there.
bool identity_of(const std::string& path, FileIdentity& identity);

}  // namespace kv_files
