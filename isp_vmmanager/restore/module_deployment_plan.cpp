// What a restore's deployment settles before it changes anything on the platform, and once it
// has created a machine: the facts that the plan of its disks is made from (disk_plan), and the
// checks of each planned image as a file of its own, as the backup recorded it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>

#include "common/file_descriptor.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/new_file.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/module_deployment.h"
#include "isp_vmmanager/restore/restore_image.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace pt = boost::property_tree;

namespace {

using restore_parameters::kDeleteAndCreate;
using restore_parameters::kNewMachine;

// A record of more disks than any machine has is refused unread.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;
constexpr mode_t kRecordMode = 0600;

// The restore directory's entries: name -> whether it is a regular file (links followed).
std::map<std::string, bool> directory_files(const std::string& directory) {
    std::map<std::string, bool> files;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        boost::system::error_code ec;
        const bool regular = boost::filesystem::is_regular_file(entry.path(), ec) && !ec;
        files[entry.path().filename().string()] = regular;
    }
    return files;
}

// The disks of a machine's metadata as the platform answered it; false when one has no id.
bool platform_disks(const pt::ptree& metadata, std::vector<disk_plan::PlatformDisk>& disks) {
    for (const auto& entry : metadata.get_child("disks")) {
        const auto id = entry.second.get_optional<std::string>("id");
        if (!id) return false;
        // A boot order of null is none, as the stored metadata reads it (the property tree
        // gives null as the text "null", and no boot order is that text).
        std::string boot_order = entry.second.get<std::string>("boot_order", "");
        if (boot_order == "null") boot_order.clear();
        disks.push_back({*id, entry.second.get<std::string>("name", ""),
                         entry.second.get<std::string>("size_mib", ""), std::move(boot_order)});
    }
    return true;
}

int run_interruptible(const std::string& cmd, std::string& out) {
    return kv_utils_common::execute_command(cmd, out);
}

}  // namespace

// The disk record beside the stored metadata: a regular file of its own. An archive made before
// the record existed has none.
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
    run.facts.record = std::move(entries);
    return true;
}

// The plan made again from the facts: its new Warnings logged, its Error the deployment's.
bool KvModuleIspVmmanager::make_plan(Deployment& run) {
    run.plan = disk_plan::plan(run.facts);
    for (; run.warned < run.plan.warnings.size(); ++run.warned) {
        KvLogStream(KvLogLvl::Warning) << run.plan.warnings[run.warned] << std::endl;
    }
    if (!run.plan.error.empty()) return fail_deployment(": " + run.plan.error + "\n");
    return true;
}

// The platform's whole disk list, as target devices by disk id.
bool KvModuleIspVmmanager::read_targets(Deployment& run,
                                        std::optional<std::map<std::string, std::string>>& into) {
    std::map<std::string, std::string> targets;
    if (run.client->get_disk_targets(targets) != 0) {
        const auto& disks = run.facts.stored.disks;
        return fail_deployment(": no target device found  for disk ID: " +
                               (disks.empty() ? std::string() : disks[0].id) +
                               ". Restore cannot be complited\n");
    }
    into = std::move(targets);
    return true;
}

bool KvModuleIspVmmanager::plan_disks(Deployment& run) {
    disk_plan::Facts& facts = run.facts;
    facts.files = directory_files(run.directory);
    if (conf.restore_type != kNewMachine) {
        // Types 1 and 2: the stored disks must be those of the machine the restore replaces.
        pt::ptree current;
        std::vector<disk_plan::PlatformDisk> disks;
        if (run.client->get_VM_config(facts.stored.id, current) != 0 ||
            !platform_disks(current, disks)) {
            return fail_deployment(": can't get VM configuration of VM with ID " + facts.stored.id +
                                   "\n");
        }
        facts.current = std::move(disks);
    }
    if (!make_plan(run)) return false;
    if (run.plan.need == disk_plan::Need::kTargets) {
        if (!read_targets(run, facts.targets) || !make_plan(run)) return false;
    }
    return check_images(run);
}

