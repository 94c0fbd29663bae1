/*
 * Holds one descriptor number and closes it on reset, close or destruction; write_fully calls
 * write until the whole buffer is out.
 */
#include "common/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace kv_files {

FileDescriptor::~FileDescriptor() {
    reset();
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int FileDescriptor::close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
}

int write_fully(int fd, const std::string& data) {
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // A write that returns 0 would otherwise loop forever, so it ends with EIO.
        if (written == 0) return EIO;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace kv_files
