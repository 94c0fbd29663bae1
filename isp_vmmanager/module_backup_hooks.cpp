#include "isp_vmmanager/kv_module_isp_vmmanager.h"

// Backup preparation and release are not available in this build yet.

bool KvModuleIspVmmanager::prepare_resource_before_backup(const bool&) {
    return false;
}

bool KvModuleIspVmmanager::release_resource_after_backup() {
    return true;
}
