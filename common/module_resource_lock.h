#pragma once
// One exclusive lock file per (module, resource) pair, so that two module processes never work
// on one data source at once. The lock is a POSIX record lock: per process, and released by the
// system when the process ends.

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <string>

#include "common/file_descriptor.h"

namespace korvessa {
namespace module {

// Names the lock file of a pair and makes sure it exists.
class resource_lock_file_handler {
  public:
    // "Korvessa_MOD_mutex_" + 8 hex characters of the keyed hash of module + resource.
    static std::string make_lock_file_name(const std::string& module, const std::string& resource);
    static boost::filesystem::path make_lock_files_dir_path();
    static boost::filesystem::path make_lock_file_path(const std::string& name);

    resource_lock_file_handler() = default;
    // Creates the lock file (and its directory) unless it exists; throws when it cannot.
    resource_lock_file_handler(std::string module, std::string resource);

    void create() const;
    bool remove() const noexcept;

    const std::string& module_name() const { return module_name_; }
    const std::string& resource_name() const { return resource_name_; }
    const boost::filesystem::path& resource_lock_file_path() const { return path_; }

  protected:
    void swap(resource_lock_file_handler& other) noexcept;

    std::string module_name_;
    std::string resource_name_;
    boost::filesystem::path path_;
};

class resource_file_scoped_lock;

// The lock file opened for locking. Destroyed while no other process holds the lock, it
// removes the file.
//
// A lock taken is kept only if the locked file is still the one at the path: a holder's
// destructor removes the file, and a process that opened it before then must not lock the
// removed file while another creates and locks a new one.
class resource_file_lock : public resource_lock_file_handler {
  public:
    resource_file_lock() = default;
    resource_file_lock(std::string module, std::string resource);
    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;
    resource_file_lock(const resource_file_lock&) = delete;
    resource_file_lock& operator=(const resource_file_lock&) = delete;
    ~resource_file_lock();

    void swap(resource_file_lock& other) noexcept;

    // Without waiting; false when another process holds the lock.
    bool try_lock();
    // Waits until the lock is free.
    void lock();
    void unlock();

  private:
    friend class resource_file_scoped_lock;

    void open_file();
    void reopen();
    bool locked_file_at_path() const;

    // A descriptor of the lock file, kept open beside the file lock's own one on the same file.
    // Declared first so that the file lock's descriptor closes before it.
    kv_files::FileDescriptor file_;
    boost::interprocess::file_lock file_lock_;
};

// Holds a resource_file_lock's lock for a scope; the resource_file_lock must outlive it.
class resource_file_scoped_lock {
  public:
    resource_file_scoped_lock() = default;
    explicit resource_file_scoped_lock(resource_file_lock& lock);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);
    resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
    resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) = delete;
    // Releases the lock if this object owns it; errors of the release are swallowed.
    ~resource_file_scoped_lock() = default;

    void swap(resource_file_scoped_lock& other) noexcept;

  private:
    boost::interprocess::scoped_lock<boost::interprocess::file_lock> lock_;
    resource_file_lock* resource_lock_ = nullptr;
};

}  // namespace module
}  // namespace korvessa
