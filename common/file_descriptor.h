#pragma once
// An owned file descriptor and the complete write of a buffer to one.

#include <string>

namespace kv_files {

// Owns fd (-1: none) and closes it when it goes; a close error is then lost, so a caller that
// must know it calls close() itself. Not copied; used by one thread at a time.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held (if any) and takes fd.
    void reset(int fd = -1);
    // Closes now: 0, or the error number of close (the descriptor is given up either way).
    int close();
    void swap(FileDescriptor& other) noexcept {
        const int fd = fd_;
        fd_ = other.fd_;
        other.fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Writes all of data to fd, again after interruptions and short writes: 0, or the error number
// of the write that failed (EIO for a write that wrote nothing).
int write_fully(int fd, const std::string& data);

}  // namespace kv_files
