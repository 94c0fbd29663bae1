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

}  // namespace snapshot_tools
