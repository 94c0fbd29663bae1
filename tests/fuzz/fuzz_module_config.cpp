// The module configuration file, read by module_config::read from a file that holds the input.

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "isp_vmmanager/module_config.h"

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
    conf settings;
    if (!module_config::read(file->path(), settings)) return 0;
    // Accepted retry settings are always within their range.
    for (std::uint32_t value :
         {settings.api_request_attempts_number, settings.api_request_attempts_timeout}) {
        if (value < 1 || value > 60) std::abort();
    }
    return 0;
}
