/*
 * Creates a secret file that must not exist yet, writes the secret into it, and removes the file
 * in the destructor. Every failure throws std::system_error carrying the errno value and the path.
 */
#include "common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "common/file_descriptor.h"

namespace kv_files {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

}  // namespace

SecretFile::SecretFile(std::string path, const std::string& secret) : path_(std::move(path)) {
    FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             S_IRUSR | S_IWUSR));
    if (!fd.valid()) {
        const int error = errno;
        // Not this file's: the destructor, which removes it, must not run.
        fail(error, "can't create the secret file", path_);
    }
    // fchmod sets 0600 whatever the umask took from the mode given to open. Each later step runs
    // only while error is still 0, so the first failure is the one reported.
    int error = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    if (error == 0) error = write_fully(fd.get(), secret);
    if (error == 0) error = fd.close();
    // The constructor throws next, so its destructor never runs; the file is therefore unlinked
    // here before the throw.
    if (error != 0) {
        ::unlink(path_.c_str());
        fail(error, "can't write the secret file", path_);
    }
}

SecretFile::~SecretFile() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        std::cerr << "Can't remove the secret file " << path_ << ": " << std::strerror(errno)
                  << std::endl;
    }
}

}  // namespace kv_files
