#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

// The hooks that talk to the platform; the REST client is not available in this build yet, so
// each reports its failure result.

bool KvModuleIspVmmanager::load_module_config() {
    return false;
}

int KvModuleIspVmmanager::check_client(const bool&) {
    return 2;
}

int KvModuleIspVmmanager::list_all_resources() {
    return 2;
}

bool KvModuleIspVmmanager::resource_exists() {
    return false;
}
