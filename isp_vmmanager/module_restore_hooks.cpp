#include "isp_vmmanager/kv_module_isp_vmmanager.h"

// Restore parameters and deployment are not available in this build yet.

bool KvModuleIspVmmanager::before_restore() {
    return false;
}

bool KvModuleIspVmmanager::after_restore() {
    return true;
}

bool KvModuleIspVmmanager::deployment(const bool&) {
    return false;
}

void KvModuleIspVmmanager::list_restore_parameters() {}
