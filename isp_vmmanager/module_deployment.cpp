// The last step of a restore: the machine put back into service through the platform from the
// metadata and the disk images that the archiver unpacked into the restore directory.

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore_parameters.h"
#include "isp_vmmanager/stored_metadata.h"

namespace pt = boost::property_tree;

namespace {

const char* const kDeploymentSig = "virtual bool KvModuleIspVmmanager::deployment(const bool&)";
const char* const kMetadataFile = "vm.config";
using restore_parameters::kDeleteAndCreate;
using restore_parameters::kDisksOnly;
const uint64_t kDefaultTaskSeconds = 300;
const int kAgentWaitSeconds = 30;
const std::chrono::seconds kPollInterval{1};

// Whether an image file for a disk is there (a regular file, links followed).
bool is_image(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec) && !ec;
}

// The number of files in the restore directory besides the metadata file.
std::size_t image_count(const std::string& directory) {
    std::size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        if (entry.path().filename() != kMetadataFile && is_image(entry.path().string())) ++count;
    }
    return count;
}

}  // namespace

struct KvModuleIspVmmanager::Deployment {
    std::shared_ptr<curlAPI> client;
    std::string directory;         // the restore directory
    boost::json::object metadata;  // the stored metadata, adapted to the restore type
    pt::ptree tree;                // the stored metadata, then that of a newly created machine
    std::string vm_id;             // the stored machine's id, then that of a new machine
};

bool KvModuleIspVmmanager::deployment(const bool&) {
    if (check_client(false) != 0) {
        KvLogStream(KvLogLvl::Error)
            << kDeploymentSig << ": unable to run module on this client.See logs\n";
        return false;
    }
    Deployment run;
    run.directory = options_.tmp_operation_directory;
    try {
        run.client = std::make_shared<curlAPI>(conf);
        if (run.client->login() != 0) {
            KvLogStream(KvLogLvl::Error)
                << kDeploymentSig << ": can't login to url: " << conf.url << std::endl;
            return false;
        }
        return deploy(run);
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kDeploymentSig << ": filesystem exception: " << e.what() << std::endl;
    } catch (const pt::ptree_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kDeploymentSig << ": ptree exception: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error) << kDeploymentSig << ": exception: " << e.what() << std::endl;
    }
    after_restore();
    return false;
}

bool KvModuleIspVmmanager::fail_deployment(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << kDeploymentSig << text;
    after_restore();
    return false;
}

bool KvModuleIspVmmanager::deploy(Deployment& run) {
    const std::string config = run.directory + "/" + kMetadataFile;
    std::ifstream in(config, std::ios::binary);
    if (!in.is_open()) return fail_deployment(": failed to open VM config\n");
    obsolete_files.push_back(config);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail_deployment(": failed to open VM config\n");
    if (!stored_metadata::read(text, run.tree, run.metadata)) {
        return fail_deployment(": metadata is not an object\n");
    }
    if (update_config_new_VM(&run.metadata, run.client) != 0) {
        return fail_deployment(": failed to update config\n");
    }
    run.vm_id = run.tree.get<std::string>("id");
    return check_images(run) && replace_machine(run) && stop_machine(run) && restore_disks(run) &&
           wake_up(run);
}

// Before anything changes on the platform: an image for every disk of the stored metadata.
bool KvModuleIspVmmanager::check_images(Deployment& run) {
    const pt::ptree& disks = run.tree.get_child("disks");
    if (conf.restore_type != kDeleteAndCreate && conf.restore_type != kDisksOnly) {
        // A new machine's disks get their target devices only when it is created.
        const std::size_t images = image_count(run.directory);
        if (images >= disks.size()) return true;
        auto missing = std::next(disks.begin(), static_cast<std::ptrdiff_t>(images));
        return fail_deployment(
            ": the restore directory holds " + std::to_string(images) + " disk images for " +
            std::to_string(disks.size()) +
            " disks; no image for disk ID: " + missing->second.get<std::string>("id", "") + "\n");
    }
    std::string id;
    std::string image;
    for (const auto& disk : disks) {
        if (!find_image(run, disk.second, id, image)) return false;
    }
    return true;
}

