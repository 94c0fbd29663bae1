// The archiver's output as the module reads it during a backup or restore run: the input is
// the byte stream of its stdout and stderr.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "framework/kvfd_output_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string out, info;
    pid_t pid = 0;
    KvfdOutputReader reader(out, pid, info);
    std::size_t taken = 0;
    try {
        for (; taken < size; ++taken) reader.take(static_cast<char>(data[taken]));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
        // a "KVFD PID: " line without a process id ends the run
    }
    // Only a process id is ever kept: never a group, never every process.
    if (pid < 0) std::abort();
    // Every collected line was read in whole, with its line end.
    if (out.size() > taken || (!out.empty() && out.back() != '\n')) std::abort();
    return 0;
}
