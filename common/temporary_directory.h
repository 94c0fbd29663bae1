#pragma once
// A work directory of one process's own: made under the system's temporary directory with a
// name no other process holds, and removed with all its content when its owner is done.

#include <string>
#include <utility>

namespace kv_files {

class TemporaryDirectory {
  public:
    // Holds no directory.
    TemporaryDirectory() = default;
    // Creates prefix + six random characters in the system's temporary directory (TMPDIR, else
    // /tmp), mode 0700, by mkdtemp. Throws boost::filesystem::filesystem_error when it cannot.
    static TemporaryDirectory create(const std::string& prefix);

    // Removes the directory it holds (remove()).
    ~TemporaryDirectory();
    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // The directory's absolute path; empty when none is held.
    const std::string& path() const { return path_; }

    // Removes the directory with all its content and holds none afterwards. Never throws: what
    // cannot be removed is left behind, with an Error naming it. Any thread, one at a time.
    void remove() noexcept;

  private:
    explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

}  // namespace kv_files
