#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "framework/kv_module_universal.h"

void KvModuleUniversal::handle_shutdown_signal() {
    terminated_ = true;
    // Block-device snapshots first, whatever the operation: the main flow may have stopped in
    // the middle of their removal, and nothing below may reach files through their mounts.
    remove_all_OS_snapshots();
    switch (options_.operation) {
        case KvModuleOperations::backup:
        case KvModuleOperations::backup_list:
        case KvModuleOperations::create_replica:
            // The main flow may have handed the resource to its release already.
            if (!release_started_) {
                release_started_ = true;
                release_resource_after_backup();
            }
            // A remote backup that was stopped leaves its copies on the remote host otherwise.
            fail_remote_backup();
            remove_own_snapshot_directory();
            break;
        case KvModuleOperations::restore:
            // Only a directory this process defined: the -d directory may hold other restores.
            if (remove_tmp_directory_ && !restore_directory_.empty()) {
                KvLogStream(KvLogLvl::Info)
                    << "Remove temporary operation directory: " << restore_directory_ << std::endl;
                boost::system::error_code ec;
                boost::filesystem::remove_all(restore_directory_, ec);
                if (ec) {
                    KvLogStream(KvLogLvl::Error)
                        << "virtual void KvModuleUniversal::handle_shutdown_signal()"
                        << ": boost::filesystem: " << ec.message() << std::endl;
                }
            }
            break;
        case KvModuleOperations::apply_replica:
            remove_reference_snapshot_directory();
            break;
        case KvModuleOperations::delete_from_client_defined_storage:
            deletion_directory_.remove();
            break;
        case KvModuleOperations::verify_in_client_defined_storage:
            remove_esign_files_quietly();
            break;
        default:
            break;
    }
}

void KvModuleUniversal::send_signal_to_kvfd(int sig) {
    const int pid = __atomic_load_n(&kvfd_pid_, __ATOMIC_SEQ_CST);
    if (pid != 0) kv_utils_common::send_signal(pid, sig);
}

void KvModuleUniversal::set_to_pause() {
    KvLogStream(KvLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
    paused_ = true;
}

bool KvModuleUniversal::is_paused() {
    return paused_;
}

void KvModuleUniversal::continue_working() {
    KvLogStream(KvLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
    paused_ = false;
}

void KvModuleUniversal::service_signals() {
    kv_interruption::service_point();
}
