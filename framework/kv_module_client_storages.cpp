#include "common/kv_logger.h"
#include "framework/kv_module_universal.h"

// Requests for client-defined storages are not available in this build yet.

unsigned int KvModuleUniversal::run_delete_from_client_defined_storage() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": client defined storages are not available in this build"
                                 << std::endl;
    return 12;
}

unsigned int KvModuleUniversal::run_verify_in_client_defined_storage() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": client defined storages are not available in this build"
                                 << std::endl;
    return 12;
}
