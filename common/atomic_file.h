#pragma once
// Replacing a file's whole content so that readers, and the file after a crash or a full file
// system, see either the old content or the new one, never a cut mixture.

#include <string>

namespace kv_files {

// Writes content to a new file beside path (same directory), flushes it to the disk, then
// renames it over path. A path that is a symbolic link keeps the link: the file it points at
// is replaced. An existing file keeps its permission bits (and its owner where the process may
// set it); a new one gets 0666 less the umask. The new content is never readable beyond that:
// the file beside path is created readable by its owner only and takes these attributes
// before its first byte is written.
// True when path holds content. False, with error set to a one-line reason, when any step
// failed: path is then untouched and no temporary file is left behind.
// Called from one thread at a time per path; concurrent writers of one path each leave a
// whole file, the last rename winning.
bool replace_file(const std::string& path, const std::string& content, std::string& error);

}  // namespace kv_files
