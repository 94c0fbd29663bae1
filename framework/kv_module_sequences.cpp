#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <utility>

#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "framework/kv_module_universal.h"

// Operations 9 to 13: the framework's steps and the module's hooks in their fixed order, each
// failure with its exit code. Between steps the main flow honours pause and shutdown signals.

namespace {

std::string quoted_name(const std::string& text) {
    return korvessa::as_quoted(text, '"', '\\');
}

const char* const kNoGuarantee =
    "The work of the module is completed without a guarantee of completeness and consistency of "
    "the data";

}  // namespace

bool KvModuleUniversal::reassign_resource_locker(const std::string& resource) {
    try {
        const std::string module =
            boost::filesystem::path(options_.program_path).filename().generic_string();
        const std::string& old_module = resource_lock_.module_name();
        const std::string& old_resource = resource_lock_.resource_name();
        if (!old_module.empty() && !old_resource.empty() && old_module != module &&
            old_resource != resource) {
            KvLogStream(KvLogLvl::Warning)
                << "lock resource changes for [ module, resource ] pair { "
                << quoted_name(old_module) << ", " << quoted_name(old_resource) << " } -> { "
                << quoted_name(module) << ", " << quoted_name(resource) << " }!" << std::endl;
        }
        korvessa::module::resource_file_lock lock(module, resource);
        resource_lock_.swap(lock);
        return true;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << "bool KvModuleUniversal::reassign_resource_locker(const string&)"
            << ": " << quoted_name(resource) << " resource locking failed (" << e.what() << ")!"
            << std::endl;
        return false;
    }
}

bool KvModuleUniversal::take_resource_lock(const std::string& key,
                                           korvessa::module::resource_file_scoped_lock& scoped) {
    if (!options_.one_operation_per_resource) return true;
    if (!reassign_resource_locker(key)) return false;
    if (!resource_lock_.try_lock()) {
        KvLogStream(KvLogLvl::Error) << "resource " << quoted_name(resource_lock_.resource_name())
                                     << " is busy by another process!" << std::endl;
        return false;
    }
    korvessa::module::resource_file_scoped_lock adopted(resource_lock_,
                                                        boost::interprocess::accept_ownership);
    scoped.swap(adopted);
    KvLogStream(KvLogLvl::Debug) << "resource" << quoted_name(resource_lock_.resource_name())
                                 << " locked." << std::endl;
    return true;
}

unsigned int KvModuleUniversal::finish_operation() {
    if (!defect_flag_) return 0;
    KvLogStream(KvLogLvl::Warning) << kNoGuarantee << std::endl;
    return 100;
}

unsigned int KvModuleUniversal::check_backup_restrictions() {
    if (!options_.local_restrictions) return 0;
    switch (options_.operation) {
        case KvModuleOperations::backup:
            if (check_local_restrictions()) return 0;
            KvLogStream(KvLogLvl::Error)
                << "Backup module:"
                << " Unable to backup this resource " << quoted_name(options_.resource) << "."
                << " Local restriction." << std::endl;
            return 11;
        case KvModuleOperations::backup_list:
            return options_.resource_list.check_local_restrictions(read_local_restrictions()) ? 0
                                                                                              : 11;
        default:
            if (check_local_restrictions()) return 0;
            KvLogStream(KvLogLvl::Error)
                << "Backup module: "
                << "Unable to backup this resource " << quoted_name(options_.resource)
                << " due to the local restriction." << std::endl;
            return 11;
    }
}

