// What a restore's deployment settles before it changes anything on the platform: that every
// stored disk is still a disk of the machine it replaces, which image each stored disk is
// restored from (the one the backup's disk record names for it; without a record, the one
// under the target device the platform reports now) and that each image is a file of its own
// as the backup recorded it; and, once a machine has been created, which image each of its
// disks is restored from.

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iterator>
#include <set>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "isp_vmmanager/disk_size.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/module_deployment.h"
#include "isp_vmmanager/restore/restore_image.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace pt = boost::property_tree;

namespace {

using restore_parameters::kDeleteAndCreate;
using restore_parameters::kDisksOnly;
using restore_parameters::kNewMachine;

// A record of more disks than any machine has is refused unread.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// Whether an image file for a disk is there (a regular file, links followed).
bool is_image(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec) && !ec;
}

// Whether there is nothing at all at path.
bool is_missing(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::symlink_status(path, ec).type() == boost::filesystem::file_not_found;
}

// The number of files in the restore directory besides the module's own.
std::size_t image_count(const std::string& directory) {
    std::size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        if (disk_record::is_image_name(entry.path().filename().string()) &&
            is_image(entry.path().string())) {
            ++count;
        }
    }
    return count;
}

int run_interruptible(const std::string& cmd, std::string& out) {
    return kv_utils_common::execute_command(cmd, out);
}

}  // namespace

// The disk record beside the stored metadata: a regular file of its own, in agreement with
// the metadata. An archive made before the record existed has none.
bool KvModuleIspVmmanager::read_disk_record(Deployment& run) {
    const std::string path = run.directory + "/" + disk_record::kFileName;
    std::string text;
    bool missing = false;
    std::string problem = restore_image::read_file(path, kMaxRecordBytes, text, missing);
    if (!problem.empty())
        return fail_deployment(": the disk record " + path + " " + problem + "\n");
    if (missing) {
        KvLogStream(KvLogLvl::Warning)
            << "The backup holds no disk record: its disk images are matched by the target "
               "devices that the platform reports now\n";
        return true;
    }
    obsolete_files.push_back(path);
    std::vector<disk_record::Entry> entries;
    problem = disk_record::read(text, entries);
    if (!problem.empty()) return fail_deployment(": " + problem + "\n");
    return agree_with_record(run, entries);
}

// The record must hold the stored disks, no more and no fewer, under their names.
bool KvModuleIspVmmanager::agree_with_record(Deployment& run,
                                             std::vector<disk_record::Entry>& entries) {
    std::set<std::string> stored;
    for (const auto& disk : run.machine.disks) {
        stored.insert(disk.id);
        const auto entry =
            std::find_if(entries.begin(), entries.end(),
                         [&](const disk_record::Entry& e) { return e.id == disk.id; });
        if (entry == entries.end()) {
            return fail_deployment(": disk ID: " + disk.id +
                                   " of the VM metadata is not in the disk record\n");
        }
        if (!disk.name.empty() && disk.name != entry->name) {
            return fail_deployment(": disk ID: " + disk.id + " is named \"" + disk.name +
                                   "\" in the VM metadata and \"" + entry->name +
                                   "\" in the disk record\n");
        }
        run.record.push_back(*entry);
    }
    for (const auto& entry : entries) {
        if (stored.count(entry.id) == 0) {
            return fail_deployment(": disk ID: " + entry.id +
                                   " of the disk record is not a disk of the VM metadata\n");
        }
    }
    run.recorded = true;
    return true;
}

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
    }
    if (!choose_images(run)) return false;
    if (conf.restore_type == kDeleteAndCreate) warn_disks_not_held(run, current);
    if (conf.restore_type == kDisksOnly) {
        for (std::size_t i = 0; i < run.machine.disks.size(); ++i) {
            run.restores.push_back({run.machine.disks[i].id, run.stored_images[i]});
        }
    }
    return true;
}

// A disk added to the machine after the backup goes with the machine's deletion.
void KvModuleIspVmmanager::warn_disks_not_held(const Deployment& run, const pt::ptree& current) {
    std::set<std::string> held;
    for (const auto& disk : run.machine.disks) held.insert(disk.id);
    for (const auto& disk : current.get_child("disks")) {
        const std::string id = disk.second.get<std::string>("id");
        if (held.count(id) != 0) continue;
        KvLogStream(KvLogLvl::Warning)
            << "The disk ID: " << id << " \"" << disk.second.get<std::string>("name", "")
            << "\" of the VM " << run.vm_id << " is not in the backup: it is deleted with the VM\n";
    }
}

