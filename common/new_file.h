#pragma once
// A work file that one run makes for itself: created new, never a file that was already there
// (which may belong to another run using the same directory and names) and never through a
// symbolic link.

#include <sys/types.h>

#include <string>

#include "common/file_descriptor.h"

namespace kv_files {

// Creates path new for writing with mode (less the umask). The result holds the open
// descriptor; it is invalid when the file could not be made, with error set to the error number
// (EEXIST when anything, a dangling link included, stands at path). Nothing that stood at path
// is changed.
FileDescriptor create_new_file(const std::string& path, mode_t mode, int& error);

}  // namespace kv_files
