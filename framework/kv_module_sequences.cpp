/*
 * Runs backup, restore and apply-replica as fixed sequences of steps and maps each failure to an
 * exit code, around two resource locks. resource_lock_ guards the operation's own resource for the
 * whole run through a scoped lock taken first. second_lock_ is an extra resource taken by
 * hold_resource_lock; it is released by the ResourceLockHold it hands out, by the next
 * hold_resource_lock call, or by release_resource_lock. A refused second lock sets
 * second_lock_refused_, which turns a later deployment failure into setup_failed.
 */
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <utility>

#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"

// Operations 9 to 13: the framework's steps and the module's hooks in their fixed order, each
// failure with its exit code. Every step is called through step(), which honours the pause and
// shutdown signals received so far before the step starts.

namespace {

using Self = KvModuleUniversal;

std::string quoted_name(const std::string& text) {
    return korvessa::as_quoted(text, '"', '\\');
}

const char* const kNoGuarantee =
    "The work of the module is completed without a guarantee of completeness and consistency of "
    "the data";

}  // namespace

// Builds a new lock for the program's file name and the resource, swaps it in and leaves it
// unlocked. The old lock ends when the local goes out of scope. If construction throws, the result
// is false and resource_lock_ is unchanged.
bool KvModuleUniversal::reassign_resource_locker(const std::string& resource) {
    try {
        const std::string module =
            boost::filesystem::path(options_.program_path).filename().generic_string();
        const std::string& old_module = resource_lock_.module_name();
        const std::string& old_resource = resource_lock_.resource_name();
        // Warns only when a previous pair exists and both its module and its resource differ; a
        // change in just one of them is silent.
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
            << ": " << quoted_name(resource) << " resource locking failed ("
            << korvessa::error_text(e) << ")!" << std::endl;
        return false;
    }
}

bool KvModuleUniversal::take_resource_lock(const std::string& key,
                                           korvessa::module::resource_file_scoped_lock& scoped) {
    // With one_operation_per_resource off, no lock is taken and scoped stays empty.
    if (!options_.one_operation_per_resource) return true;
    if (!reassign_resource_locker(key)) return false;
    if (!resource_lock_.try_lock()) {
        KvLogStream(KvLogLvl::Error) << "resource " << quoted_name(resource_lock_.resource_name())
                                     << " is busy by another process!" << std::endl;
        return false;
    }
    // accept_ownership adopts the lock just taken without locking again. Swapping it into the
    // caller's scoped makes the lock last until that variable ends, for example at the end of
    // run_backup_operation.
    korvessa::module::resource_file_scoped_lock adopted(resource_lock_,
                                                        boost::interprocess::accept_ownership);
    scoped.swap(adopted);
    KvLogStream(KvLogLvl::Debug) << "resource" << quoted_name(resource_lock_.resource_name())
                                 << " locked." << std::endl;
    return true;
}

