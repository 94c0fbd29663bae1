#pragma once
// Free space of a file system and sizes of files, block devices and symbolic links. Failures
// are reported on stderr (with the C library's error text where there is one), not logged.

#include <cstdint>
#include <string>

namespace kv_utils_common {

// True when the file system of path has at least need bytes free for an unprivileged user.
bool check_free_space(const std::string& path, const unsigned long long& need);

// True when the file system of path has room for the content of file (a block device counts
// with its capacity).
bool check_free_space(const std::string& path, const std::string& file);

// The size of a regular file, or the capacity of a block device; 0 (with a line on stderr)
// for any other type or when path cannot be opened.
std::int64_t get_file_size(const std::string& path);

// The size that lstat gives a symbolic link (the length of its target text); 0 (with a line on
// stderr) when path is no symbolic link or cannot be examined.
std::int64_t get_symlink_size(const std::string& path);

}  // namespace kv_utils_common
