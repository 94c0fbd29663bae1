// Test driver for the free-space check on file systems that a test mounts itself:
//
//   kv_free_space_probe PATH NEED
//
// Prints "enough" and exits with 0 when the file system of PATH has NEED bytes free for the
// caller, prints "short" and exits with 1 when it has not; 2 for a wrong command line.

#include <exception>
#include <iostream>
#include <string>

#include "common/file_sizes.h"

namespace {

constexpr int kEnough = 0;
constexpr int kShort = 1;
constexpr int kUsage = 2;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kv_free_space_probe PATH NEED" << std::endl;
        return kUsage;
    }
    unsigned long long need = 0;
    try {
        std::size_t used = 0;
        need = std::stoull(argv[2], &used, 10);
        if (used != std::string(argv[2]).size()) throw std::invalid_argument(argv[2]);
    } catch (const std::exception&) {
        std::cerr << "NEED must be a number of bytes: " << argv[2] << std::endl;
        return kUsage;
    }
    const bool enough = kv_utils_common::check_free_space(argv[1], need);
    std::cout << (enough ? "enough" : "short") << std::endl;
    return enough ? kEnough : kShort;
}
