/*
 * Drives a module's life cycle, with defaults for some hooks a concrete module may override. The
 * constructor fills the archiver option names. init installs the signal handlers, parses the
 * command line into options_ and loads and prepares the client-defined storages. run executes the
 * one selected operation and returns its exit code. run_operation turns exceptions into
 * kv_exit::exception. dispatch maps each KvModuleOperations value to its sequence, most of whose
 * calls go through step so pending signals are honoured first.
 */
#include "framework/kv_module_universal.h"

#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <iostream>

#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_version.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_signal_handler.h"

namespace {
using Self = KvModuleUniversal;
const char* const kRunSignature = "unsigned int KvModuleUniversal::run()";
const char* const kInitSignature = "bool KvModuleUniversal::init(int, char**)";
}  // namespace

KvModuleUniversal::KvModuleUniversal(const KvModuleOptions& options) : options_(options) {
    // Fills kvfd_option_names_ during construction, so the list is in place before init or run
    // touch the module.
    init_kvfd_flags();
}

KvModuleUniversal::~KvModuleUniversal() {
    // No handler may reach a half-destroyed module.
    signal_handler_.reset();
}

void KvModuleUniversal::init_kvfd_flags() {
    kvfd_option_names_ = {"worker_parallelism", "network_parallelism", "enable_multithreading",
                          "enable_flexible_dedup"};
}

bool KvModuleUniversal::init(int argc, char** argv) {
    try {
        // Installed before anything else, so option parsing and storage loading already run under
        // the handlers; the handler keeps this module's pointer, which is why the destructor
        // resets it first.
        signal_handler_ = KvModuleSignalHandler::init(this);
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << "bool KvModuleUniversal::init(int, char**)"
            << ": can't install the signal handlers: " << korvessa::error_text(e) << std::endl;
        return false;
    }
    // Parsing overwrites the options copied in the constructor, and the storage step below reads
    // options_.operation, so parsing must come first.
    if (!parse_module_options(argc, argv, options_)) return false;
    return load_and_prepare_client_defined_storages();
}

bool KvModuleUniversal::load_and_prepare_client_defined_storages() {
    using Op = KvModuleOperations;
    const Op op = options_.operation;
    // Only these four operations read the storage records: a restore loads them, a show_version
    // does not.
    const bool uses_storages = op == Op::backup || op == Op::restore ||
                               op == Op::delete_from_client_defined_storage ||
                               op == Op::verify_in_client_defined_storage;
    // With need_esign set, run only answers whether signature data is needed, so the records are
    // not loaded.
    if (!uses_storages || options_.need_esign) return true;
    if (!load_client_defined_storages()) {
        KvLogStream(KvLogLvl::Error)
            << kInitSignature << ": Can't load cliend defined storages info" << std::endl;
        return false;
    }
    // A task without records is not an error: preparation runs only when at least one record was
    // loaded.
    if (!client_defined_storages_.empty() && !client_defined_storage_prepare()) {
        KvLogStream(KvLogLvl::Error)
            << kInitSignature << ": can't prepare the module to work with client defined storage"
            << std::endl;
        return false;
    }
    return true;
}

unsigned int KvModuleUniversal::run() {
    const unsigned int code = run_operation();
    // A shutdown that began during the operation is carried out here, while the module is still
    // whole: once run returns, main destroys the concrete module and its hooks are gone.
    service_signals();
    return code;
}

unsigned int KvModuleUniversal::run_operation() {
    try {
        if (options_.need_esign)
            return need_esign_for_operation(options_.operation) ? kv_exit::success
                                                                : kv_exit::rejected_or_no;
        const unsigned op = operation_code(options_.operation);
        // Codes 9 to 13 print the process id on standard output before the operation starts; a
        // restore (11) does, a listing (3) does not.
        if (op >= 9 && op <= 13) std::cout << "MODULE PID:" << getpid() << std::endl;
        return dispatch();
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kRunSignature << ": filesystem error: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kRunSignature << ": Database error: " << korvessa::error_text(e) << std::endl;
    }
    // Reached only after an exception was logged; a normal return leaves from inside the try.
    return kv_exit::exception;
}

