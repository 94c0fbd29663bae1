// The logger settings file, read by KvLogStream::load_properties from a file that holds the
// input.

#include <cstdint>

#include "common/kv_logger.h"
#include "fuzz_support.h"

namespace {
fuzz_support::MemoryFile* file = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    file = new fuzz_support::MemoryFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    file->hold(data, size);
    const std::uint32_t mask = KvLogStream::global_log_level_;
    KvLogStream::load_properties(file->path());
    // The next input starts from the same routing, and with every statement built.
    KvLogStream::global_log_level_ = mask;
    return 0;
}
