// A restore that replaces or rewrites a machine keeps every backup and every other restore of
// that machine away while it works on it.

#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/restore_parameters.h"

std::string KvModuleIspVmmanager::lock_machine(const std::string& id, ResourceLockHold& hold) {
    if (conf.restore_type == restore_parameters::kNewMachine) return std::string();
    switch (hold_resource_lock(id, hold)) {
        case ResourceLockResult::held:
            return std::string();
        case ResourceLockResult::busy:
            return ": the VM " + id +
                   " is in use by another backup or restore of it; nothing was changed\n";
        case ResourceLockResult::unavailable:
            break;
    }
    return ": the VM " + id +
           " cannot be locked against other backups and restores of it; "
           "nothing was changed\n";
}
