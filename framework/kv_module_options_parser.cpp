/*
 * Turns a module program's command line into KvModuleOptions. A Boost option table binds each
 * value straight to a field, store and notify fill them, and a help request prints usage and stops
 * there. Otherwise OptionRules runs a fixed chain of checks that picks the operation and rejects
 * combinations it does not allow, and only after that does parce_param_string run. Boost option
 * errors pass through defuse_placeholders before their message is logged, and every failure
 * returns false.
 */
#include <boost/algorithm/string/replace.hpp>
#include <boost/program_options.hpp>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "framework/kv_module_universal.h"

namespace po = boost::program_options;

namespace {

const char* const kParseSignature =
    "bool KvModuleUniversal::parse_module_options(int, char**, KvModuleOptions&)";

using Op = KvModuleOperations;

// Boost writes the message of an option error by replacing each placeholder of its template
// ("%value%", "%original_token%", ...) until none is left, so a text of the command line that
// holds a placeholder itself (an argument "-%original_token%") would grow the message without
// end. In such a text every '%' is written as "%25"; every other message stays Boost's own.
void defuse_placeholders(po::error_with_option_name& error) {
    // A local subclass may name the protected m_substitutions, and &Access::m_substitutions has
    // the type of a pointer to the base member, so it can read the map of any error object.
    struct Access : po::error_with_option_name {
        static std::map<std::string, std::string> po::error_with_option_name::*substitutions() {
            return &Access::m_substitutions;
        }
    };
    auto& substitutions = error.*Access::substitutions();
    // The placeholders are the two fixed ones plus one per substitution key; a value holding any
    // of them has every '%' rewritten, for example "-%original_token%" becomes
    // "-%25original_token%25".
    std::vector<std::string> placeholders = {"%canonical_option%", "%prefix%"};
    for (const auto& entry : substitutions) placeholders.push_back("%" + entry.first + "%");
    for (auto& entry : substitutions) {
        for (const auto& placeholder : placeholders) {
            if (entry.second.find(placeholder) == std::string::npos) continue;
            boost::algorithm::replace_all(entry.second, "%", "%25");
            break;
        }
    }
}

// po::notify writes the values into o's fields: -b, -B and -A all fill resource, -r and -R fill
// record_id, and -n and --client-archive fill archive_name, so the rules below tell these cases
// apart by which option was given.
po::options_description option_table(KvModuleOptions& o) {
    po::options_description desc("Options description", 80, 40);
    // clang-format off
    desc.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", po::value<std::string>(&o.configs_list), "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&o.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&o.resource), "Backup a resource")
        ("backup_list,B", po::value<std::string>(&o.resource), "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&o.crypto), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&o.tmp_operation_directory), "Temporary operation directory")
        ("module-params,e", po::value<std::string>(&o.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&o.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&o.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&o.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&o.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&o.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<std::uint32_t>(&o.parallelism), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&o.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&o.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&o.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&o.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<std::int32_t>(&o.compress), "Compress")
        ("granular-list,f", po::value<std::string>(&o.granular_list), "List of files for granular restore")
        ("granular-entities,g", po::value<std::string>(&o.granular_entities), "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<std::uint32_t>(&o.memory_threshold), "Allowed amount of memory")
        ("delete_from_client_defined_storage", po::value<std::string>(&o.cds_delete_json), "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage", "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", po::value<std::string>(&o.sign_hash), "Signature hash")
        ("esign", po::value<std::string>(&o.esign), "Signature json")
        ("client-archive", po::value<std::string>(&o.archive_name), "Archive name for client restore.");
    // clang-format on
    return desc;
}

// The checks after the parse; false rejects the command line.
class OptionRules {
  public:
    OptionRules(const po::variables_map& vm, KvModuleOptions& o) : vm_(vm), o_(o) {}

    // Order matters, and the first false stops the chain. select_pure_operations runs first and
    // records -1/-2/-3 as backup_type_supported (6) with the type; backup, backup_list and
    // create_replica then accept 6 and replace it. Example: "-2 -b /data" gives operation 6 and
    // type 2, then backup (9) with type 2. Later checks read the chosen operation and
    // o_.autonomous.
    bool apply() {
        return select_pure_operations() && backup() && backup_list() && restore() &&
               apply_replica() && create_replica() && autonomous() && operation_arguments() &&
               archiving() && reference_snapshot() && media_server() && task_id() &&
               granular_list() && final_switches();
    }

  private:
    // No option has a default value, so a nonzero count means the option was on the command line.
    bool given(const char* name) const { return vm_.count(name) != 0; }
    unsigned op() const { return operation_code(o_.operation); }
    bool op_in(std::initializer_list<unsigned> ops) const {
        for (unsigned code : ops) {
            if (op() == code) return true;
        }
        return false;
    }
    static bool fail(const char* message) {
        KvLogStream(KvLogLvl::Error) << message << std::endl;
        return false;
    }

    bool select_pure_operations() {
        static const struct {
            const char* name;
            Op operation;
            std::uint32_t backup_type;
        } kSwitches[] = {
            {"version", Op::show_version, 0},
            {"update-config", Op::update_config, 0},
            {"list-headers", Op::list_header_labels, 0},
            {"list-all-resource--with-headers", Op::list_all_resources_with_headers, 0},
            {"delete_from_client_defined_storage", Op::delete_from_client_defined_storage, 0},
            {"verify_in_client_defined_storage", Op::verify_in_client_defined_storage, 0},
            {"show-backup-options", Op::show_backup_options, 0},
            {"show-module-properties", Op::show_module_properties, 0},
            {"check-client", Op::check_client, 0},
            {"list-all-resource", Op::list_all_resources, 0},
            {"full", Op::backup_type_supported, 1},
            {"incr", Op::backup_type_supported, 2},
            {"diff", Op::backup_type_supported, 3},
            {"is-dedup-supported", Op::dedup_supported, 0},
        };
        // Any two switches of the table conflict: "-V -t" sets show_version, then check-client
        // finds an operation already chosen and rejects. Switches whose table type is 0 leave
        // backup_type unchanged.
        for (const auto& sw : kSwitches) {
            if (!given(sw.name)) continue;
            if (op() != 0) return false;
            o_.operation = sw.operation;
            if (sw.backup_type != 0) o_.backup_type = sw.backup_type;
        }
        return true;
    }

    bool backup() {
        if (!given("backup")) return true;
        // Only no operation yet, or a backup type switch, may come before -b.
        if (!op_in({0, 6})) return false;
        o_.operation = Op::backup;
        return o_.resource.empty() ? fail("Resource is empty") : true;
    }

    bool backup_list() {
        if (!given("backup_list")) return true;
        if (!op_in({0, 6})) return false;
        o_.operation = Op::backup_list;
        if (o_.resource.empty()) {
            KvLogStream(KvLogLvl::Error) << kParseSignature << ": resource is empty" << std::endl;
            return false;
        }
        // The JSON file at the path in resource fills resource_list; a false parse result rejects
        // the line.
        if (!o_.resource_list.parse_json_file(o_.resource)) {
            KvLogStream(KvLogLvl::Error)
                << kParseSignature << ": can't parse json file: " << o_.resource << std::endl;
            return false;
        }
        return true;
    }

    bool restore() {
        if (!given("restore")) return true;
        // Restore must be the only operation: "-1 -r id" fails here because 6 is already chosen.
        if (op() != 0) return false;
        o_.operation = Op::restore;
        return o_.record_id.empty() ? fail(
                                          "You must define restore object, record ID in server "
                                          "mode or archive file for authonomous mode")
                                    : true;
    }

    bool apply_replica() {
        if (!given("apply-replica")) return true;
        if (op() != 0) return false;
        o_.operation = Op::apply_replica;
        return o_.record_id.empty() ? fail("Record ID is empty") : true;
    }

    bool create_replica() {
        if (!given("create-replica")) return true;
        if (!op_in({0, 6})) return false;
        o_.operation = Op::create_replica;
        return o_.resource.empty() ? fail("Resource is empty") : true;
    }

    // Alone, --autonomous asks whether the mode is supported; with backup, backup_list or restore
    // it switches the mode on. An empty -m value passes this check but is still rejected in
    // media_server.
    bool autonomous() {
        if (!given("autonomous")) return true;
        if (op() == 0) {
            o_.operation = Op::autonomous_supported;
            return true;
        }
        if (!op_in({9, 10, 11})) return false;
        if (!o_.media_server.empty()) return fail("Can't use media server with autonomous mode");
        o_.autonomous = true;
        return true;
    }

    // Arguments that only some operations take.
    bool operation_arguments() {
        if (given("tmp-operation-directory")) {
            if (!op_in({9, 10, 11, 12, 13})) return false;
            // For apply_replica the temporary directory also serves as the replica destination.
            if (op() == 13) o_.replica_destination = o_.tmp_operation_directory;
        }
        if (given("module-params") && !op_in({9, 10, 11, 12, 13, 19, 20})) return false;
        if (given("compress")) {
            if (!op_in({9, 10, 11, 12, 13})) return false;
            // A level outside 1 to 4 is reset to 1 without an error: -z 9 gives 1.
            if (o_.compress < 1 || o_.compress > 4) o_.compress = 1;
        }
        if (given("local-restrictions")) {
            // Local restrictions are taken only with backup, backup_list and create_replica.
            if (!op_in({9, 10, 12})) return false;
            o_.local_restrictions = true;
        }
        if (given("archive-name") && !op_in({9, 10, 12})) return false;
        return true;
    }

    bool archiving() {
        if (!given("is-archiving-supported")) return true;
        if (op() == 0) {
            o_.operation = Op::archiving_supported;
            return true;
        }
        // With an operation, archiving is allowed only for a full backup or backup list, and a
        // notice goes to stdout.
        if (!op_in({9, 10}) || o_.backup_type != 1) return false;
        o_.archiving_requested = true;
        std::cout << "Archiving mode: the module '" << o_.program_path
                  << "' will delete the resource after the task is completed" << std::endl;
        return true;
    }

    bool reference_snapshot() {
        if (!given("reference-snapshot")) return true;
        if (!op_in({9, 10})) return false;
        // backup_type defaults to 1, so "-b /data -s snap" without -2 or -3 is rejected as a full
        // backup.
        return o_.backup_type == 1 ? fail("Reference snapshot cannot be defined for full backup.")
                                   : true;
    }

    bool media_server() {
        if (!given("media-server")) return true;
        if (!op_in({9, 10, 11, 12, 13})) return false;
        return o_.autonomous ? fail("Can't use a media server with autonomous mode") : true;
    }

    bool task_id() {
        if (!given("task-id")) return true;
        if (!op_in({9, 10, 11, 12, 13, 19, 20})) {
            KvLogStream(KvLogLvl::Error)
                << "Operation " << op() << " incompatible with task ID" << std::endl;
            return false;
        }
        // The id names files in the tasks folder (the task secret, the storage methods, the
        // signature files); a "/" would lead those reads and writes out of it.
        if (o_.task_id.find('/') != std::string::npos) {
            KvLogStream(KvLogLvl::Error)
                << "Task ID " << korvessa::as_quoted(o_.task_id, '"', '\\')
                << " contains '/': it must name files in the tasks folder" << std::endl;
            return false;
        }
        // Delete and verify in client-defined storage, and autonomous mode already set by
        // autonomous(), need no media server.
        if (o_.media_server.empty() && !op_in({19, 20}) && !o_.autonomous) {
            return fail("You must define media-server before task ID");
        }
        return true;
    }

    bool granular_list() {
        // -f passes only with a restore; with any other operation, or none, the line is rejected.
        if (!given("granular-list") || op() == 11) return true;
        KvLogStream(KvLogLvl::Error) << "The '-r' option must also be specified for granular "
                                        "restore\n";
        return false;
    }

    bool final_switches() {
        // --dgst is ignored rather than rejected outside backup, backup_list and create_replica;
        // --need_esign is taken with any operation.
        if (given("dgst") && op_in({9, 10, 12})) o_.sign_backup = true;
        if (given("restore-parameters")) {
            if (op() != 0) return false;
            o_.operation = Op::list_restore_parameters;
        }
        if (given("need_esign")) o_.need_esign = true;
        return true;
    }

    const po::variables_map& vm_;
    KvModuleOptions& o_;
};

}  // namespace

bool KvModuleUniversal::parse_module_options(int argc, char** argv, KvModuleOptions& options) {
    // A null argv[0] leaves program_path empty; with no arguments, usage is shown and the line is
    // rejected.
    options.program_path = argc > 0 && argv[0] ? argv[0] : "";
    if (argc <= 1) {
        usage(options.program_path);
        return false;
    }
    try {
        po::options_description desc = option_table(options);
        po::variables_map vm;
        // No positional options are declared, so a bare argument is an error.
        po::store(po::command_line_parser(argc, argv)
                      .options(desc)
                      .positional(po::positional_options_description())
                      .run(),
                  vm);
        po::notify(vm);
        // Help returns true before the rules run, leaving the operation at none.
        if (vm.count("help")) {
            usage(options.program_path);
            std::cout << desc << std::endl;
            return true;
        }
        if (!OptionRules(vm, options).apply()) return false;
        parce_param_string();
        return true;
    } catch (po::error_with_option_name& e) {
        defuse_placeholders(e);
        KvLogStream(KvLogLvl::Error) << kParseSignature << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kParseSignature << ": " << korvessa::error_text(e) << std::endl;
    }
    return false;
}
