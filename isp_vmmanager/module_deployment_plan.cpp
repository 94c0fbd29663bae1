// What a restore's deployment settles before it changes anything on the platform: that every
// stored disk is still a disk of the machine it replaces, that each has a target device of its
// own and an image under it, and, once a machine has been created, which image each of its
// disks is restored from.

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iterator>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "isp_vmmanager/disk_size.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/module_deployment.h"
#include "isp_vmmanager/restore_parameters.h"

namespace pt = boost::property_tree;

namespace {

using restore_parameters::kDisksOnly;
using restore_parameters::kNewMachine;

// Whether an image file for a disk is there (a regular file, links followed).
bool is_image(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec) && !ec;
}

// The number of files in the restore directory besides the metadata file.
std::size_t image_count(const std::string& directory) {
    std::size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        if (entry.path().filename() != deployment_plan::kMetadataFile &&
            is_image(entry.path().string())) {
            ++count;
        }
    }
    return count;
}

// A target device names an image in the restore directory: it must stay a plain name there.
bool is_image_name(const std::string& target) {
    return !target.empty() && target != "." && target != ".." &&
           target != deployment_plan::kMetadataFile &&
           target.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

bool KvModuleIspVmmanager::plan_disks(Deployment& run) {
    if (conf.restore_type == kNewMachine) return plan_new_machine(run);
    // Types 1 and 2: the stored disks must be those of the machine the restore replaces.
    pt::ptree current;
    if (run.client->get_VM_config(run.vm_id, current) != 0) {
        return fail_deployment(": can't get VM configuration of VM with ID " + run.vm_id + "\n");
    }
    std::map<std::string, std::string> sizes;  // disk id -> size, of the machine's disks now
    for (const auto& disk : current.get_child("disks")) {
        sizes[disk.second.get<std::string>("id")] = disk.second.get<std::string>("size_mib", "");
    }
    for (const auto& disk : run.machine.disks) {
        kv_interruption::service_point();
        const auto now = sizes.find(disk.id);
        if (now == sizes.end()) {
            return fail_deployment(": disk ID: " + disk.id + " is not a disk of the VM " +
                                   run.vm_id + "\n");
        }
        uint64_t mib = 0;
        if (conf.restore_type == kDisksOnly && !disk_size::plausible_mib(now->second, mib)) {
            return fail_deployment(
                ": disk ID: " + disk.id +
                " has a size that is not a plausible number of MiB: " + now->second + "\n");
        }
        std::string image;
        if (!find_image(run, disk.id, image)) return false;
        run.stored_images.push_back(image);
        if (conf.restore_type == kDisksOnly) run.restores.push_back({disk.id, image});
    }
    return true;
}

// A new machine beside the stored one: its disks are matched to the stored disks wherever the
// platform still knows these; otherwise they go by the target devices they get.
bool KvModuleIspVmmanager::plan_new_machine(Deployment& run) {
    const std::size_t disks = run.machine.disks.size();
    const std::size_t images = image_count(run.directory);
    if (images < disks) {
        return fail_deployment(": the restore directory holds " + std::to_string(images) +
                               " disk images for " + std::to_string(disks) +
                               " disks; no image for disk ID: " + run.machine.disks[images].id +
                               "\n");
    }
    std::vector<std::string> targets;
    for (const auto& disk : run.machine.disks) {
        std::string target;
        if (run.client->get_disk_target_dev(disk.id, target) != 0) {
            run.by_position = false;
            return true;
        }
        targets.push_back(target);
    }
    std::string image;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!image_of(run, run.machine.disks[i].id, targets[i], image)) return false;
        run.stored_images.push_back(image);
    }
    return true;
}

// The image named after the target device the platform reports for a disk.
bool KvModuleIspVmmanager::find_image(Deployment& run, const std::string& id, std::string& image) {
    std::string target;
    if (run.client->get_disk_target_dev(id, target) != 0) {
        return fail_deployment(": no target device found  for disk ID: " + id +
                               ". Restore cannot be complited\n");
    }
    return image_of(run, id, target, image);
}

// The image under a disk's target device, which no other disk of the same machine has.
bool KvModuleIspVmmanager::image_of(Deployment& run, const std::string& id,
                                    const std::string& target, std::string& image) {
    if (!is_image_name(target)) {
        return fail_deployment(": disk ID: " + id +
                               " has a target device that is no file name: " + target + "\n");
    }
    const auto taken = run.targets.emplace(target, id);
    if (!taken.second) {
        return fail_deployment(": disks ID: " + taken.first->second + " and " + id +
                               " have the same target device " + target + "\n");
    }
    image = run.directory + "/" + target;
    // A restore that reports success must have restored every disk.
    if (!is_image(image)) {
        return fail_deployment(": no image of disk ID: " + id + " (target device " + target +
                               ") in the restore directory: " + image + "\n");
    }
    return true;
}

// A created machine: each of its disks restored from the image of the stored disk it was
// created from, the two in the same position and of the same name.
bool KvModuleIspVmmanager::match_created_disks(Deployment& run) {
    if (conf.restore_type == kDisksOnly) return true;
    pt::ptree created;
    if (run.client->get_VM_config(run.vm_id, created) != 0) {
        return fail_deployment(": can't get VM configuration of created VM with ID " + run.vm_id +
                               "\n");
    }
    std::vector<stored_metadata::Disk> disks;
    for (const auto& entry : created.get_child("disks")) {
        const auto id = entry.second.get_optional<std::string>("id");
        if (!id) return fail_deployment(": disk object in VM metadatashould contain id\n");
        disks.push_back({*id, entry.second.get<std::string>("name", "")});
    }
    if (!run.by_position) return match_by_targets(run, disks);
    const auto& asked = run.machine.disks;
    if (disks.size() != asked.size()) {
        return fail_deployment(": the created VM " + run.vm_id + " has " +
                               std::to_string(disks.size()) + " disks where " +
                               std::to_string(asked.size()) + " were asked for\n");
    }
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (disks[i].name != asked[i].name) {
            return fail_deployment(
                ": the created VM " + run.vm_id + " has the disk ID: " + disks[i].id + " named \"" +
                disks[i].name + "\" where the disk \"" + asked[i].name + "\" was asked for\n");
        }
        run.restores.push_back({disks[i].id, run.stored_images[i]});
    }
    return true;
}

bool KvModuleIspVmmanager::match_by_targets(Deployment& run,
                                            const std::vector<stored_metadata::Disk>& disks) {
    KvLogStream(KvLogLvl::Warning)
        << "The platform no longer knows the disks of the VM " << run.machine.id
        << ": the disks of the new VM " << run.vm_id
        << " are restored from the images named after their own target devices\n";
    run.targets.clear();
    std::string image;
    for (const auto& disk : disks) {
        kv_interruption::service_point();
        if (!find_image(run, disk.id, image)) return false;
        run.restores.push_back({disk.id, image});
    }
    return true;
}
