#include "common/kv_logger.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"

// Requests for client-defined storages are not available in this build yet.

unsigned int KvModuleUniversal::run_delete_from_client_defined_storage() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": client defined storages are not available in this build"
                                 << std::endl;
    return kv_exit::client_storage_failed;
}

unsigned int KvModuleUniversal::run_verify_in_client_defined_storage() {
    KvLogStream(KvLogLvl::Error) << "unsigned int KvModuleUniversal::run()"
                                 << ": client defined storages are not available in this build"
                                 << std::endl;
    return kv_exit::client_storage_failed;
}