// The disk's id and the image named after the target device the platform reports for it.
bool KvModuleIspVmmanager::find_image(Deployment& run, const pt::ptree& disk, std::string& id,
                                      std::string& image) {
    kv_interruption::service_point();
    const auto given = disk.get_optional<std::string>("id");
    if (!given) return fail_deployment(": disk object in VM metadatashould contain id\n");
    id = *given;
    std::string target;
    if (run.client->get_disk_target_dev(id, target) != 0) {
        return fail_deployment(": no target device found  for disk ID: " + id +
                               ". Restore cannot be complited\n");
    }
    image = run.directory + "/" + target;
    // A restore that reports success must have restored every disk.
    if (!is_image(image)) {
        return fail_deployment(": no image of disk ID: " + id + " (target device " + target +
                               ") in the restore directory: " + image + "\n");
    }
    return true;
}

// Type 1 deletes the machine and creates it again, type 3 creates a new one, type 2 keeps it.
bool KvModuleIspVmmanager::replace_machine(Deployment& run) {
    std::string task;
    if (conf.restore_type == kDeleteAndCreate) {
        KvLogStream(KvLogLvl::Info) << "Deletion type of restore\n";
        KvLogStream(KvLogLvl::Info)
            << "Deletion of existing VM with ID: " << run.vm_id << std::endl;
        if (run.client->delete_VM(run.vm_id, task) != 0) {
            return fail_deployment(": failed to delete existing VM\n");
        }
        if (!follow_task(run, task, 0, "deletion of the VM " + run.vm_id)) return false;
    }
    if (conf.restore_type == kDisksOnly) return true;
    KvLogStream(KvLogLvl::Info) << "Creation of a new VM\n";
    if (run.client->create_VM(boost::json::serialize(run.metadata), run.vm_id, task) != 0) {
        return fail_deployment(": creation of a new VM has failed\n");
    }
    if (!follow_task(run, task, 0, "creation of the VM " + run.vm_id)) return false;
    run.tree.clear();
    if (run.client->get_VM_config(run.vm_id, run.tree) != 0) {
        return fail_deployment(": can't get VM configuration of created VM with ID " + run.vm_id +
                               "\n");
    }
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

// Every disk of the resulting machine from the image named after its target device.
bool KvModuleIspVmmanager::restore_disks(Deployment& run) {
    KvLogStream(KvLogLvl::Info) << "Restoring disks\n";
    std::string id;
    std::string image;
    for (const auto& disk : run.tree.get_child("disks")) {
        if (!find_image(run, disk.second, id, image)) return false;
        obsolete_files.push_back(image);
        std::string task;
        if (run.client->restore_image(id, image, task) != 0) {
            return fail_deployment(": restoration of disk image with ID: " + id + "has failed\n");
        }
        uint64_t timeout = 0;
        if (calculate_timeout(run.client, run.vm_id, id, timeout) != 0) {
            timeout = kDefaultTaskSeconds;
        }
        if (!follow_task(run, task, timeout, "restoration of the disk with ID " + id)) {
            return false;
        }
    }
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
    std::string agent;
    for (int left = kAgentWaitSeconds;; --left) {
        kv_interruption::service_point();
        agent = run.client->get_value_from_VM_config(run.vm_id, "guest_agent");
        if (agent == "true" || left == 0) break;
        KvLogStream(KvLogLvl::Info)
            << "Waiting until VM " << run.vm_id << " becomes fully operational...\n";
        kv_interruption::sleep_for(kPollInterval);
    }
    if (agent != "true") {
        KvLogStream(KvLogLvl::Warning) << "Guest agent on VM " << run.vm_id << " didn't start for "
                                       << kAgentWaitSeconds << " seconds\n";
    }
    return true;
}

bool KvModuleIspVmmanager::follow_task(Deployment& run, const std::string& task, uint64_t timeout,
                                       const std::string& action) {
    const int result = check_task_status(run.client, task, timeout);
    if (result == 0) return true;
    return fail_deployment(": " + action + (result == 1 ? " failed\n" : " timed out\n"));
}
