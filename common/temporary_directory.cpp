/*
 * Creates a directory with a name unique among processes by mkdtemp, and deletes it with all its
 * content when the owner is destroyed, reassigned or calls remove(). Ownership moves between
 * objects; a moved-from object holds an empty path, which is how remove() knows there is nothing
 * to delete.
 */
#include "common/temporary_directory.h"

#include <stdlib.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/kv_logger.h"

namespace fs = boost::filesystem;

namespace kv_files {

TemporaryDirectory TemporaryDirectory::create(const std::string& prefix) {
    const std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X in place, so it needs a writable, NUL-terminated copy; pattern's
    // own buffer is const.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        // errno is saved before building the exception, whose constructors may change it.
        const int error = errno;
        throw fs::filesystem_error(
            "mkdtemp", fs::path(pattern),
            boost::system::error_code(error, boost::system::system_category()));
    }
    return TemporaryDirectory(std::string(name.data()));
}

TemporaryDirectory::~TemporaryDirectory() {
    remove();
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
    if (this != &other) {
        // The held directory is deleted before taking other's, so assignment leaves no directory
        // without an owner.
        remove();
        path_ = std::exchange(other.path_, std::string());
    }
    return *this;
}

void TemporaryDirectory::remove() noexcept {
    if (path_.empty()) return;
    // path_ is emptied before deleting, so a later call or the destructor does not try again, even
    // after a failure.
    const std::string path = std::exchange(path_, std::string());
    boost::system::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return;
    // Logging may throw; catching here keeps remove() noexcept.
    try {
        KvLogStream(KvLogLvl::Error) << "Unable to remove the temporary directory " << path << ": "
                                     << ec.message() << std::endl;
    } catch (...) {
        // the directory stays behind either way
    }
}

}  // namespace kv_files
