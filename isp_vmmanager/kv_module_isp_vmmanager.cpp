/*
 * The module's smaller framework hooks: the version string with the build revision appended, the
 * header row printed before the resource listing, and the help text for the autonomous options.
 * The remaining hooks here are fixed. usage_custom and make_archiving do nothing, and
 * after_restore_last_file always answers true.
 */
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

#include <iostream>

#include "common/kv_version.h"
#include "framework/kv_module_exit_code.h"

namespace {
// The build revision shown with the version.
const char* const kBuildRevision = "ba7add2";
}  // namespace

KvModuleIspVmmanager::KvModuleIspVmmanager(KvModuleOptions options) : KvModuleUniversal(options) {}

KvModuleIspVmmanager::~KvModuleIspVmmanager() = default;

void KvModuleIspVmmanager::usage_custom() {}

void KvModuleIspVmmanager::make_archiving() {}

std::string KvModuleIspVmmanager::get_full_module_version() {
    // This is the current version string, a dot, then kBuildRevision.
    return korvessa::version_current_string + "." + kBuildRevision;
}

int KvModuleIspVmmanager::list_header_labels() {
    // These columns match, in order, the pipe-separated fields that list_all_resources prints for
    // each machine.
    std::cout << "ID|Name|Real host|Domain|Account|Comment" << std::endl;
    return kv_exit::success;
}

int KvModuleIspVmmanager::list_all_resources_with_header_labels() {
    // The header's return value is ignored, so the exit code is the listing's alone.
    list_header_labels();
    return list_all_resources();
}

void KvModuleIspVmmanager::autonomous_options() {
    std::cout << "backup_if_shutdown"
              << "\t : [boolean] \t"
              << "- Perform a backup if the VM is shut down" << std::endl;
    std::cout << "script_before_snapshot"
              << "\t : [string] \t"
              << "- Path to a script to be executed the snapshot(s) creation" << std::endl;
    std::cout << "script_after_snapshot"
              << "\t : [string] \t"
              << "- Path to a script to be executed after the snapshot(s) creation" << std::endl;
    std::cout << "execution_script_timeout"
              << " : [integer] \t"
              << "- Script timeout, seconds" << std::endl;
}

bool KvModuleIspVmmanager::after_restore_last_file() {
    return true;
}
