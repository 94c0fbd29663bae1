#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/file_descriptor.h"

namespace kv_files {
namespace {

namespace fs = boost::filesystem;

std::string failure(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The file that a write to path really changes: a symbolic link is followed, so the link
// itself stays in place.
fs::path replaced_target(const std::string& path) {
    boost::system::error_code ec;
    const fs::path target(path);
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) return resolved;
    // A dangling link: create what it points at.
    const fs::path pointed = fs::read_symlink(target, ec);
    if (ec) return target;
    return pointed.is_absolute() ? pointed : target.parent_path() / pointed;
}

// A uniquely named file, created for writing beside the target and removed again unless it
// has been renamed into place.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool create(const fs::path& target, std::string& error) {
        std::random_device seed;
        const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name =
                (dir / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) +
                        "." + std::to_string(seed())))
                    .string();
            fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd_.valid()) {
                path_ = name;
                return true;
            }
            if (errno != EEXIST) {
                error = failure("cannot create a file beside", target.string());
                return false;
            }
        }
        error = failure("no free temporary name beside", target.string());
        return false;
    }

    bool write_all(const std::string& content, std::string& error) {
        errno = write_fully(fd_.get(), content);
        if (errno == 0) return true;
        error = failure("cannot write", path_);
        return false;
    }

    // Takes over the permission bits and, where allowed, the owner of the file it replaces.
    bool copy_attributes_of(const fs::path& target, std::string& error) {
        struct stat old {};
        if (::stat(target.c_str(), &old) != 0) {
            if (errno == ENOENT) return true;
            error = failure("cannot examine", target.string());
            return false;
        }
        if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) {
            error = failure("cannot set the mode of", path_);
            return false;
        }
        // Only a privileged process may give a file away; others keep their own ownership.
        if (::fchown(fd_.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
            error = failure("cannot set the owner of", path_);
            return false;
        }
        return true;
    }

    bool sync_and_close(std::string& error) {
        if (::fsync(fd_.get()) != 0) {
            error = failure("cannot flush", path_);
            return false;
        }
        errno = fd_.close();
        if (errno == 0) return true;
        error = failure("cannot close", path_);
        return false;
    }

    bool rename_to(const fs::path& target, std::string& error) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            error = failure("cannot rename over", target.string());
            return false;
        }
        path_.clear();
        return true;
    }

  private:
    FileDescriptor fd_;
    std::string path_;
};

}  // namespace

bool replace_file(const std::string& path, const std::string& content, std::string& error) {
    const fs::path target = replaced_target(path);
    TemporaryFile temporary;
    return temporary.create(target, error) && temporary.write_all(content, error) &&
           temporary.copy_attributes_of(target, error) && temporary.sync_and_close(error) &&
           temporary.rename_to(target, error);
}

}  // namespace kv_files
