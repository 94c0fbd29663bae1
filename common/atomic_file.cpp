#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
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

// The file-creation mask of the process, read without changing it (umask(2) can only set it,
// which would race with other threads). Where it cannot be read, everything but the owner's
// bits counts as masked.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
            break;
        }
    }
    return 077;
}

// The permission bits and owner that the new content is to have.
struct Attributes {
    mode_t mode = 0;
    bool keep_owner = false;  // false: a new file, owned by the process
    uid_t uid = 0;
    gid_t gid = 0;
};

// Those of the file that target replaces; for a new file 0666 less the umask.
bool attributes_for(const fs::path& target, Attributes& attributes, std::string& error) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        attributes = {static_cast<mode_t>(old.st_mode & 07777), true, old.st_uid, old.st_gid};
        return true;
    }
    if (errno != ENOENT) {
        error = failure("cannot examine", target.string());
        return false;
    }
    attributes.mode = 0666 & ~current_umask();
    return true;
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
            // Readable by nobody else until it has taken the attributes of its target.
            fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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

    // Gives the file the owner (where allowed) and then the permission bits it is to have: the
    // owner first, since a change of owner clears the set-user-ID and set-group-ID bits.
    bool take(const Attributes& attributes, std::string& error) {
        // Only a privileged process may give a file away; others keep their own ownership.
        if (attributes.keep_owner && ::fchown(fd_.get(), attributes.uid, attributes.gid) != 0 &&
            errno != EPERM) {
            error = failure("cannot set the owner of", path_);
            return false;
        }
        if (::fchmod(fd_.get(), attributes.mode) != 0) {
            error = failure("cannot set the mode of", path_);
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
    Attributes attributes;
    if (!attributes_for(target, attributes, error)) return false;
    TemporaryFile temporary;
    return temporary.create(target, error) && temporary.take(attributes, error) &&
           temporary.write_all(content, error) && temporary.sync_and_close(error) &&
           temporary.rename_to(target, error);
}

}  // namespace kv_files
