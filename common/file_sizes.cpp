/*
 * Answers whether a file system has room for a given byte count or for a file's content, and gives
 * the size of a regular file, block device or symbolic link. available_bytes gets free space from
 * statfs. ReadOnlyFile supplies a descriptor that is closed on every return for lseek, fstat and
 * ioctl. Failures are printed with perror or as a line on stderr and turn into false or 0, never
 * an exception.
 */
#include "common/file_sizes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "common/error_text.h"

namespace kv_utils_common {
namespace {

// A read-only descriptor closed on every path. Opened without waiting, so that a FIFO without
// a writer cannot hold the caller.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() {
        // A failed open leaves -1, which must not be closed.
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_;
};

void report_errno(const std::string& text) {
    std::perror(text.c_str());
}

// The bytes available to an unprivileged user, or false when statfs fails.
bool available_bytes(const std::string& path, unsigned long long& bytes) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        report_errno("Can't call statfs for: " + path);
        return false;
    }
    // f_bavail counts blocks free to unprivileged users, and f_bsize is their size: 1000 blocks of
    // 4096 give 4096000 bytes. Both are widened first so the product cannot wrap.
    bytes = static_cast<unsigned long long>(info.f_bavail) *
            static_cast<unsigned long long>(info.f_bsize);
    return true;
}

}  // namespace

bool check_free_space(const std::string& path, const unsigned long long& need) {
    // Building the std::string error texts can throw std::bad_alloc; the catch turns that into
    // false.
    try {
        unsigned long long available = 0;
        return available_bytes(path, available) && available >= need;
    } catch (const std::exception& e) {
        std::cerr << "kv_utils_common::check_free_space: " << korvessa::error_text(e) << std::endl;
        return false;
    }
}

bool check_free_space(const std::string& path, const std::string& file) {
    try {
        unsigned long long available = 0;
        if (!available_bytes(path, available)) return false;
        const ReadOnlyFile input(file);
        if (!input.is_open()) {
            report_errno("Can't open: " + file);
            return false;
        }
        // Seeking to the end gives the length of a regular file and the capacity of a block device
        // alike, where st_size would be 0 for a device.
        const off_t size = ::lseek(input.fd(), 0, SEEK_END);
        if (size < 0) {
            report_errno("Can't lseek: " + file);
            return false;
        }
        // A negative size was refused above, so this cast is exact.
        return available >= static_cast<unsigned long long>(size);
    } catch (const std::exception& e) {
        std::cerr << "kv_utils_common::check_free_space: " << korvessa::error_text(e) << std::endl;
        return false;
    }
}

std::int64_t get_file_size(const std::string& path) {
    const ReadOnlyFile input(path);
    struct stat info {};
    if (!input.is_open() || ::fstat(input.fd(), &info) != 0) {
        report_errno("get_file_size: open input_file: " + path + ": ");
        return 0;
    }
    if (S_ISBLK(info.st_mode)) {
        unsigned long sectors = 0;
        // BLKGETSIZE counts 512-byte sectors whatever the device's own sector size.
        if (::ioctl(input.fd(), BLKGETSIZE, &sectors) != 0) {
            report_errno("get_file_size: BLKGETSIZE: " + path + ": ");
            return 0;
        }
        // The widening comes before the multiply, so 2097152 sectors give 1073741824 bytes without
        // wrapping an unsigned long of 32 bits.
        return static_cast<std::int64_t>(sectors) * 512;
    }
    if (S_ISREG(info.st_mode)) return info.st_size;
    std::cerr << "get_file_size: wrong input file type" << path << std::endl;
    return 0;
}

std::int64_t get_symlink_size(const std::string& path) {
    struct stat info {};
    // lstat examines the link itself, not the file it points to.
    if (::lstat(path.c_str(), &info) != 0) {
        report_errno("get_symlink_size: lstat: " + path);
        return 0;
    }
    if (S_ISLNK(info.st_mode)) return info.st_size;
    std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!"
              << std::endl;
    return 0;
}

}  // namespace kv_utils_common
