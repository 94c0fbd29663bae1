#pragma once
// How the block-device snapshot code runs its outside tools and reads their JSON answers.

#include <boost/json/value.hpp>
#include <string>

namespace snapshot_tools {

// Runs cmd through kv_utils_common::execute_command with out receiving its output (stderr
// merged). True on exit status 0; otherwise false after two Errors: signature + ": command: "
// + cmd, and the output alone.
bool run(const char* signature, const std::string& cmd, std::string& out);

// The JSON text of value with every double quote removed, so that a string and a number with
// the same digits compare alike.
std::string unquoted_text(const boost::json::value& value);

// The steps that remove by hand a snapshot that a killed run left, in the order in which they
// work (the snapshot's tool refuses to destroy it while it is mounted): "when no run of <whose>
// works any more, unmount it wherever it is mounted (findmnt -n -o TARGET <device>), remove
// each directory it was mounted at (rmdir), then remove it: <command>".
std::string by_hand_steps(const std::string& whose, const std::string& device,
                          const std::string& command);

// A text that no other call, in this process or another, returns again: the process id and 64
// random bits, "<pid>-<16 lowercase hexadecimal digits>". It names what proves that a snapshot is
// this run's while its tool runs (an LVM tag, a copy-on-write file name).
std::string unique_token();

}  // namespace snapshot_tools
