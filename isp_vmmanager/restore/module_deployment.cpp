// The last step of a restore: the machine put back into service through the platform from the
// metadata and the disk images that the archiver unpacked into the restore directory. Every
// check the restore relies on runs before the first change (module_deployment_plan.cpp).

#include "isp_vmmanager/restore/module_deployment.h"

#include <boost/filesystem/exception.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace pt = boost::property_tree;

namespace {

using restore_parameters::kDeleteAndCreate;
using restore_parameters::kDisksOnly;
using restore_parameters::kNewMachine;
const uint64_t kDefaultTaskSeconds = 300;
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
        return deploy(run);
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
    return false;
}

bool KvModuleIspVmmanager::fail_deployment(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << deployment_plan::kSignature << text;
    after_restore();
    return false;
}

void KvModuleIspVmmanager::record_changes(const Deployment& run) {
    deployment_changes_.record(run.changes);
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
    std::ifstream in(config, std::ios::binary);
    if (!in.is_open()) return fail_deployment(": failed to open VM config\n");
    obsolete_files.push_back(config);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail_deployment(": failed to open VM config\n");
    if (!stored_metadata::read(text, run.metadata)) {
        return fail_deployment(": metadata is not an object\n");
    }
    const std::string problem =
        stored_metadata::check(run.metadata, conf.restore_type != kDisksOnly, run.machine);
    if (!problem.empty()) return fail_deployment(": " + problem + "\n");
    ResourceLockHold machine_lock;
    const std::string busy = lock_machine(run.machine.id, machine_lock);
    if (!busy.empty()) return fail_deployment(busy);
    if (!read_disk_record(run)) return false;
    if (update_config_new_VM(&run.metadata, run.client) != 0) {
        return fail_deployment(": failed to update config\n");
    }
    run.vm_id = run.machine.id;
    run.changes.machine_id = run.machine.id;
    run.changes.directory = run.directory;
    run.changes.new_machine = conf.restore_type == kNewMachine;
    const bool deployed = plan_disks(run) && replace_machine(run) && match_created_disks(run) &&
                          stop_machine(run) && restore_disks(run) && wake_up(run);
    if (deployed) deployment_changes_.clear();
    return deployed;
}

// Type 1 deletes the machine and creates it again, type 3 creates a new one, type 2 keeps it.
bool KvModuleIspVmmanager::replace_machine(Deployment& run) {
    std::string task;
    if (conf.restore_type == kDeleteAndCreate) {
        KvLogStream(KvLogLvl::Info) << "Deletion type of restore\n";
        KvLogStream(KvLogLvl::Info)
            << "Deletion of existing VM with ID: " << run.vm_id << std::endl;
        // Recorded before the request leaves: from here on the machine may be gone.
        run.changes.deletion_requested = true;
        record_changes(run);
        if (run.client->delete_VM(run.vm_id, task) != 0) {
            return fail_deployment(": failed to delete existing VM\n");
        }
        if (!follow_task(run, task, 0, "deletion of the VM " + run.vm_id)) return false;
        run.changes.deletion_done = true;
        record_changes(run);
    }
    if (conf.restore_type == kDisksOnly) return true;
    KvLogStream(KvLogLvl::Info) << "Creation of a new VM\n";
    if (run.client->create_VM(boost::json::serialize(run.metadata), run.vm_id, task) != 0) {
        return fail_deployment(": creation of a new VM has failed\n");
    }
    if (!follow_task(run, task, 0, "creation of the VM " + run.vm_id)) return false;
    run.changes.created_id = run.vm_id;
    record_changes(run);
    return true;
}

bool KvModuleIspVmmanager::stop_machine(Deployment& run) {
    if (run.client->get_value_from_VM_config(run.vm_id, "state") == "stopped") return true;
    KvLogStream(KvLogLvl::Info) << "Stopping VM_id: " << run.vm_id << std::endl;
    std::string task;
    if (run.client->stop_VM(run.vm_id, task) != 0) {
        return fail_deployment(": can't stop VM with ID " + run.vm_id + "\n");
    }
    return follow_task(run, task, 0, "stopping of the VM " + run.vm_id);
}

// Every disk of the resulting machine from the image of the disk it replaces, each confirmed
// as a disk of the machine right before its restoration.
bool KvModuleIspVmmanager::restore_disks(Deployment& run) {
    KvLogStream(KvLogLvl::Info) << "Restoring disks\n";
    for (const auto& disk : run.restores) {
        kv_interruption::service_point();
        uint64_t timeout = 0;
        if (!confirm_disk(run, disk.id, timeout)) return false;
        obsolete_files.push_back(disk.image);
        std::string task;
        if (run.client->restore_image(disk.id, disk.image, task) != 0) {
            return fail_deployment(": restoration of disk image with ID: " + disk.id +
                                   "has failed\n");
        }
        if (!follow_task(run, task, timeout, "restoration of the disk with ID " + disk.id)) {
            return false;
        }
    }
    run.changes.disks_restored = true;
    if (!run.changes.created_id.empty()) record_changes(run);
    return true;
}

// The machine's metadata read right before a disk's restoration: the disk must still be one of
// its disks (the stop and every earlier disk's task may have lasted hours), and its size there
// gives the time its task is allowed.
bool KvModuleIspVmmanager::confirm_disk(Deployment& run, const std::string& disk_id,
                                        uint64_t& timeout) {
    pt::ptree now;
    if (run.client->get_VM_config(run.vm_id, now) != 0) {
        return fail_deployment(": can't get VM configuration of VM with ID " + run.vm_id +
                               " to confirm its disk ID: " + disk_id + "\n");
    }
    bool found = false;
    if (const auto disks = now.get_child_optional("disks")) {
        for (const auto& entry : *disks) {
            found = found || entry.second.get<std::string>("id", "") == disk_id;
        }
    }
    if (!found) {
        return fail_deployment(": disk ID: " + disk_id + " is no longer a disk of the VM " +
                               run.vm_id + "\n");
    }
    if (calculate_timeout(now, disk_id, timeout) != 0) timeout = kDefaultTaskSeconds;
    return true;
}

// On request: the machine started and its guest agent awaited for a while.
bool KvModuleIspVmmanager::wake_up(Deployment& run) {
    if (!conf.wake_up_on_restore) return true;
    KvLogStream(KvLogLvl::Info) << "Starting a VM " << run.vm_id << "\n";
    std::string task;
    if (run.client->start_VM(run.vm_id, task) != 0) {
        return fail_deployment(": failed to start VM " + run.vm_id + "\n");
    }
    if (!follow_task(run, task, 0, "start of the VM " + run.vm_id)) return false;
    int left = kAgentWaitSeconds;
    for (;; --left) {
        kv_interruption::service_point();
        const std::string agent = run.client->get_value_from_VM_config(run.vm_id, "guest_agent");
        if (agent == "true" || left == 0) break;
        KvLogStream(KvLogLvl::Info)
            << "Waiting until VM " << run.vm_id << " becomes fully operational...\n";
        kv_interruption::sleep_for(kPollInterval);
    }
    // The last read decides nothing: all the waits were spent.
    if (left == 0) {
        KvLogStream(KvLogLvl::Warning) << "Guest agent on VM " << run.vm_id << " didn't start for "
                                       << kAgentWaitSeconds << " seconds\n";
    }
    return true;
}

bool KvModuleIspVmmanager::follow_task(Deployment& run, const std::string& task, uint64_t timeout,
                                       const std::string& action) {
    const int result = check_task_status(run.client, task, timeout);
    if (result == kTaskComplete) return true;
    return fail_deployment(task_outcome(action, result));
}
