// A module program for the black-box bed whose hooks are scripted through the environment, so
// that the framework's sequences, archiver runs and signal handling run in a real process:
//   KVTEST_HOOK_LOG=path      each hook appends its name (and argument) as one line on entry
//   KVTEST_FAIL=a,b           the named hooks report failure
//   KVTEST_SLEEP_<hook>=sec   the hook sleeps that long (without servicing signals)
//   KVTEST_WAIT_<hook>=sec    the hook waits that long through kv_interruption::sleep_for, as
//                             the module's polling loops do
//   KVTEST_RUN_<hook>=cmd     the hook runs cmd through the shell and waits for it
//   KVTEST_SCRIPT_<hook>=script<TAB>args
//                             the hook runs the hook script with run_script and fails when it
//                             does
//   KVTEST_FAULT_<hook>=1     the hook writes through a null pointer (a real SIGSEGV)
//   KVTEST_REMOTE_HOST=host   a backup runs the archiver on host over ssh (remote backup)
//   KVTEST_REMOTE_USER=user   the user on that host (default root)
//   KVTEST_LIST=lines         "path<TAB>name" lines: the backup preparation writes the
//                             archiver's file list T/N.kvfd.list with these records
//   KVTEST_STORAGE_TYPES=1,3  the client-defined storage types the module serves; it then
//                             supports autonomous mode, which they need
// It logs to the same file as the module program, so the bed reads its log the same way.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "framework/kv_module_universal.h"

namespace {

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? "" : value;
}

bool listed(const std::string& list, const std::string& name) {
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == name) return true;
    }
    return false;
}

std::map<std::string, std::string> list_records() {
    std::map<std::string, std::string> records;
    std::stringstream lines(env("KVTEST_LIST"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) records[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return records;
}

}  // namespace

class ScriptedModule : public KvModuleUniversal {
  public:
    explicit ScriptedModule(const KvModuleOptions& options) : KvModuleUniversal(options) {}

  protected:
    // Logs the hook, runs and sleeps as scripted; false when the hook is to fail.
    bool hook(const std::string& name, const std::string& argument = "") {
        const std::string log = env("KVTEST_HOOK_LOG");
        if (!log.empty()) std::ofstream(log, std::ios::app) << name << argument << std::endl;
        const std::string command = env("KVTEST_RUN_" + name);
        if (!command.empty()) {
            std::string out;
            kv_utils_common::execute_command(command, out);
        }
        const std::string script = env("KVTEST_SCRIPT_" + name);
        if (!script.empty() && !run_hook_script(script)) return false;
        const std::string seconds = env("KVTEST_SLEEP_" + name);
        if (!seconds.empty())
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(seconds)));
        const std::string wait = env("KVTEST_WAIT_" + name);
        if (!wait.empty()) {
            kv_interruption::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(std::stod(wait))));
        }
        if (!env("KVTEST_FAULT_" + name).empty()) {
            // an unmapped address that is not null, so that sanitizers let the fault happen
            volatile std::uintptr_t nowhere = 16;
            *reinterpret_cast<volatile int*>(nowhere) = 1;
        }
        return !listed(env("KVTEST_FAIL"), name);
    }

    // "script<TAB>args", run as a hook script.
    bool run_hook_script(const std::string& setting) {
        const auto tab = setting.find('\t');
        if (tab == std::string::npos) return run_script(setting, "");
        return run_script(setting.substr(0, tab), setting.substr(tab + 1));
    }

    bool prepare_resource_before_backup(const bool& replica) override {
        if (!hook("prepare_resource_before_backup", replica ? "(1)" : "(0)")) return false;
        options_.resource_list_file =
            options_.tmp_operation_directory + "/" + options_.archive_name + "." + "kvfd.list";
        // The list is made new: the one an earlier run of these suites left goes first.
        ::unlink(options_.resource_list_file.c_str());
        return add_to_kvfd_list_file(options_.resource_list_file, list_records(), false);
    }
    bool release_resource_after_backup() override { return hook("release_resource_after_backup"); }
    bool load_module_config() override { return hook("load_module_config"); }
    void usage_custom() override { hook("usage_custom"); }
    int check_client(const bool&) override { return hook("check_client") ? 0 : 2; }
    std::string get_full_module_version() override { return "scripted"; }
    int list_header_labels() override { return hook("list_header_labels") ? 0 : 2; }
    int list_all_resources() override { return hook("list_all_resources") ? 0 : 2; }
    int list_all_resources_with_header_labels() override {
        return hook("list_all_resources_with_header_labels") ? 0 : 2;
    }
    bool resource_exists() override { return hook("resource_exists"); }
    bool before_restore() override { return hook("before_restore"); }
    bool after_restore() override { return hook("after_restore"); }
    bool after_restore_last_file() override { return hook("after_restore_last_file"); }
    bool deployment(const bool& replica) override {
        return hook("deployment", replica ? "(1)" : "(0)");
    }
    void autonomous_options() override { hook("autonomous_options"); }
    void make_archiving() override { hook("make_archiving"); }
    bool check_supported_client_defined_storage(int type) override {
        return listed(env("KVTEST_STORAGE_TYPES"), std::to_string(type));
    }
};

int main(int argc, char** argv) {
    const std::string log = "/opt/korvessa/log/kv_module_isp_vmmanager.log";
    KvLogStream::set_default_loggers(KvDestination::File(log), KvDestination::Stderr());
    KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(log),
                                      KvDestination::Stderr());
    KvLogStream::set_log_level_logger(KvLogLvl::Warning, KvDestination::File(log));

    KvModuleOptions options;
    options.supports_incremental = true;
    options.supports_differential = true;
    options.supports_dedup = true;
    options.one_operation_per_resource = true;
    options.restriction_list_path = "/opt/korvessa/etc/korvessa_restriction.list.scripted";
    options.remote_backup_host = env("KVTEST_REMOTE_HOST");
    options.supports_autonomous = !env("KVTEST_STORAGE_TYPES").empty();
    if (std::getenv("KVTEST_REMOTE_USER") != nullptr) {
        options.remote_user = env("KVTEST_REMOTE_USER");
    }

    ScriptedModule module(options);
    if (!module.init(argc, argv)) {
        KvLogStream(KvLogLvl::Error) << "int main(int, char**)"
                                     << ": wrong combination of options\n";
        return 14;
    }
    return static_cast<int>(module.run());
}
