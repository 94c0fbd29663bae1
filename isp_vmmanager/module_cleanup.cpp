// The clean-up of the temporary files the module recorded.

#include <boost/filesystem/operations.hpp>
#include <iostream>

#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

void KvModuleIspVmmanager::common_cleanup() {
    if (obsolete_files.empty()) return;
    try {
        for (const std::string& path : obsolete_files) {
            // A dangling symbolic link counts as absent: exists() follows links.
            if (!boost::filesystem::exists(path)) continue;
            std::cout << "Delete obsoleted file: " << path << std::endl;
            boost::filesystem::remove(path);
        }
        obsolete_files.clear();
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error) << "void KvModuleIspVmmanager::common_cleanup()"
                                     << ": filesystem exception: " << e.what() << std::endl;
    }
}
