/*
 * Takes, tries and releases an exclusive fcntl record lock over the whole file behind fd_. Each
 * call builds its range with whole_file, and any fcntl failure becomes an interprocess_exception
 * that carries errno.
 */
#include "common/file_record_lock.h"

#include <fcntl.h>

#include <boost/interprocess/exceptions.hpp>
#include <cerrno>

namespace korvessa {
namespace module {

namespace {

namespace ipc = boost::interprocess;

// The whole file, however long it grows.
struct flock whole_file(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

[[noreturn]] void fail() {
    // errno is read here, straight after the failing fcntl, before any other call can change it.
    throw ipc::interprocess_exception(ipc::error_info(errno));
}

}  // namespace

void file_record_lock::lock() {
    struct flock range = whole_file(F_WRLCK);
    if (::fcntl(fd_, F_SETLKW, &range) != 0) fail();
}

bool file_record_lock::try_lock() {
    struct flock range = whole_file(F_WRLCK);
    if (::fcntl(fd_, F_SETLK, &range) == 0) return true;
    // POSIX lets a conflicting lock fail with either EAGAIN or EACCES, so both mean "held
    // elsewhere" rather than an error.
    if (errno == EAGAIN || errno == EACCES) return false;
    fail();
}

void file_record_lock::unlock() {
    struct flock range = whole_file(F_UNLCK);
    // Releasing never waits, so F_SETLK is enough.
    if (::fcntl(fd_, F_SETLK, &range) != 0) fail();
}

}  // namespace module
}  // namespace korvessa
