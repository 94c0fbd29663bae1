/*
 * Creates a file only if nothing stands at the path, never through a link, and returns its
 * descriptor with error set to 0 or to errno.
 */
#include "common/new_file.h"

#include <fcntl.h>

#include <cerrno>

namespace kv_files {

FileDescriptor create_new_file(const std::string& path, mode_t mode, int& error) {
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    error = fd.valid() ? 0 : errno;
    return fd;
}

}  // namespace kv_files
