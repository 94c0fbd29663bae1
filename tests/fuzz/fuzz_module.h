#pragma once
// The module as main builds it, with the framework's readers of client input and the restore's
// adaptation of the stored metadata reachable for the fuzz targets. Nothing runs at construction:
// no signal handler, no file, no request.

#include <string>
#include <vector>

#include "isp_vmmanager/kv_module_isp_vmmanager.h"

class FuzzModule : public KvModuleIspVmmanager {
  public:
    FuzzModule() : KvModuleIspVmmanager(main_options()) {}

    // Parses args as init does (args[0] is the program), without the signal handlers.
    bool parse(std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        return parse_module_options(static_cast<int>(args.size()), argv.data(), options_);
    }

    using KvModuleUniversal::delete_from_client_defined_storage;
    using KvModuleUniversal::parse_esign_json;
    using KvModuleUniversal::parse_json_of_client_defined_storage;
    using KvModuleUniversal::split_client_defined_archive_name;
    using KvModuleUniversal::split_client_defined_storage_record;
    using KvModuleUniversal::write_esign;

    // The restore's settings and its adaptation of the stored metadata.
    using KvModuleIspVmmanager::conf;
    using KvModuleIspVmmanager::update_config_new_VM;

  private:
    // What main sets; the restriction list is never read by the targets.
    static KvModuleOptions main_options() {
        KvModuleOptions options;
        options.supports_incremental = true;
        options.supports_differential = true;
        options.supports_dedup = true;
        options.one_operation_per_resource = true;
        options.restriction_list_path = "/nonexistent/korvessa_restriction.list.isp_vmmanager";
        return options;
    }
};