KvModuleUniversal::ResourceLockResult KvModuleUniversal::hold_resource_lock(
    const std::string& resource, ResourceLockHold& hold) {
    // Answers held without taking anything or filling hold when per-resource locking is off.
    if (!options_.one_operation_per_resource) return ResourceLockResult::held;
    // Any earlier second lock is released first, so at most one second lock is held at a time.
    release_second_resource_lock();
    using Files = korvessa::module::resource_lock_file_handler;
    try {
        const std::string module =
            boost::filesystem::path(options_.program_path).filename().generic_string();
        // The operation's own lock file: this process holds it already, and a second
        // descriptor on it would let the lock go when it closes.
        if (Files::make_lock_file_path(Files::make_lock_file_name(module, resource)) ==
            resource_lock_.resource_lock_file_path()) {
            // hold stays empty here, so its destructor releases nothing.
            return ResourceLockResult::held;
        }
        korvessa::module::resource_file_lock lock(module, resource);
        second_lock_.swap(lock);
    } catch (const std::exception& e) {
        // Recording the refusal makes deployment_failure_code report setup_failed instead of
        // restore_failed.
        second_lock_refused_ = true;
        KvLogStream(KvLogLvl::Error)
            << "resource " << quoted_name(resource) << " cannot be locked ("
            << korvessa::error_text(e) << ")!" << std::endl;
        return ResourceLockResult::unavailable;
    }
    if (!second_lock_.try_lock()) {
        second_lock_refused_ = true;
        // Closed without a removal: the file belongs to the process that holds it.
        korvessa::module::resource_file_lock busy;
        second_lock_.swap(busy);
        KvLogStream(KvLogLvl::Error)
            << "resource " << quoted_name(resource) << " is busy by another process!" << std::endl;
        return ResourceLockResult::busy;
    }
    ResourceLockHold taken;
    taken.owner_ = this;
    // hold now points at this module, so destroying it is what releases second_lock_.
    std::swap(hold.owner_, taken.owner_);
    KvLogStream(KvLogLvl::Debug) << "resource" << quoted_name(resource) << " locked." << std::endl;
    return ResourceLockResult::held;
}

void KvModuleUniversal::release_second_resource_lock() noexcept {
    // As the operation's own lock goes: the file is removed while the lock is still held.
    korvessa::module::resource_file_lock released;
    second_lock_.swap(released);
}

// A deployment whose second lock was busy or could not be made exits with setup_failed; one
// failing for another reason exits with restore_failed.
unsigned int KvModuleUniversal::deployment_failure_code() const {
    return second_lock_refused_ ? kv_exit::setup_failed : kv_exit::restore_failed;
}

// The source is emptied so that only one hold releases the lock.
KvModuleUniversal::ResourceLockHold::ResourceLockHold(ResourceLockHold&& other) noexcept
    : owner_(other.owner_) {
    other.owner_ = nullptr;
}

KvModuleUniversal::ResourceLockHold& KvModuleUniversal::ResourceLockHold::operator=(
    ResourceLockHold&& other) noexcept {
    // Swapping hands this hold's former owner to other, whose destructor then releases it.
    std::swap(owner_, other.owner_);
    return *this;
}

KvModuleUniversal::ResourceLockHold::~ResourceLockHold() {
    if (owner_ != nullptr) owner_->release_second_resource_lock();
}

// Returns success unless defect_flag_ is set; then the run still ends, but with the defect code
// and a warning.
unsigned int KvModuleUniversal::finish_operation() {
    if (!defect_flag_) return kv_exit::success;
    KvLogStream(KvLogLvl::Warning) << kNoGuarantee << std::endl;
    return kv_exit::defect_flag;
}

// Returns an exit code with zero for success, so run_backup_steps can pass any non-zero value
// straight on.
unsigned int KvModuleUniversal::check_backup_restrictions() {
    if (!options_.local_restrictions) return kv_exit::success;
    switch (options_.operation) {
        case KvModuleOperations::backup:
            if (check_local_restrictions()) return kv_exit::success;
            KvLogStream(KvLogLvl::Error)
                << "Backup module:"
                << " Unable to backup this resource " << quoted_name(options_.resource) << "."
                << " Local restriction." << std::endl;
            return kv_exit::local_restriction;
        case KvModuleOperations::backup_list:
            // A backup list checks every listed resource against the local restrictions at once
            // and logs nothing itself.
            return options_.resource_list.check_local_restrictions(read_local_restrictions())
                       ? kv_exit::success
                       : kv_exit::local_restriction;
        default:
            if (check_local_restrictions()) return kv_exit::success;
            KvLogStream(KvLogLvl::Error)
                << "Backup module: "
                << "Unable to backup this resource " << quoted_name(options_.resource)
                << " due to the local restriction." << std::endl;
            return kv_exit::local_restriction;
    }
}

