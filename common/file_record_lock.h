#pragma once
// An exclusive POSIX record lock on a whole file, taken through a descriptor that the caller
// owns and opened close-on-exec, so that the programs a holder starts get no descriptor of the
// file. boost::interprocess::file_lock does the same locking but opens a descriptor of its own
// without close-on-exec.

namespace korvessa {
namespace module {

// Works the lock of the file open as fd (-1: none), which must stay open while this object is
// used; the lock belongs to the process and goes when any of its descriptors of the file
// closes. Meets the Mutex interface of boost::interprocess::scoped_lock. Errors of fcntl (an
// interrupted wait among them) throw boost::interprocess::interprocess_exception, as
// boost::interprocess::file_lock's do. Used by one thread at a time.
class file_record_lock {
  public:
    file_record_lock() = default;
    explicit file_record_lock(int fd) : fd_(fd) {}

    // Waits until the lock is free, then takes it.
    void lock();
    // Without waiting: true when taken (or held by this process already), false when another
    // process holds it.
    bool try_lock();
    void unlock();

    void swap(file_record_lock& other) noexcept {
        const int fd = fd_;
        fd_ = other.fd_;
        other.fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace module
}  // namespace korvessa
