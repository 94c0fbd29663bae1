// The hooks that answer from the platform: the client check, the listing of the platform's
// machines and the existence test of the machine to back up.

#include <boost/filesystem/exception.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>

#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_version.h"
#include "framework/kv_module_exit_code.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

namespace {

const char* const kCheckClientSig = "virtual int KvModuleIspVmmanager::check_client(const bool&)";
const char* const kListSig = "virtual int KvModuleIspVmmanager::list_all_resources()";
const char* const kSupportedPanel = "vmmanager";

}  // namespace

// Logs in, asks the platform for its panel name and version, and accepts only the vmmanager panel.
// Every failure, including a thrown exception, gives setup_failed. With verbose, the module
// version is printed first, and the panel and version are printed on success.
int KvModuleIspVmmanager::check_client(const bool& verbose) {
    if (verbose) std::cout << "Module version: " << korvessa::version_current_string << std::endl;
    try {
        curlAPI client(conf);
        if (client.login() != 0) {
            KvLogStream(KvLogLvl::Error)
                << kCheckClientSig << ": can't login to the url: " << conf.url << std::endl;
            return kv_exit::setup_failed;
        }
        std::string panel;
        std::string version;
        if (client.version(panel, version) != 0) {
            KvLogStream(KvLogLvl::Error)
                << kCheckClientSig << ": failed to get panel and version\n";
            return kv_exit::setup_failed;
        }
        if (panel != kSupportedPanel) {
            KvLogStream(KvLogLvl::Error)
                << kCheckClientSig << ": unsupported panel value: " << panel << std::endl;
            return kv_exit::setup_failed;
        }
        if (verbose) std::cout << "Panel: " << panel << " version: " << version << std::endl;
        return kv_exit::success;
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kCheckClientSig << ": filesystem exception: " << korvessa::error_text(e)
            << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kCheckClientSig << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return kv_exit::setup_failed;
}

// Runs the client check first, which logs in on its own client. It then logs in again on a new
// client to fetch the machine list. Rows use the same column order as list_header_labels.
int KvModuleIspVmmanager::list_all_resources() {
    if (check_client(false) != kv_exit::success) {
        KvLogStream(KvLogLvl::Error)
            << kListSig << ": unable to run module on this client.See logs\n";
        return kv_exit::setup_failed;
    }
    try {
        curlAPI client(conf);
        if (client.login() != 0) {
            KvLogStream(KvLogLvl::Error)
                << kListSig << ": can't login to the url: " << conf.url << std::endl;
            return kv_exit::setup_failed;
        }
        std::vector<ips_vmmanager_vm_info> machines;
        // An unreachable platform must never pass for an empty one.
        if (client.get_VM_list(machines) != 0) return kv_exit::setup_failed;
        // One flush for the whole list: a large platform is printed in a few writes.
        for (const auto& vm : machines) {
            std::cout << vm.id << "|" << vm.name << "|" << vm.real_host << "|" << vm.domain << "|"
                      << vm.account << "|" << vm.comment << '\n';
        }
        std::cout.flush();
        return kv_exit::success;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kListSig << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    // Only an exception while logging in or listing reaches here, and it gives
    // client_storage_failed rather than setup_failed.
    return kv_exit::client_storage_failed;
}

// Answers whether the platform can return the config of the configured resource id. The client
// check, the login and the config request each end in false on failure. Exceptions from the client
// are not caught in this method.
bool KvModuleIspVmmanager::resource_exists() {
    if (check_client(false) != kv_exit::success) return false;
    curlAPI client(conf);
    if (client.login() != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to login\n";
        return false;
    }
    boost::property_tree::ptree metadata;
    // Only the request's status is used; the fetched metadata is discarded.
    return client.get_VM_config(options_.resource, metadata) == 0;
}
