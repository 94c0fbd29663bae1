#include "common/kv_logger.h"
#include "framework/kv_module_universal.h"

// The backup, restore and replica sequences are not available in this build yet: each operation
// reports its failure result.

unsigned int KvModuleUniversal::run_backup_operation() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": backup is not available in this build" << std::endl;
    return 6;
}

unsigned int KvModuleUniversal::run_restore_operation() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": restore is not available in this build" << std::endl;
    return 7;
}

unsigned int KvModuleUniversal::run_apply_replica_operation() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": replica application is not available in this build"
                                 << std::endl;
    return 7;
}
