/*
 * Holds what the command line parser fills in: KvModuleOperations names the selected operation,
 * and KvModuleOptions carries every parsed value with its default for the command builders to
 * read. The parser compares operations by their raw codes through operation_code.
 */
#pragma once
// The parsed command line of a module program and the module's properties.

#include <cstdint>
#include <string>

#include "framework/resource_list.h"

// The parser compares these numbers as raw codes (9 backup, 10 backup_list, 11 restore, and so
// on), so renumbering changes which options each operation accepts.
enum class KvModuleOperations : unsigned {
    none = 0,
    check_client = 1,
    update_config = 2,
    list_all_resources = 3,
    list_all_resources_with_headers = 4,
    list_header_labels = 5,
    backup_type_supported = 6,
    dedup_supported = 7,
    archiving_supported = 8,
    backup = 9,
    backup_list = 10,
    restore = 11,
    create_replica = 12,
    apply_replica = 13,
    show_version = 14,
    show_backup_options = 15,
    autonomous_supported = 16,
    show_module_properties = 17,
    list_restore_parameters = 18,
    delete_from_client_defined_storage = 19,
    verify_in_client_defined_storage = 20,
};

struct KvModuleOptions {
    std::string program_path;
    KvModuleOperations operation = KvModuleOperations::none;
    // 1 full, 2 incremental, 3 differential, set by -1, -2 and -3.
    std::uint32_t backup_type = 1;
    // Shared by -b, -B and -A: the resource to back up or replicate, or the path of the JSON list
    // for a backup list.
    std::string resource;
    ResourceList resource_list;
    std::string resource_list_file;
    std::string tmp_operation_directory;
    std::string archive_name;
    std::string reference_snapshot;
    std::string archive_to_patch;
    // The parser resets a given value outside 1 to 4 to 1.
    std::int32_t compress = 1;
    bool local_restrictions = false;
    std::string module_params;
    std::string crypto = "nocrypt";
    std::string key_file;
    std::string replica_destination;
    std::string media_server;
    std::string task_id;
    std::string record_id;
    std::string meta_file;
    // Read by the command builders for -S and -m; the parser leaves it empty.
    std::string resolved_meta_file;
    std::uint32_t parallelism = 1;
    bool archiving_requested = false;
    bool sign_backup = false;
    bool autonomous = false;
    std::string restriction_list_path;
    std::string granular_list;
    std::string granular_entities;
    std::string cds_delete_json;
    bool supports_incremental = false;
    bool supports_differential = false;
    bool supports_dedup = false;
    bool supports_archiving = false;
    bool supports_autonomous = false;
    bool one_operation_per_resource = false;
    bool restore_set_to_numeric = false;
    std::string remote_backup_host;
    std::string remote_user = "root";
    std::uint32_t memory_threshold = 0;
    std::string configs_list;
    bool need_esign = false;
    std::string sign_hash;
    std::string esign;
};

inline unsigned operation_code(KvModuleOperations operation) {
    return static_cast<unsigned>(operation);
}
