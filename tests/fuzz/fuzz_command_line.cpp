// The module's command line, the -e module-parameter string included: argv is the input cut at
// its NUL bytes, parsed as init parses it (without installing the signal handlers).

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

namespace {

// The module with the options record that main fills, its parser reachable.
class ParsedModule : public KvModuleIspVmmanager {
  public:
    ParsedModule() : KvModuleIspVmmanager(main_options()) {}

    bool parse(std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        return parse_module_options(static_cast<int>(args.size()), argv.data(), options_);
    }

    // The special parameters the module reads by name once the string is parsed.
    void read_special_params() const {
        std::string value;
        for (const char* name :
             {"backup_if_shutdown", "script_before_snapshot", "script_after_snapshot",
              "execution_script_timeout", "restore_type", "ip_address", "mac_address",
              "target_storage", "wake_up_on_restore"}) {
            find_special_param(name, value);
            has_special_param_passed_from_client(name);
        }
    }

  private:
    static KvModuleOptions main_options() {
        KvModuleOptions options;
        options.supports_incremental = true;
        options.supports_differential = true;
        options.supports_dedup = true;
        options.one_operation_per_resource = true;
        options.restriction_list_path = "/nonexistent/korvessa_restriction.list.isp_vmmanager";
        return options;
    }
};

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
    ParsedModule module;
    if (module.parse(args)) module.read_special_params();
    return 0;
}