// Each planned image a file of its own; a recorded one also as the backup recorded it.
bool KvModuleIspVmmanager::check_images(const Deployment& run) {
    for (const auto& disk : run.plan.disks) {
        kv_interruption::service_point();
        const std::string image = run.directory + "/" + disk.image;
        std::string problem = restore_image::check_file(image);
        if (problem.empty() && disk.record) {
            problem = restore_image::check_contents(image, disk.record->format,
                                                    disk.record->virtual_size, &run_interruptible);
        }
        if (problem.empty()) continue;
        const std::string device =
            disk.record ? std::string() : " (target device " + disk.target + ")";
        const std::string disk_id = disk.record
                                        ? disk.record->id
                                        : (disk.stored.id.empty() ? disk.written : disk.stored.id);
        return fail_deployment(": image of disk ID: " + disk_id + device +
                               " in the restore directory: " + image + " " + problem + "\n");
    }
    return true;
}

// An archive without a record, before the deletion: the record of the images this run chose,
// written as the backup writes it, so that a run after a failure goes by the same images. It is
// this run's own (made new, its identity noted), and goes again once the deployment succeeded.
// Without a recorded format, an image is recorded as the platform is handed it: its bytes, raw,
// of the virtual size that the image check of a later run reads (whole 512-byte sectors).
bool KvModuleIspVmmanager::write_chosen_record(Deployment& run) {
    std::vector<disk_record::Entry> entries;
    for (const auto& disk : run.plan.disks) {
        kv_interruption::service_point();
        const std::string image = run.directory + "/" + disk.image;
        std::uint64_t size = 0;
        const std::string problem =
            restore_image::read_size(image, "raw", &run_interruptible, size);
        if (!problem.empty()) {
            return fail_deployment(": image of disk ID: " + disk.stored.id + " (target device " +
                                   disk.target + ") in the restore directory: " + image + " " +
                                   problem + "\n");
        }
        entries.push_back({disk.stored.id, disk.stored.name, disk.image, "raw", size});
    }
    const std::string path = run.directory + "/" + disk_record::kFileName;
    std::string problem = disk_record::check_entries(entries);
    int error = 0;
    if (problem.empty()) {
        kv_files::FileDescriptor fd = kv_files::create_new_file(path, kRecordMode, error);
        if (fd.valid()) {
            obsolete_files.push_back(path);
            if (!kv_files::identity_of(path, run.chosen_record_identity))
                error = errno ? errno : EIO;
            if (error == 0) run.chosen_record = path;
            if (error == 0) error = kv_files::write_fully(fd.get(), disk_record::write(entries));
            // On disk before the deletion is asked for: after a crash the kept backup still
            // says which image is which disk.
            if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
            if (error == 0) run.chosen_record_held.swap(fd);
        }
        if (error != 0) problem = std::strerror(error);
    }
    if (problem.empty()) return true;
    return fail_deployment(": the record of the disk images chosen can't be written: " + path +
                           ": " + problem + "\n");
}

// A created machine: its disks matched to the stored disks they were created from (or, for a
// new machine that goes by its own targets, to the images under them).
bool KvModuleIspVmmanager::match_created_disks(Deployment& run) {
    if (conf.restore_type != kDeleteAndCreate && conf.restore_type != kNewMachine) return true;
    disk_plan::Facts& facts = run.facts;
    pt::ptree created;
    if (run.client->get_VM_config(facts.created_id, created) != 0) {
        return fail_deployment(": can't get VM configuration of created VM with ID " +
                               facts.created_id + "\n");
    }
    std::vector<disk_plan::PlatformDisk> disks;
    if (!platform_disks(created, disks)) {
        return fail_deployment(": disk object in VM metadatashould contain id\n");
    }
    facts.created = std::move(disks);
    if (!make_plan(run)) return false;
    if (run.plan.need != disk_plan::Need::kCreatedTargets) return true;
    // The created disks are new to the platform's list.
    return read_targets(run, facts.created_targets) && make_plan(run) && check_images(run);
}
