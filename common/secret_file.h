#pragma once
// A secret handed to a tool through a file instead of its command line, which every local user
// can read in /proc: the file is created new with mode 0600, holds the secret alone and is
// removed when the owner goes, whatever path the work took.

#include <string>

namespace kv_files {

class SecretFile {
  public:
    // Writes secret into a file made new at path. Anything that stands there already (a file,
    // a link, dangling or not) is another's: it is neither followed nor removed, and the
    // constructor throws std::system_error naming the path (EEXIST), as it does whenever the
    // file cannot be made.
    SecretFile(std::string path, const std::string& secret);
    SecretFile(const SecretFile&) = delete;
    SecretFile& operator=(const SecretFile&) = delete;
    // Removes the file; a failure is reported on stderr.
    ~SecretFile();

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace kv_files
