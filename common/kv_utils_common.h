#pragma once
// Shell commands and process helpers. These report in plain lines on stdout and stderr,
// never through the logger, so that they stay usable while the logger itself is in trouble.

#include <string>

#include "common/kv_quoted.h"

namespace kv_utils_common {

// Runs cmd under sh with stderr joined to stdout and appends the output to out (which is not
// cleared). Returns the exit code; 128 + signal number when the shell was ended by a signal;
// 1 when the command cannot be started; -1 when its status cannot be collected or on an
// exception. Output after a NUL byte within one read piece is dropped.
int execute_command(std::string cmd, std::string& out);

// The host's node name.
std::string get_nodename();

// Sends sig to pid; true when sent, or at once when pid is 0.
bool send_signal(int pid, int sig);

// SIGTERM, then SIGKILL one second later unless the process has ended. True when the process
// is gone (also when it was gone already) or was sent SIGKILL.
bool synchronous_terminate(const int& pid);

// Ends every descendant of pid, the deepest first; pid itself only when it has no children.
void kill_childs(int pid);

// sparse = the file occupies fewer bytes on disk than its size; false (with error) when the
// file cannot be examined.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);

}  // namespace kv_utils_common
