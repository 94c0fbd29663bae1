// The restore hooks around the archiver's run: the restore parameters offered to the client and
// read back at the start of a restore, and the clean-up after the archiver.

#include <iostream>

#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace {

const char* const kBeforeRestoreSig = "virtual bool KvModuleIspVmmanager::before_restore()";

}  // namespace

void KvModuleIspVmmanager::list_restore_parameters() {
    if (!load_module_config()) {
        KvLogStream(KvLogLvl::Error)
            << "Unable to load configuration from config file." << std::endl;
        return;
    }
    curlAPI client(conf);
    if (client.login() != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to login to platform. See logs\n";
        return;
    }
    std::vector<std::pair<uint64_t, std::string>> storages;
    client.get_node_storages(storages);
    if (storages.empty()) {
        KvLogStream(KvLogLvl::Error) << "Unable to find any storages attached to current node\n";
        return;
    }
    std::cout << restore_parameters::listing(storages) << std::flush;
}

int KvModuleIspVmmanager::get_special_parameters() {
    return restore_parameters::read(
        [this](const std::string& name, std::string& value) {
            return find_special_param(name, value);
        },
        conf);
}

bool KvModuleIspVmmanager::before_restore() {
    if (get_special_parameters() == 0) return true;
    KvLogStream(KvLogLvl::Error) << kBeforeRestoreSig << ": failed to get restore options\n";
    return false;
}

bool KvModuleIspVmmanager::after_restore() {
    if (report_changes()) {
        obsolete_files.clear();
        remove_tmp_directory_ = false;
        return true;
    }
    // A directory this run did not make (an earlier run's, or a replica's) is left as found.
    if (!restore_directory_made_) {
        obsolete_files.clear();
        return true;
    }
    common_cleanup();
    return true;
}
