#pragma once
// Shell commands and process helpers. These report in plain lines on stdout and stderr,
// never through the logger, so that they stay usable while the logger itself is in trouble.

#include <string>

#include "common/kv_quoted.h"

namespace kv_utils_common {

// Runs cmd under sh with stderr joined to stdout and appends the output to out (which is not
// cleared). Returns the exit code; 128 + signal number when the shell was ended by a signal;
// 1 when the command cannot be started; -1 when its status cannot be collected or on an
// exception. Output after a NUL byte within one read piece is dropped. What it prints on
// stderr about the command has every registered secret masked (masked_secrets.h).
int execute_command(std::string cmd, std::string& out);

// The host's node name.
std::string get_nodename();

// Sends sig to pid; true when sent, or at once when pid is 0.
bool send_signal(int pid, int sig);

// SIGTERM (with SIGCONT, so that a stopped process acts on it), then SIGKILL unless the process
// has ended within one second. True when the process is gone (also when it was gone already)
// or was sent SIGKILL.
bool synchronous_terminate(const int& pid);

// Ends every descendant of pid. The tree is frozen first (each process is stopped before its
// children are listed, so none can start another), then ended with the deepest first; a process
// started meanwhile by one acting on SIGTERM is found by a further round. pid itself is sent
// nothing, unless it has no children: then it is ended, except when it is the calling process,
// which is never ended. Called on the calling process, it makes that process the reaper of
// orphaned descendants (PR_SET_CHILD_SUBREAPER, for the rest of its life), so that a process
// started by one that ignores SIGTERM is still found after its parent is killed. Children are
// listed with ps, or read from /proc when ps cannot list them. Reports each process on stdout;
// called from the thread that ends the module's work, or by the owner of a child.
void kill_childs(int pid);

// sparse = the file occupies fewer bytes on disk than its size; false (with error) when the
// file cannot be examined.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);

}  // namespace kv_utils_common
