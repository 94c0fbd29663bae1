// The last step of a restore: the machine put back into service through the platform from the
// metadata and the disk images that the archiver unpacked into the restore directory. Every
// check the restore relies on runs before the first change (module_deployment_plan.cpp).

#include "isp_vmmanager/restore/module_deployment.h"

#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/restore_image.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace pt = boost::property_tree;

namespace {

using deployment_changes::Step;
using restore_parameters::kDeleteAndCreate;
using restore_parameters::kDisksOnly;
using restore_parameters::kNewMachine;
const uint64_t kDefaultTaskSeconds = 300;
// A machine's metadata far beyond any machine's is refused unread.
constexpr std::size_t kMaxMetadataBytes = std::size_t{16} << 20;
const int kAgentWaitSeconds = 30;
const std::chrono::seconds kPollInterval{1};
enum TaskResult { kTaskComplete = 0, kTaskFailed = 1 };

std::string task_outcome(const std::string& action, int result) {
    return ": " + action + (result == kTaskFailed ? " failed\n" : " timed out\n");
}

}  // namespace

bool KvModuleIspVmmanager::deployment(const bool&) {
    if (check_client(false) != 0) {
        KvLogStream(KvLogLvl::Error)
            << deployment_plan::kSignature << ": unable to run module on this client.See logs\n";
        return false;
    }
    Deployment run;
    run.directory = options_.tmp_operation_directory;
    try {
        run.client = std::make_shared<curlAPI>(conf);
        if (run.client->login() != 0) {
            KvLogStream(KvLogLvl::Error)
                << deployment_plan::kSignature << ": can't login to url: " << conf.url << std::endl;
            return false;
        }
        if (deploy(run)) return true;
        remove_chosen_record(run);
        return false;
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << deployment_plan::kSignature << ": filesystem exception: " << korvessa::error_text(e)
            << std::endl;
    } catch (const pt::ptree_error& e) {
        KvLogStream(KvLogLvl::Error)
            << deployment_plan::kSignature << ": ptree exception: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error) << deployment_plan::kSignature
                                     << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    after_restore();
    remove_chosen_record(run);
    return false;
}

bool KvModuleIspVmmanager::fail_deployment(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << deployment_plan::kSignature << text;
    after_restore();
    return false;
}

bool KvModuleIspVmmanager::report_changes() {
    const auto changes = deployment_changes_.read();
    if (!changes) return false;
    for (const auto& notice : deployment_changes::notices(*changes)) {
        KvLogStream(KvLogLvl::Error) << deployment_plan::kSignature << ": " << notice << std::endl;
    }
    return deployment_changes::keeps_backup(*changes);
}

bool KvModuleIspVmmanager::deploy(Deployment& run) {
    const std::string config = run.directory + "/" + deployment_plan::kMetadataFile;
    // Read as the disk record is: a regular file of its own, never waited on as a FIFO.
    std::string text;
    bool missing = false;
    const std::string problem = restore_image::read_file(config, kMaxMetadataBytes, text, missing);
    if (missing) return fail_deployment(": failed to open VM config\n");
    obsolete_files.push_back(config);
    if (!problem.empty()) {
        return fail_deployment(": failed to open VM config: " + config + " " + problem + "\n");
    }
    if (!stored_metadata::read(text, run.metadata)) {
        return fail_deployment(": metadata is not an object\n");
    }
    disk_plan::Facts& facts = run.facts;
    const std::string unusable =
        stored_metadata::check(run.metadata, conf.restore_type != kDisksOnly, facts.stored);
    if (!unusable.empty()) return fail_deployment(": " + unusable + "\n");
    ResourceLockHold machine_lock;
    const std::string busy = lock_machine(facts.stored.id, machine_lock);
    if (!busy.empty()) return fail_deployment(busy);
    if (!read_disk_record(run)) return false;
    if (update_config_new_VM(&run.metadata, run.client) != 0) {
        return fail_deployment(": failed to update config\n");
    }
    facts.restore_type = conf.restore_type;
    facts.directory = run.directory;
    deployment_changes_.begin(facts.stored.id, run.directory, conf.restore_type == kNewMachine);
    const bool deployed = plan_disks(run) && replace_machine(run) && match_created_disks(run) &&
                          stop_machine(run) && restore_disks(run) && wake_up(run);
    if (deployed) {
        deployment_changes_.finish();
        remove_chosen_record(run);
    }
    return deployed;
}

// The record of the images chosen served only while the backup might have to be kept: a
// replica's directory lasts, and the next run must go by the images as they are then. A failed
// run leaves a directory it did not make as it found it, so the record goes also after a
// failure, unless the changes made keep the backup (once the deletion was asked for, the next
// run must go by the same choice). Removed only while the file this run made stands at its path.
void KvModuleIspVmmanager::remove_chosen_record(const Deployment& run) {
    const auto changes = deployment_changes_.read();
    if (changes && deployment_changes::keeps_backup(*changes)) return;
    kv_files::FileIdentity now;
    if (run.chosen_record.empty() || !kv_files::identity_of(run.chosen_record, now) ||
        now != run.chosen_record_identity) {
        return;
    }
    if (::unlink(run.chosen_record.c_str()) != 0) {
        KvLogStream(KvLogLvl::Warning)
            << "the record of the disk images chosen can't be removed: " << run.chosen_record
            << ": " << std::strerror(errno) << std::endl;
    }
}

// Type 1 deletes the machine and creates it again, type 3 creates a new one, type 2 keeps it.
bool KvModuleIspVmmanager::replace_machine(Deployment& run) {
    std::string task;
    const std::string& stored_id = run.facts.stored.id;
    if (conf.restore_type == kDeleteAndCreate) {
        KvLogStream(KvLogLvl::Info) << "Deletion type of restore\n";
        // Once the machine may be gone, the kept backup must say which image is which disk.
        if (!run.facts.record && !write_chosen_record(run)) return false;
        KvLogStream(KvLogLvl::Info)
            << "Deletion of existing VM with ID: " << stored_id << std::endl;
        // Noted before the request leaves: from here on the machine may be gone.
        deployment_changes_.deletion(Step::kSent);
        if (run.client->delete_VM(stored_id, task) != 0) {
            // A refusal did nothing; any other failure may have deleted the machine.
            if (run.client->last_refused()) deployment_changes_.deletion(Step::kRefused);
            return fail_deployment(": failed to delete existing VM\n");
        }
        const auto deleted = [this](Step step) {
            if (step == Step::kDone) deployment_changes_.deletion(step);
        };
        if (!follow_task(run, task, 0, "deletion of the VM " + stored_id, deleted)) return false;
    }
    if (conf.restore_type == kDisksOnly) return true;
    KvLogStream(KvLogLvl::Info) << "Creation of a new VM\n";
    deployment_changes_.creation(Step::kSent);
    std::string id;
    const int answer = run.client->create_VM(boost::json::serialize(run.metadata), id, task);
    // The machine exists as soon as the platform gave its id, whatever its task does.
    if (!id.empty()) {
        run.facts.created_id = id;
        deployment_changes_.created(id);
    }
    if (answer != 0) {
        // As for the deletion: only a refusal did nothing.
        if (id.empty() && run.client->last_refused()) deployment_changes_.creation(Step::kRefused);
        return fail_deployment(": creation of a new VM has failed\n");
    }
    const auto created = [this](Step step) { deployment_changes_.creation(step); };
    return follow_task(run, task, 0, "creation of the VM " + id, created);
}

bool KvModuleIspVmmanager::stop_machine(Deployment& run) {
    const std::string& vm = run.vm_id();
    if (run.client->get_value_from_VM_config(vm, "state") == "stopped") return true;
    KvLogStream(KvLogLvl::Info) << "Stopping VM_id: " << vm << std::endl;
    std::string task;
    deployment_changes_.stop(Step::kSent);
    if (run.client->stop_VM(vm, task) != 0) {
        if (run.client->last_refused()) deployment_changes_.stop(Step::kRefused);
        return fail_deployment(": can't stop VM with ID " + vm + "\n");
    }
    const auto stopped = [this](Step step) { deployment_changes_.stop(step); };
    return follow_task(run, task, 0, "stopping of the VM " + vm, stopped);
}

// Every disk of the resulting machine from the image of the disk it replaces, each confirmed
// as a disk of the machine right before its restoration.
bool KvModuleIspVmmanager::restore_disks(Deployment& run) {
    KvLogStream(KvLogLvl::Info) << "Restoring disks\n";
    deployment_changes_.disks_planned(run.plan.disks.size());
    const auto restored = [this](Step step) {
        if (step == Step::kDone) deployment_changes_.disk_done();
        if (step == Step::kFailed) deployment_changes_.disk_failed();
    };
    for (const auto& disk : run.plan.disks) {
        kv_interruption::service_point();
        uint64_t timeout = 0;
        if (!confirm_disk(run, disk.written, timeout)) return false;
        const std::string image = run.directory + "/" + disk.image;
        obsolete_files.push_back(image);
        std::string task;
        deployment_changes_.disk_sent(disk.written);
        if (run.client->restore_image(disk.written, image, task) != 0) {
            if (run.client->last_refused()) deployment_changes_.disk_refused();
            return fail_deployment(": restoration of disk image with ID: " + disk.written +
                                   "has failed\n");
        }
        if (!follow_task(run, task, timeout, "restoration of the disk with ID " + disk.written,
                         restored)) {
            return false;
        }
    }
    return true;
}

// The machine's metadata read right before a disk's restoration: the disk must still be one of
// its disks (the stop and every earlier disk's task may have lasted hours), and its size there
// gives the time its task is allowed.
bool KvModuleIspVmmanager::confirm_disk(Deployment& run, const std::string& disk_id,
                                        uint64_t& timeout) {
    pt::ptree now;
    const std::string& vm = run.vm_id();
    if (run.client->get_VM_config(vm, now) != 0) {
        return fail_deployment(": can't get VM configuration of VM with ID " + vm +
                               " to confirm its disk ID: " + disk_id + "\n");
    }
    bool found = false;
    if (const auto disks = now.get_child_optional("disks")) {
        for (const auto& entry : *disks) {
            found = found || entry.second.get<std::string>("id", "") == disk_id;
        }
    }
    if (!found) {
        return fail_deployment(": disk ID: " + disk_id + " is no longer a disk of the VM " + vm +
                               "\n");
    }
    if (calculate_timeout(now, disk_id, timeout) != 0) timeout = kDefaultTaskSeconds;
    return true;
}

// On request: the machine started and its guest agent awaited for a while.
bool KvModuleIspVmmanager::wake_up(Deployment& run) {
    if (!conf.wake_up_on_restore) return true;
    const std::string& vm = run.vm_id();
    KvLogStream(KvLogLvl::Info) << "Starting a VM " << vm << "\n";
    std::string task;
    deployment_changes_.start(Step::kSent);
    if (run.client->start_VM(vm, task) != 0) {
        return fail_deployment(": failed to start VM " + vm + "\n");
    }
    const auto started = [this](Step step) { deployment_changes_.start(step); };
    if (!follow_task(run, task, 0, "start of the VM " + vm, started)) return false;
    int left = kAgentWaitSeconds;
    for (;; --left) {
        kv_interruption::service_point();
        const std::string agent = run.client->get_value_from_VM_config(vm, "guest_agent");
        if (agent == "true" || left == 0) break;
        KvLogStream(KvLogLvl::Info)
            << "Waiting until VM " << vm << " becomes fully operational...\n";
        kv_interruption::sleep_for(kPollInterval);
    }
    // The last read decides nothing: all the waits were spent.
    if (left == 0) {
        KvLogStream(KvLogLvl::Warning) << "Guest agent on VM " << vm << " didn't start for "
                                       << kAgentWaitSeconds << " seconds\n";
    }
    return true;
}

bool KvModuleIspVmmanager::follow_task(Deployment& run, const std::string& task, uint64_t timeout,
                                       const std::string& action, const TaskNote& note) {
    const int result = check_task_status(run.client, task, timeout);
    // A task that timed out is noted as still running: it did not finish.
    if (result == kTaskComplete) note(Step::kDone);
    if (result == kTaskFailed) note(Step::kFailed);
    if (result == kTaskComplete) return true;
    return fail_deployment(task_outcome(action, result));
}
