/*
 * Runs a named hook script for the module: the name is first moved into the fixed scripts
 * directory, the result must exist as a regular file, and it is run through the shell with the
 * caller's arguments appended. Only exit status zero counts as success.
 */
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <string>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/kv_module_universal.h"

namespace fs = boost::filesystem;

namespace {

const char* const kScriptsDirectory = "/opt/korvessa/scripts";

// Scripts run from the scripts directory only: any other directory gives way to it.
fs::path script_in_scripts_directory(const std::string& script) {
    // Only the direct parent counts: "/tmp/a.sh" and "/opt/korvessa/scripts/sub/a.sh" both become
    // "/opt/korvessa/scripts/a.sh", and a bare "a.sh", whose parent is empty, becomes the same.
    const fs::path path(script);
    if (path.parent_path().string() == kScriptsDirectory) return path;
    KvLogStream(KvLogLvl::Warning) << "Change script path to: " << kScriptsDirectory << std::endl;
    return fs::path(kScriptsDirectory) / path.filename();
}

bool is_runnable_script(const fs::path& path) {
    // The error_code overloads report a failed check as false instead of throwing, so a path that
    // cannot be examined is refused like a missing one.
    boost::system::error_code ec;
    if (!fs::exists(path, ec)) {
        KvLogStream(KvLogLvl::Error) << "Script doesn't exist: " << path << std::endl;
        return false;
    }
    if (!fs::is_regular_file(path, ec)) {
        KvLogStream(KvLogLvl::Error) << path << " is not a regular file" << std::endl;
        return false;
    }
    return true;
}

}  // namespace

bool KvModuleUniversal::run_script(const std::string& script, const std::string& args) {
    const fs::path path = script_in_scripts_directory(script);
    if (!is_runnable_script(path)) return false;
    KvLogStream(KvLogLvl::Info) << "Run script. Script name: " << path << " " << args << std::endl;
    std::string out;
    // Only the path is quoted; args join the shell text as given.
    const int status = kv_utils_common::execute_command(
        kv_utils_common::shell_quote(path.string()) + " " + args, out);
    // A shutdown that ended the script ends the module here, before its result is judged.
    service_signals();
    KvLogStream(KvLogLvl::Info) << out << std::endl;
    KvLogStream(KvLogLvl::Info) << "Script returned code: " << status << std::endl;
    if (status == 0) return true;
    KvLogStream(KvLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
    return false;
}
