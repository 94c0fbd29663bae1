#pragma once
// The backup module for the virtual machines of the VMmanager platform.

#include <boost/json/object.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <memory>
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

    // Deletes the recorded temporary files (obsolete_files) that exist, printing each; the list
    // is emptied, unless a file-system error ends the pass (logged; the list is then kept).
    void common_cleanup();

    // Restore. Reads the restore parameters into conf (called by before_restore): 0 usable, 14
    // not usable (a new machine without its addresses, an unknown wake-up value).
    int get_special_parameters();
    // Adapts the stored metadata, in place, to conf's restore type and target storage: 0
    // adapted, 12 not (logged). Called by deployment with its shared client, which only a new
    // machine's node lookup uses.
    int update_config_new_VM(boost::json::object* metadata, std::shared_ptr<curlAPI> client);
    // The seconds allowed for the platform task that restores a disk, from the disk's size: 0
    // with timeout set, 12 when the size cannot be read (timeout untouched).
    int calculate_timeout(std::shared_ptr<curlAPI> client, const std::string& vm_id,
                          const std::string& disk_id, uint64_t& timeout);
    // Follows a platform task once a second, printing each new status, for at most timeout
    // seconds (0 stands for 300): 0 completed, 1 failed (or the polling met an exception), 2
    // timed out. A shutdown signal takes effect at every poll and during every wait.
    int check_task_status(std::shared_ptr<curlAPI> client, const std::string& task,
                          const uint64_t& timeout) const;

    // Platform connection settings and restore parameters; every REST client takes a copy.
    ::conf conf;
    std::vector<std::string> obsolete_files;
    std::string vm_internal_name;
    std::string node_ip_address;
    bool snapshots_created = false;

  private:
    // Steps of the deployment; each logs its own Error and answers false on a failure.
    struct Deployment;
    bool deploy(Deployment& run);
    bool check_images(Deployment& run);
    bool replace_machine(Deployment& run);
    bool stop_machine(Deployment& run);
    bool restore_disks(Deployment& run);
    bool wake_up(Deployment& run);
    bool follow_task(Deployment& run, const std::string& task, uint64_t timeout,
                     const std::string& action);
    bool fail_deployment(const std::string& text);
    // The metadata of a new machine: conf's addresses, this host's node (update_config_new_VM).
    int place_new_machine(boost::json::object& metadata, curlAPI& client);
};
