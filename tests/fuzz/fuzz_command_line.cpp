// The module's command line, the -e module-parameter string included: argv is the input cut at
// its NUL bytes, parsed as init parses it (without installing the signal handlers).

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_module.h"
#include "fuzz_support.h"

namespace {

// The special parameters the module reads by name once the string is parsed.
void read_special_params(const FuzzModule& module) {
    std::string value;
    for (const char* name : {"backup_if_shutdown", "script_before_snapshot",
                             "script_after_snapshot", "execution_script_timeout", "restore_type",
                             "ip_address", "mac_address", "target_storage", "wake_up_on_restore"}) {
        module.find_special_param(name, value);
        module.has_special_param_passed_from_client(name);
    }
}

// A -B option makes the parser read the named file: the fuzzer must not name a device or a
// file of the system that never ends or blocks.
bool names_system_file(const std::string& text) {
    for (const char* prefix : {"/dev", "/proc", "/sys", "/run"}) {
        if (text.find(prefix) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz_support::text_of(data, size);
    if (names_system_file(text)) return -1;
    std::vector<std::string> args{"kv_module_isp_vmmanager"};
    for (auto& arg : fuzz_support::sections(text, std::string(1, '\0'))) args.push_back(arg);
    FuzzModule module;
    if (module.parse(args)) read_special_params(module);
    return 0;
}