void KvModuleUniversal::create_snapshot_directories() {
    // Records only a directory this call created; one that already existed stays unmarked. The
    // leveldb directory is created without being recorded.
    if (boost::filesystem::create_directories(snapshot_directory_path()))
        snapshot_directory_created_ = true;
    boost::filesystem::create_directories(leveldb_directory_path());
}

void KvModuleUniversal::release_resource_lock() noexcept {
    // The second lock is released before the operation's own.
    release_second_resource_lock();
    // The lock file is removed while the lock is still held, as the lock's destructor does.
    korvessa::module::resource_file_lock released;
    resource_lock_.swap(released);
}

bool KvModuleUniversal::release_after_backup() {
    // From here on the release belongs to the main flow; a shutdown must not repeat it.
    release_started_ = true;
    return release_resource_after_backup();
}

unsigned int KvModuleUniversal::run_backup_operation() {
    korvessa::module::resource_file_scoped_lock scoped;
    // Without the lock no step runs. scoped holds it until this function returns, which is after
    // the directory removal.
    if (!take_resource_lock(options_.resource, scoped)) return kv_exit::setup_failed;
    const unsigned int code = run_backup_steps();
    // Packed and removed by close_backup when the backup succeeded; what a failure left goes.
    remove_own_snapshot_directory();
    return code;
}

unsigned int KvModuleUniversal::run_backup_steps() {
    // Passed to the prepare and close steps so both know a replica, not a plain backup, is being
    // made.
    const bool replica = options_.operation == KvModuleOperations::create_replica;
    if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
    if (options_.tmp_operation_directory.empty()) {
        KvLogStream(KvLogLvl::Error)
            << "Backup module: you must define tmp_operation_directory directory.";
        return kv_exit::no_tmp_directory;
    }
    if (options_.archive_name.empty()) {
        KvLogStream(KvLogLvl::Error) << "Backup module: you must define archive name.";
        return kv_exit::no_archive_name;
    }
    step(&Self::create_snapshot_directories);
    // Any non-zero code from the restriction check becomes the exit code as it is.
    if (const unsigned restricted = step(&Self::check_backup_restrictions)) return restricted;
    if (!step(&Self::resource_exists)) {
        KvLogStream(KvLogLvl::Error)
            << "Backup module: "
            << "Unable to backup this resource " << quoted_name(options_.resource) << "."
            << " Resource doesn't exist." << std::endl;
        return kv_exit::setup_failed;
    }
    // Runs only when a reference snapshot was given; unpack_snapshot_file reports success as 0.
    if (!options_.reference_snapshot.empty() &&
        step(&Self::unpack_snapshot_file, options_.reference_snapshot) != 0) {
        KvLogStream(KvLogLvl::Error)
            << "Backup module: "
            << "Unable to unpack reference snapshot file: "
            << quoted_name(options_.reference_snapshot) << "." << std::endl;
        return kv_exit::setup_failed;
    }
    if (!step(&Self::prepare_resource_before_backup, replica)) return kv_exit::backup_failed;
    // The result is kept rather than checked at once, because the resource is released after
    // make_backup whether or not it worked. If make_backup fails, release_after_backup still runs,
    // then backup_failed is returned and close_backup is skipped.
    const bool ok = step(&Self::make_backup);
    if (!step(&Self::release_after_backup)) return kv_exit::backup_failed;
    if (!ok || !step(&Self::close_backup, replica)) return kv_exit::backup_failed;
    return step(&Self::finish_operation);
}

unsigned int KvModuleUniversal::fail_restore() {
    // Sets last_file_ as "last:true" would before close_restore runs, then ends with
    // restore_failed.
    last_file_ = true;
    return close_restore_with(kv_exit::restore_failed);
}

