#pragma once
// A shell command that runs while its caller goes on: its output is gathered whenever the
// caller looks or waits for its end (which the wait notices at once, through the process's
// pidfd), and it is ended with every process it started whenever the caller decides so (or the
// object goes).

#include <memory>
#include <string>

#include "framework/shell_child.h"
#include "isp_vmmanager/backup/commit_watch.h"

namespace background_command {

// The module's way of starting a command in the background: cmd runs under sh with stderr
// joined to stdout, as execute_command runs it; null when it cannot be started (the reason on
// stderr). The command is a child of the calling process, so a shutdown ends it with the others;
// once a shutdown has begun, the main flow that sees the command's end stops there.
std::unique_ptr<commit_watch::Running> start(const std::string& cmd);

}  // namespace background_command
