#pragma once
// Where the dattobd kernel module reports its active snapshots: the one place that names the
// status file, so that tests can read a fixture in its place.

#include <string>

namespace dattobd_status_file {

// The kernel module's status file.
constexpr const char* kKernelPath = "/proc/datto-info";

// The file the dattobd provider reads: kKernelPath unless redirected.
const std::string& path();

// Makes the provider read file instead of the kernel's status file; an empty file restores
// kKernelPath. For test programs only; call it from the main flow before any snapshot work.
void redirect(const std::string& file);

}  // namespace dattobd_status_file