unsigned int KvModuleUniversal::close_restore_with(unsigned int code) {
    // A failed run leaves a restore directory that it found as it found it: an earlier run may
    // have kept it, with what only it knows.
    if (!restore_directory_made_ && remove_tmp_directory_) {
        remove_tmp_directory_ = false;
        KvLogStream(KvLogLvl::Info)
            << "The restore directory was there before this run and is kept: "
            << options_.tmp_operation_directory << std::endl;
    }
    step(&Self::close_restore);
    return code;
}

int KvModuleUniversal::define_and_keep_restore_directory() {
    const int status = define_restore_directory();
    // Only a directory this process made is removed on a shutdown signal.
    if (status == 0 && restore_directory_made_) {
        // restore_directory_ stays unset for a directory that already existed.
        restore_directory_ = options_.tmp_operation_directory;
    }
    return status;
}

unsigned int KvModuleUniversal::run_restore_operation() {
    korvessa::module::resource_file_scoped_lock scoped;
    // Restore locks on the record id, not on the resource name that backup uses.
    if (!take_resource_lock(options_.record_id, scoped)) return kv_exit::setup_failed;
    if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
    if (step(&Self::define_and_keep_restore_directory) != 0) return kv_exit::restore_failed;
    if (!options_.meta_file.empty() && step(&Self::unpack_snapshot_file, options_.meta_file) != 0) {
        KvLogStream(KvLogLvl::Error)
            << "Unable to unpack snapshot file: " << quoted_name(options_.meta_file) << "."
            << std::endl;
        return kv_exit::setup_failed;
    }
    if (!step(&Self::before_restore)) return fail_restore();
    const bool ok = step(&Self::make_restore, false);
    // after_restore runs even when make_restore failed; only then are both results judged.
    const bool after = step(&Self::after_restore);
    if (!after || !ok) return fail_restore();
    // The last-file steps and deployment run only on the last file of a restore; earlier files go
    // straight to the clean-up below.
    if (last_file_) {
        if (!step(&Self::after_restore_last_file))
            return close_restore_with(kv_exit::restore_failed);
        if (!without_deployment_restore_ && !step(&Self::deployment, false)) {
            return close_restore_with(deployment_failure_code());
        }
    }
    // With "without_deployment_restore:yes" and "last:true", after_restore_last_file runs,
    // deployment is skipped, and the reference snapshot directory is removed instead of running
    // close_restore.
    if (without_deployment_restore_) {
        step(&Self::remove_reference_snapshot_directory);
    } else {
        step(&Self::close_restore);
    }
    return step(&Self::finish_operation);
}

unsigned int KvModuleUniversal::fail_apply_replica(unsigned int code) {
    // Every apply-replica failure removes the unpacked reference snapshot directory and returns
    // the given code.
    step(&Self::remove_reference_snapshot_directory);
    return code;
}

unsigned int KvModuleUniversal::run_apply_replica_operation() {
    korvessa::module::resource_file_scoped_lock scoped;
    if (!take_resource_lock(options_.record_id, scoped)) return kv_exit::setup_failed;
    if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
    // Unlike restore, there is no check for an empty name: the meta file is always unpacked.
    if (step(&Self::unpack_snapshot_file, options_.meta_file) != 0) {
        KvLogStream(KvLogLvl::Error)
            << "Unable to unpack snapshot file: " << quoted_name(options_.meta_file) << "."
            << std::endl;
        return fail_apply_replica(kv_exit::setup_failed);
    }
    if (!step(&Self::before_restore)) return fail_apply_replica(kv_exit::restore_failed);
    const bool ok = step(&Self::apply_replica);
    const bool after = step(&Self::after_restore);
    if (!ok || !after) return fail_apply_replica(kv_exit::restore_failed);
    // Apply-replica always runs the last-file step and deployment, passing true to deployment
    // where restore passes false.
    if (!step(&Self::after_restore_last_file)) return fail_apply_replica(kv_exit::restore_failed);
    if (!step(&Self::deployment, true)) return fail_apply_replica(deployment_failure_code());
    step(&Self::remove_reference_snapshot_directory);
    return step(&Self::finish_operation);
}