// A new machine beside the stored one: its disks are matched to the stored disks by position.
// Without a record, the stored disks' images go by the targets the platform still reports for
// them; when it no longer knows them, the new machine's disks go by their own target devices.
bool KvModuleIspVmmanager::plan_new_machine(Deployment& run) {
    if (run.recorded) return choose_images(run);
    const std::size_t disks = run.machine.disks.size();
    const std::size_t images = image_count(run.directory);
    if (images < disks) {
        return fail_deployment(": the restore directory holds " + std::to_string(images) +
                               " disk images for " + std::to_string(disks) +
                               " disks; no image for disk ID: " + run.machine.disks[images].id +
                               "\n");
    }
    if (!read_platform_targets(run)) return false;
    for (const auto& disk : run.machine.disks) {
        if (run.platform_targets.count(disk.id) == 0) {
            run.by_position = false;
            return true;
        }
    }
    return choose_images(run);
}

// The image of each stored disk: the one the record names, checked against it; without a
// record the one under the target device the platform reports.
bool KvModuleIspVmmanager::choose_images(Deployment& run) {
    for (std::size_t i = 0; i < run.machine.disks.size(); ++i) {
        kv_interruption::service_point();
        std::string image;
        if (run.recorded) {
            image = run.directory + "/" + run.record[i].image;
            run.stored_images.push_back(image);
            if (!check_recorded_image(run, i)) return false;
        } else {
            if (!find_image(run, run.machine.disks[i].id, image)) return false;
            run.stored_images.push_back(image);
        }
    }
    return true;
}

bool KvModuleIspVmmanager::check_recorded_image(const Deployment& run, std::size_t disk) {
    const disk_record::Entry& entry = run.record[disk];
    const std::string& image = run.stored_images[disk];
    std::string problem = restore_image::check_file(image);
    if (problem.empty()) {
        problem = restore_image::check_contents(image, entry.format, entry.virtual_size,
                                                &run_interruptible);
    }
    if (problem.empty()) return true;
    return fail_deployment(": image of disk ID: " + entry.id +
                           " in the restore directory: " + image + " " + problem + "\n");
}

// The platform's whole disk list, read once for the restore.
bool KvModuleIspVmmanager::read_platform_targets(Deployment& run) {
    if (run.targets_read) return true;
    if (run.client->get_disk_targets(run.platform_targets) != 0) {
        return fail_deployment(
            ": no target device found  for disk ID: " +
            (run.machine.disks.empty() ? std::string() : run.machine.disks[0].id) +
            ". Restore cannot be complited\n");
    }
    run.targets_read = true;
    return true;
}

// The image named after the target device the platform reports for a disk.
bool KvModuleIspVmmanager::find_image(Deployment& run, const std::string& id, std::string& image) {
    if (!read_platform_targets(run)) return false;
    const auto target = run.platform_targets.find(id);
    if (target == run.platform_targets.end()) {
        return fail_deployment(": no target device found  for disk ID: " + id +
                               ". Restore cannot be complited\n");
    }
    return image_of(run, id, target->second, image);
}

// The image under a disk's target device, which no other disk of the same machine has.
bool KvModuleIspVmmanager::image_of(Deployment& run, const std::string& id,
                                    const std::string& target, std::string& image) {
    if (!disk_record::is_image_name(target)) {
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
    if (is_missing(image)) {
        return fail_deployment(": no image of disk ID: " + id + " (target device " + target +
                               ") in the restore directory: " + image + "\n");
    }
    const std::string problem = restore_image::check_file(image);
    if (!problem.empty()) {
        return fail_deployment(": image of disk ID: " + id + " (target device " + target +
                               ") in the restore directory: " + image + " " + problem + "\n");
    }
    return true;
}

// A created machine: as many disks as were asked for, each restored from the image of the
// stored disk it was created from, the two in the same position, of the same name and size.
bool KvModuleIspVmmanager::match_created_disks(Deployment& run) {
    if (conf.restore_type == kDisksOnly) return true;
    pt::ptree created;
    if (run.client->get_VM_config(run.vm_id, created) != 0) {
        return fail_deployment(": can't get VM configuration of created VM with ID " + run.vm_id +
                               "\n");
    }
    std::vector<stored_metadata::Disk> disks;
    std::vector<std::string> sizes;
    for (const auto& entry : created.get_child("disks")) {
        const auto id = entry.second.get_optional<std::string>("id");
        if (!id) return fail_deployment(": disk object in VM metadatashould contain id\n");
        disks.push_back({*id, entry.second.get<std::string>("name", "")});
        sizes.push_back(entry.second.get<std::string>("size_mib", ""));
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
        uint64_t mib = 0;
        if (!disk_size::plausible_mib(sizes[i], mib) || mib != asked[i].size_mib) {
            return fail_deployment(": the created VM " + run.vm_id +
                                   " has the disk ID: " + disks[i].id + " of " + sizes[i] +
                                   " MiB where the disk ID: " + asked[i].id + " of " +
                                   std::to_string(asked[i].size_mib) + " MiB was asked for\n");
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
    // The created disks are new to the platform's list.
    run.targets.clear();
    run.targets_read = false;
    std::string image;
    for (const auto& disk : disks) {
        kv_interruption::service_point();
        if (!find_image(run, disk.id, image)) return false;
        run.restores.push_back({disk.id, image});
    }
    return true;
}