unsigned int KvModuleUniversal::run_backup_operation() {
    const bool replica = options_.operation == KvModuleOperations::create_replica;
    korvessa::module::resource_file_scoped_lock scoped;
    if (!take_resource_lock(options_.resource, scoped)) return 2;
    service_signals();
    if (!load_config_or_report()) return 2;
    service_signals();
    if (options_.tmp_operation_directory.empty()) {
        KvLogStream(KvLogLvl::Error)
            << "Backup module: you must define tmp_operation_directory directory.";
        return 4;
    }
    if (options_.archive_name.empty()) {
        KvLogStream(KvLogLvl::Error) << "Backup module: you must define archive name.";
        return 5;
    }
    boost::filesystem::create_directories(snapshot_directory_path());
    boost::filesystem::create_directories(leveldb_directory_path());
    if (const unsigned restricted = check_backup_restrictions()) return restricted;
    service_signals();
    if (!resource_exists()) {
        KvLogStream(KvLogLvl::Error)
            << "Backup module: "
            << "Unable to backup this resource " << quoted_name(options_.resource) << "."
            << " Resource doesn't exist." << std::endl;
        return 2;
    }
    if (!options_.reference_snapshot.empty() &&
        unpack_snapshot_file(options_.reference_snapshot) != 0) {
        KvLogStream(KvLogLvl::Error)
            << "Backup module: "
            << "Unable to unpack reference snapshot file: "
            << quoted_name(options_.reference_snapshot) << "." << std::endl;
        return 2;
    }
    service_signals();
    if (!prepare_resource_before_backup(replica)) return 6;
    service_signals();
    const bool ok = make_backup();
    service_signals();
    release_started_ = true;
    if (!release_resource_after_backup()) return 6;
    service_signals();
    if (ok && !close_backup(replica)) return 6;
    if (!ok) return 6;
    return finish_operation();
}

unsigned int KvModuleUniversal::fail_restore() {
    last_file_ = true;
    close_restore();
    return 7;
}

unsigned int KvModuleUniversal::run_restore_operation() {
    korvessa::module::resource_file_scoped_lock scoped;
    if (!take_resource_lock(options_.record_id, scoped)) return 2;
    service_signals();
    if (!load_config_or_report()) return 2;
    service_signals();
    if (define_restore_directory() != 0) return 7;
    restore_directory_ = options_.tmp_operation_directory;
    service_signals();
    if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KvLogStream(KvLogLvl::Error)
            << "Unable to unpack snapshot file: " << quoted_name(options_.meta_file) << "."
            << std::endl;
        return 2;
    }
    service_signals();
    if (!before_restore()) return fail_restore();
    service_signals();
    const bool ok = make_restore(false);
    service_signals();
    const bool after = after_restore();
    service_signals();
    if (!after || !ok) return fail_restore();
    if (last_file_) {
        if (!after_restore_last_file()) {
            close_restore();
            return 7;
        }
        service_signals();
        if (!without_deployment_restore_ && !deployment(false)) {
            close_restore();
            return 7;
        }
        service_signals();
    }
    if (without_deployment_restore_) {
        remove_reference_snapshot_directory();
    } else {
        close_restore();
    }
    return finish_operation();
}

unsigned int KvModuleUniversal::fail_apply_replica(unsigned int code) {
    remove_reference_snapshot_directory();
    return code;
}

unsigned int KvModuleUniversal::run_apply_replica_operation() {
    korvessa::module::resource_file_scoped_lock scoped;
    if (!take_resource_lock(options_.record_id, scoped)) return 2;
    service_signals();
    if (!load_config_or_report()) return 2;
    service_signals();
    if (unpack_snapshot_file(options_.meta_file) != 0) {
        KvLogStream(KvLogLvl::Error)
            << "Unable to unpack snapshot file: " << quoted_name(options_.meta_file) << "."
            << std::endl;
        return fail_apply_replica(2);
    }
    service_signals();
    if (!before_restore()) return fail_apply_replica(7);
    service_signals();
    const bool ok = apply_replica();
    service_signals();
    const bool after = after_restore();
    service_signals();
    if (!ok || !after) return fail_apply_replica(7);
    if (!after_restore_last_file()) return fail_apply_replica(7);
    service_signals();
    if (!deployment(true)) return fail_apply_replica(7);
    service_signals();
    remove_reference_snapshot_directory();
    return finish_operation();
}
