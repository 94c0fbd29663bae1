/*
 * Maps a module and resource pair to a lock file in a fixed directory, creates the file when it is
 * missing, and locks it with a Boost file lock. resource_file_lock opens the file lock through the
 * /proc path of a descriptor of its own. After each lock it checks that the locked file is still
 * the one at the path, and reopens and retries when a holder's destructor removed it. Its
 * destructor removes the file when it can take the lock itself. resource_file_scoped_lock gives
 * the lock to a Boost scoped_lock, which releases it when the scope ends.
 */
#include "common/module_resource_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <utility>

#include "common/error_text.h"
#include "common/kv_hash.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"

namespace korvessa {
namespace module {

namespace fs = boost::filesystem;
namespace ipc = boost::interprocess;

namespace {

std::string quoted_name(const std::string& name) {
    return korvessa::as_quoted(name, '"', '\\');
}

// boost::interprocess::file_lock opens a descriptor of its own, without close-on-exec, and does
// not hand it out: every descriptor of this process on the file open as fd is marked
// close-on-exec, so that an archiver or tool that the holder starts gets no descriptor of the
// lock file (the lock itself, a record lock, is never inherited). Called right after the file
// lock is opened, before the module starts any program.
void close_on_exec_every_descriptor_of(int fd) {
    // Device and inode identify the lock file, whatever path another descriptor reached it by.
    struct stat file {};
    if (::fstat(fd, &file) != 0) throw ipc::interprocess_exception(ipc::error_info(errno));
    boost::system::error_code error;
    // Each entry of /proc/self/fd names one open descriptor of this process; the error-code form
    // turns a missing listing into the same exception type as the other failures.
    fs::directory_iterator entries("/proc/self/fd", error);
    if (error) throw ipc::interprocess_exception(ipc::error_info(error.value()));
    for (const auto& entry : entries) {
        int other = -1;
        try {
            // A name that is not a number is skipped rather than ending the scan.
            other = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat seen {};
        if (other == fd || ::fstat(other, &seen) != 0) continue;  // the listing's own, closed
        if (seen.st_dev != file.st_dev || seen.st_ino != file.st_ino) continue;
        // The current flags are read first, so that only FD_CLOEXEC is added to them.
        const int flags = ::fcntl(other, F_GETFD);
        if (flags < 0 || ::fcntl(other, F_SETFD, flags | FD_CLOEXEC) != 0) {
            throw ipc::interprocess_exception(ipc::error_info(errno));
        }
    }
}

}  // namespace

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module,
                                                            const std::string& resource) {
    // Only the first 8 hex characters of the hash name the file, so pairs whose hashes begin with
    // the same 8 characters share one lock file.
    const std::size_t hash_substr_length = 8;
    using digest = std::array<std::uint8_t, 32>;
    const std::string hash_text =
        korvessa::hash::to_string(korvessa::hash::sha::make_hash<digest>(module + resource));
    KvLogStream(KvLogLvl::Debug) << "module " << quoted_name(module) << " resource "
                                 << quoted_name(resource) << " hash string is " << hash_text << "."
                                 << " will be truncated to " << hash_substr_length
                                 << " characters at begin." << std::endl;
    return "Korvessa_MOD_mutex_" + hash_text.substr(0, hash_substr_length);
}

fs::path resource_lock_file_handler::make_lock_files_dir_path() {
    // A fixed absolute directory, so every process computes the same path for a pair.
    return fs::path("/opt/korvessa") / "var" / "korvessa-modules";
}

fs::path resource_lock_file_handler::make_lock_file_path(const std::string& name) {
    return make_lock_files_dir_path() / name;
}

resource_lock_file_handler::resource_lock_file_handler(std::string module, std::string resource)
    : module_name_(std::move(module)), resource_name_(std::move(resource)) {
    // The path is set before create(), which needs it; create() throws when neither the directory
    // nor the file can be made.
    path_ = make_lock_file_path(make_lock_file_name(module_name_, resource_name_));
    create();
}

void resource_lock_file_handler::create() const {
    // The file may still vanish after this check; open_file() handles that by creating it again.
    if (fs::exists(path_)) {
        return;
    }
    const fs::path parent = path_.parent_path();
    // Another process may create the directory first; only a directory still missing fails.
    if (!fs::exists(parent) && !fs::create_directories(parent) && !fs::is_directory(parent)) {
        KvLogStream(KvLogLvl::Error)
            << "lock file parent directories creation at " << parent << " fails!" << std::endl;
        throw std::runtime_error("unable to prepare resources lock file parent directories");
    }
    // An empty file is enough: the lock is a record lock, and the file's content is never read.
    std::ofstream file(path_.generic_string());
    if (!file.is_open()) {
        KvLogStream(KvLogLvl::Error)
            << "lock file " << path_ << " for module " << quoted_name(module_name_)
            << " with resource " << quoted_name(resource_name_) << " creation fails!" << std::endl;
        throw std::runtime_error("unable to create lock file");
    }
}

bool resource_lock_file_handler::remove() const noexcept {
    // A default-constructed or moved-from object has no path, so there is nothing to remove.
    if (path_.empty()) {
        return true;
    }
    boost::system::error_code ec;
    // The error-code overload does not throw; fs::remove also returns false when nothing stood at
    // the path, and that case is logged too.
    if (fs::remove(path_, ec)) {
        return true;
    }
    // Logging may throw, and an exception leaving this noexcept function would end the process.
    try {
        KvLogStream(KvLogLvl::Error)
            << "unable to remove lock file " << path_ << " for module " << quoted_name(module_name_)
            << " with resource " << quoted_name(resource_name_) << " (" << ec.to_string() << ")!"
            << std::endl;
    } catch (...) {
    }
    return false;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept {
    module_name_.swap(other.module_name_);
    resource_name_.swap(other.resource_name_);
    path_.swap(other.path_);
}

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : resource_lock_file_handler(std::move(module), std::move(resource)) {
    // The base constructor has already created the file; open_file() may still find it gone and
    // create it again.
    open_file();
}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept : resource_file_lock() {
    // This object starts empty and gives that empty state to other, whose destructor then returns
    // early on the empty names.
    swap(other);
}

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept {
    // The old state of this object goes to other; its lock is released, and its file possibly
    // removed, when other is destroyed.
    swap(other);
    return *this;
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
    resource_lock_file_handler::swap(other);
    file_.swap(other.file_);
    file_lock_.swap(other.file_lock_);
}

// Opens the file at the path, then the file lock through that descriptor, so that both refer to
// one file even if the path changes in between. A holder releasing its lock may remove the file
// just after it was created for us: then it is created again.
void resource_file_lock::open_file() {
    int fd;
    // ENOENT means the file was removed between create() and the open, so it is created again and
    // the open retried; any other error throws.
    while ((fd = ::open(path_.generic_string().c_str(), O_RDWR | O_CLOEXEC)) < 0) {
        if (errno != ENOENT) {
            throw ipc::interprocess_exception(ipc::error_info(errno));
        }
        create();
    }
    kv_files::FileDescriptor file(fd);
    // Opening through /proc/self/fd/N reaches the file this descriptor refers to, even if the path
    // now names another file.
    const std::string same_file = "/proc/self/fd/" + std::to_string(file.get());
    ipc::file_lock lock(same_file.c_str());
    // Runs before the members are replaced, so a throw here leaves this object as it was, and the
    // locals close their descriptors.
    close_on_exec_every_descriptor_of(file.get());
    // The previous members, empty or already closed, move into the locals and are destroyed on
    // return.
    file_.swap(file);
    file_lock_.swap(lock);
}

// Closing both descriptors drops a lock on a file that is no longer at the path.
void resource_file_lock::reopen() {
    {
        // Both descriptors move into locals that close at the end of this block; closing any
        // descriptor of a file drops every record lock this process has on that file.
        ipc::file_lock closed;
        file_lock_.swap(closed);
        kv_files::FileDescriptor gone;
        file_.swap(gone);
    }
    open_file();
}

bool resource_file_lock::locked_file_at_path() const {
    struct stat locked, current;
    if (::fstat(file_.get(), &locked) != 0 || ::stat(path_.c_str(), &current) != 0) {
        return false;
    }
    // False when the path is gone (stat fails) or names another file, such as one created by
    // another process after ours was removed.
    return locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
}

bool resource_file_lock::try_lock() {
    // Each success is kept only if the file is still at the path; otherwise reopen() drops the
    // lock on the removed file and the new file is tried. Returns false as soon as another process
    // holds the current file.
    while (file_lock_.try_lock()) {
        if (locked_file_at_path()) {
            return true;
        }
        reopen();
    }
    return false;
}

void resource_file_lock::lock() {
    for (;;) {
        // Blocks. A holder that removes the file and unlocks wakes this call on a file no longer
        // at the path, so the loop reopens and waits on the new file.
        file_lock_.lock();
        if (locked_file_at_path()) {
            return;
        }
        reopen();
    }
}

void resource_file_lock::unlock() {
    file_lock_.unlock();
}

resource_file_lock::~resource_file_lock() {
    // Default-constructed and moved-from objects hold nothing.
    if (resource_name_.empty() || module_name_.empty() || path_.empty()) {
        return;
    }
    try {
        // The file is removed only while this process holds the lock; a process waiting on the old
        // file finds it gone after the unlock and reopens.
        if (try_lock()) {
            KvLogStream(KvLogLvl::Debug) << "resource_file_lock dtor:"
                                         << " module " << quoted_name(module_name_) << ", resource "
                                         << quoted_name(resource_name_) << ", file lock path "
                                         << path_ << " -> try remove..." << std::endl;
            remove();
            // Unlocked after the removal, so no other process locks the file while it is being
            // removed; the members' destructors then close both descriptors.
            unlock();
        }
    } catch (const std::exception& e) {
        // try_lock() and reopen() may throw; the error is only logged, because a destructor must
        // not throw.
        try {
            KvLogStream(KvLogLvl::Error)
                << "file lock releasing fails (" << korvessa::error_text(e) << ")!" << std::endl;
        } catch (...) {
        }
    }
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : resource_lock_(&lock) {
    // Locking through resource_file_lock runs the path check; the scoped lock then takes ownership
    // without locking again and unlocks when it is destroyed.
    lock.lock();
    ipc::scoped_lock<ipc::file_lock> owned(lock.file_lock_, ipc::accept_ownership);
    lock_.swap(owned);
}

// Takes no lock and owns none.
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, ipc::defer_lock_type)
    : lock_(lock.file_lock_, ipc::defer_lock), resource_lock_(&lock) {}

// The caller must already hold the lock; it is released when this object is destroyed.
resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     ipc::accept_ownership_type)
    : lock_(lock.file_lock_, ipc::accept_ownership), resource_lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     ipc::try_to_lock_type)
    : resource_lock_(&lock) {
    // On failure the scoped lock is deferred and owns nothing, so destroying it unlocks nothing.
    if (lock.try_lock()) {
        ipc::scoped_lock<ipc::file_lock> owned(lock.file_lock_, ipc::accept_ownership);
        lock_.swap(owned);
    } else {
        ipc::scoped_lock<ipc::file_lock> deferred(lock.file_lock_, ipc::defer_lock);
        lock_.swap(deferred);
    }
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept
    : resource_file_scoped_lock() {
    // This object starts empty, so after the swap other owns nothing.
    swap(other);
}

resource_file_scoped_lock& resource_file_scoped_lock::operator=(
    resource_file_scoped_lock&& other) noexcept {
    swap(other);
    return *this;
}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept {
    lock_.swap(other.lock_);
    std::swap(resource_lock_, other.resource_lock_);
}

}  // namespace module
}  // namespace korvessa
