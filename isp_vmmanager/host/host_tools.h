#pragma once
// The virtualisation tools of the host that the module runs through execute_command, and the
// locale prefix that keeps their output in the untranslated form the parsers expect. Every
// command text that names one of these tools takes the path from here.

#include <functional>
#include <string>

namespace host_tools {

// Runs a shell command, appends its output to out and returns its exit status (the module runs
// kv_utils_common::execute_command, which a pause or a shutdown interrupts; tests give fakes).
using CommandRunner = std::function<int(const std::string& cmd, std::string& out)>;

// Prefix of every virsh call and of the qemu-img export (not of the qemu-img info query).
inline constexpr const char* kLangC = "LANG=C ";
inline constexpr const char* kVirsh = "/usr/bin/virsh";
inline constexpr const char* kQemuImg = "/usr/bin/qemu-img";
inline constexpr const char* kGrep = "/bin/grep";
// Run inside the guest through the agent, to test for the guest script.
inline constexpr const char* kGuestTest = "/usr/bin/test";
// Removal of an overlay after its commit; the path follows.
inline constexpr const char* kRm = "rm ";

}  // namespace host_tools