// Wraps the config hook in a member that step can call, adding the log line on failure.
bool KvModuleUniversal::load_config_or_report() {
    if (load_module_config()) return true;
    KvLogStream(KvLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return false;
}

unsigned int KvModuleUniversal::backup_type_supported() const {
    // Type 1 is accepted unconditionally; types 2 and 3 depend on the module's support flags: type
    // 2 with supports_incremental false returns backup_type_unsupported.
    switch (options_.backup_type) {
        case 1:
            return kv_exit::success;
        case 2:
            if (options_.supports_incremental) return kv_exit::success;
            KvLogStream(KvLogLvl::Error) << ": incremental backup is not supported by module "
                                         << options_.program_path << std::endl;
            return kv_exit::backup_type_unsupported;
        case 3:
            if (options_.supports_differential) return kv_exit::success;
            KvLogStream(KvLogLvl::Error) << ": differential backup is not supported by module "
                                         << options_.program_path << std::endl;
            return kv_exit::backup_type_unsupported;
        default:
            KvLogStream(KvLogLvl::Error) << ": unknown backup type!" << std::endl;
            return kv_exit::backup_type_unsupported;
    }
}

unsigned int KvModuleUniversal::dispatch() {
    using Op = KvModuleOperations;
    switch (options_.operation) {
        case Op::check_client:
            // The configuration step runs first; its failure gives setup_failed before the check
            // starts, and the check's own result becomes the exit code.
            if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
            return step(&Self::check_client, true);
        case Op::update_config:
            // Not run through step: no signals are serviced before the merge.
            return upgrade_config() ? kv_exit::success : kv_exit::nothing_done;
        case Op::list_all_resources:
            if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
            return step(&Self::list_all_resources);
        case Op::list_all_resources_with_headers:
            if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
            return step(&Self::list_all_resources_with_header_labels);
        case Op::list_header_labels:
            if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
            return step(&Self::list_header_labels);
        case Op::backup_type_supported:
            return backup_type_supported();
        case Op::dedup_supported:
            return options_.supports_dedup ? kv_exit::success : kv_exit::dedup_unsupported;
        case Op::archiving_supported:
            return options_.supports_archiving ? kv_exit::success : kv_exit::archiving_unsupported;
        case Op::backup:
        // Backup, list backup and replica creation share one sequence.
        case Op::backup_list:
        case Op::create_replica:
            return run_backup_operation();
        case Op::restore:
            return run_restore_operation();
        case Op::apply_replica:
            return run_apply_replica_operation();
        case Op::show_version:
            std::cout << korvessa::version_current.major << "." << korvessa::version_current.minor
                      << "." << korvessa::version_current.patch << std::endl;
            return kv_exit::success;
        case Op::show_backup_options:
            autonomous_options();
            return kv_exit::success;
        case Op::autonomous_supported:
            return options_.supports_autonomous ? kv_exit::success : kv_exit::rejected_or_no;
        case Op::show_module_properties:
            module_properties();
            return kv_exit::success;
        case Op::list_restore_parameters:
            list_restore_parameters();
            return kv_exit::success;
        case Op::delete_from_client_defined_storage:
            return run_delete_from_client_defined_storage();
        case Op::verify_in_client_defined_storage:
            return run_verify_in_client_defined_storage();
        // An unselected or unknown operation does nothing and reports nothing_done.
        case Op::none:
        default:
            return kv_exit::nothing_done;
    }
}

bool KvModuleUniversal::check_supported_client_defined_storage(int) {
    return false;
}

bool KvModuleUniversal::need_esign_for_operation(KvModuleOperations operation) {
    return operation == KvModuleOperations::verify_in_client_defined_storage;
}

int KvModuleUniversal::get_config_option_presence_type(const std::string&) {
    return 0;
}

std::string KvModuleUniversal::resolve_config_option_merge_conflict(const std::string&,
                                                                    const std::string& old_value) {
    // Merging with this default keeps every old value as it was.
    return old_value;
}
