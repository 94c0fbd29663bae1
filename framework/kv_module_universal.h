#pragma once
// The generic engine of a backup module: parses the command line into one operation, drives it
// and calls the hooks that a concrete module overrides.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/kv_module_options.h"

class KvModuleUniversal {
  public:
    explicit KvModuleUniversal(const KvModuleOptions& options);
    KvModuleUniversal(const KvModuleUniversal&) = delete;
    KvModuleUniversal& operator=(const KvModuleUniversal&) = delete;
    virtual ~KvModuleUniversal();

    // Installs the signal handlers and parses the command line; false rejects it (exit 14).
    bool init(int argc, char** argv);
    // Runs the selected operation; the result is the process exit code.
    unsigned int run();

    const KvModuleOptions& options() const { return options_; }

    // Module parameters (option -e).
    void parce_param_string();
    bool find_special_param(const std::string& name, std::string& value) const noexcept;
    bool has_special_param_passed_from_client(const std::string& name) const;

  protected:
    // Hooks of the concrete module.
    virtual bool prepare_resource_before_backup(const bool& replica) = 0;
    virtual bool release_resource_after_backup() = 0;
    virtual bool load_module_config() = 0;
    virtual void usage_custom() = 0;
    virtual int check_client(const bool& verbose) = 0;
    virtual std::string get_full_module_version() = 0;
    virtual int list_header_labels() = 0;
    virtual int list_all_resources() = 0;
    virtual int list_all_resources_with_header_labels() = 0;
    virtual bool resource_exists() = 0;
    virtual bool before_restore() = 0;
    virtual bool after_restore() = 0;
    virtual bool after_restore_last_file() = 0;
    virtual bool deployment(const bool& replica) = 0;
    virtual void autonomous_options() = 0;
    virtual void make_archiving() = 0;

    // Hooks with a framework default.
    virtual bool check_supported_client_defined_storage(int type);
    virtual void list_restore_parameters() {}
    virtual void load_custom_module_parameters() {}
    virtual bool need_esign_for_operation(KvModuleOperations operation);
    virtual bool delete_from_client_defined_storage(
        std::vector<std::pair<int, std::string>> storages);
    virtual int get_config_option_presence_type(const std::string& name);
    virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                             const std::string& old_value);

    bool parse_module_options(int argc, char** argv, KvModuleOptions& options);
    void usage(const std::string& program);
    void module_properties();
    void init_kvfd_flags();

    // Operation sequences whose bodies live with the archiver runs, the client-defined storages
    // and the configuration merge; each returns the operation's exit code.
    unsigned int run_backup_operation();
    unsigned int run_restore_operation();
    unsigned int run_apply_replica_operation();
    unsigned int run_delete_from_client_defined_storage();
    unsigned int run_verify_in_client_defined_storage();
    bool upgrade_config();

    KvModuleOptions options_;
    std::map<std::string, std::string> special_files_;
    bool incremental_without_meta_ = false;
    bool remove_tmp_directory_ = true;
    std::string hash_algorithm_ = "sha2";
    int hash_length_ = 256;
    int block_size_ = 16384;
    bool file_list_ = false;
    bool numeric_owner_ = false;
    bool ignore_errors_snapshot_ = true;
    std::vector<std::string> kvfd_option_names_;
    std::map<std::string, std::string> kvfd_option_values_;
    bool last_file_ = false;
    std::string tmp_catalog_;
    bool without_deployment_restore_ = false;
    int kvfd_pid_ = 0;
    bool paused_ = false;
    std::string reference_snapshot_directory_;
    std::map<std::string, std::string> special_params_;
    bool terminated_ = false;
    bool backup_done_ = false;
    bool defect_flag_ = false;
    int client_storage_type_ = 0;
    int client_storage_id_ = 0;
    bool use_snapshot_ = false;
    std::string snapshot_type_;
    int snapshot_size_ = 10;
    std::string script_before_snapshot_;
    std::string script_after_snapshot_;
    std::string script_error_snapshot_;

  private:
    unsigned int dispatch();
    bool load_config_or_report();
    unsigned int backup_type_supported() const;
};
