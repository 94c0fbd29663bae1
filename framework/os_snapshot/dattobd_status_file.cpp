/*
 * Keeps the status file path in a function-local static that starts as kKernelPath and that
 * redirect overwrites.
 */
#include "framework/os_snapshot/dattobd_status_file.h"

namespace dattobd_status_file {
namespace {

std::string& current() {
    static std::string file = kKernelPath;
    return file;
}

}  // namespace

const std::string& path() {
    return current();
}

void redirect(const std::string& file) {
    current() = file.empty() ? std::string(kKernelPath) : file;
}

}  // namespace dattobd_status_file
