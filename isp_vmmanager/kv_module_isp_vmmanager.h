#pragma once
// The backup module for the virtual machines of the VMmanager platform.

#include <string>
#include <vector>

#include "framework/kv_module_universal.h"
#include "isp_vmmanager/curlapi.h"

class KvModuleIspVmmanager : public KvModuleUniversal {
  public:
    explicit KvModuleIspVmmanager(KvModuleOptions options);
    ~KvModuleIspVmmanager() override;

  protected:
    bool prepare_resource_before_backup(const bool& replica) override;
    bool release_resource_after_backup() override;
    bool load_module_config() override;
    void usage_custom() override;
    int check_client(const bool& verbose) override;
    std::string get_full_module_version() override;
    int list_header_labels() override;
    int list_all_resources() override;
    int list_all_resources_with_header_labels() override;
    bool resource_exists() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    bool deployment(const bool& replica) override;
    void autonomous_options() override;
    void make_archiving() override;
    void list_restore_parameters() override;

    // Platform connection settings and restore parameters; every REST client takes a copy.
    ::conf conf;
    std::vector<std::string> obsolete_files;
    std::string vm_internal_name;
    std::string node_ip_address;
    bool snapshots_created = false;
};
