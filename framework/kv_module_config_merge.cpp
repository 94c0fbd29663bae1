#include "common/kv_logger.h"
#include "framework/kv_module_universal.h"

// Configuration merge on upgrade is not available in this build yet.
bool KvModuleUniversal::upgrade_config() {
    KvLogStream(KvLogLvl::Error) << "bool KvModuleUniversal::upgrade_config()"
                                 << ": configuration merge is not available in this build"
                                 << std::endl;
    return false;
}
