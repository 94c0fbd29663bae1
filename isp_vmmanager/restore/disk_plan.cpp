#include "isp_vmmanager/restore/disk_plan.h"

#include <deque>
#include <set>
#include <tuple>

#include "isp_vmmanager/disk_size.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace disk_plan {

namespace {

using restore_parameters::kDeleteAndCreate;
using restore_parameters::kDisksOnly;
using restore_parameters::kNewMachine;

// The record must hold the stored disks, no more and no fewer, under their names.
std::string agree_with_record(const Facts& facts, Plan& plan) {
    const auto& entries = *facts.record;
    std::set<std::string> stored;
    for (const auto& disk : facts.stored.disks) {
        stored.insert(disk.id);
        const disk_record::Entry* found = nullptr;
        for (const auto& entry : entries) {
            if (entry.id == disk.id) found = &entry;
        }
        if (found == nullptr)
            return "disk ID: " + disk.id + " of the VM metadata is not in the disk record";
        if (!disk.name.empty() && disk.name != found->name) {
            return "disk ID: " + disk.id + " is named \"" + disk.name +
                   "\" in the VM metadata and \"" + found->name + "\" in the disk record";
        }
        plan.disks.push_back({disk, *found, found->image, std::string(), std::string()});
    }
    for (const auto& entry : entries) {
        if (stored.count(entry.id) == 0) {
            return "disk ID: " + entry.id + " of the disk record is not a disk of the VM metadata";
        }
    }
    return std::string();
}

// Types 1 and 2: the stored disks must be those of the machine the restore replaces.
std::string check_current(const Facts& facts) {
    if (!facts.current) return "the disks of the VM " + facts.stored.id + " were not read";
    for (const auto& disk : facts.stored.disks) {
        const PlatformDisk* now = nullptr;
        for (const auto& listed : *facts.current) {
            if (listed.id == disk.id) now = &listed;
        }
        if (now == nullptr)
            return "disk ID: " + disk.id + " is not a disk of the VM " + facts.stored.id;
        std::uint64_t mib = 0;
        if (facts.restore_type == kDisksOnly && !disk_size::plausible_mib(now->size_mib, mib)) {
            return "disk ID: " + disk.id +
                   " has a size that is not a plausible number of MiB: " + now->size_mib;
        }
    }
    return std::string();
}

// The image under a disk's target device, which no other disk of the same machine has.
std::string by_target(const Facts& facts, const std::map<std::string, std::string>& targets,
                      const std::string& id, std::set<std::string>& taken, Entry& entry) {
    const auto target = targets.find(id);
    if (target == targets.end()) {
        return "no target device found  for disk ID: " + id + ". Restore cannot be complited";
    }
    const std::string& device = target->second;
    if (!disk_record::is_image_name(device)) {
        return "disk ID: " + id + " has a target device that is no file name: " + device;
    }
    if (!taken.insert(device).second) {
        std::string other;
        for (const auto& t : targets) {
            if (t.second == device && t.first != id && other.empty()) other = t.first;
        }
        return "disks ID: " + other + " and " + id + " have the same target device " + device;
    }
    // A restore that reports success must have restored every disk.
    if (facts.files.count(device) == 0) {
        return "no image of disk ID: " + id + " (target device " + device +
               ") in the restore directory: " + facts.directory + "/" + device;
    }
    entry.image = device;
    entry.target = device;
    return std::string();
}

std::size_t image_count(const Facts& facts) {
    std::size_t count = 0;
    for (const auto& file : facts.files) {
        if (file.second && disk_record::is_image_name(file.first)) ++count;
    }
    return count;
}

// Without a record: each stored disk's image by the targets the platform reports; a new
// machine whose stored disks the platform no longer knows goes by its own disks' targets.
std::string choose_by_targets(const Facts& facts, Plan& plan) {
    const auto& disks = facts.stored.disks;
    if (facts.restore_type == kNewMachine) {
        const std::size_t images = image_count(facts);
        if (images < disks.size()) {
            return "the restore directory holds " + std::to_string(images) + " disk images for " +
                   std::to_string(disks.size()) +
                   " disks; no image for disk ID: " + disks[images].id;
        }
    }
    if (!facts.targets) {
        plan.need = Need::kTargets;
        return std::string();
    }
    if (facts.restore_type == kNewMachine) {
        for (const auto& disk : disks) {
            if (facts.targets->count(disk.id) == 0) plan.by_own_targets = true;
        }
        if (plan.by_own_targets) return std::string();
    }
    std::set<std::string> taken;
    for (const auto& disk : disks) {
        Entry entry{disk, std::nullopt, std::string(), std::string(), std::string()};
        const std::string problem = by_target(facts, *facts.targets, disk.id, taken, entry);
        if (!problem.empty()) return problem;
        plan.disks.push_back(entry);
    }
    return std::string();
}

// A disk added to the machine after the backup goes with the machine's deletion.
void warn_disks_not_held(const Facts& facts, Plan& plan) {
    std::set<std::string> held;
    for (const auto& disk : facts.stored.disks) held.insert(disk.id);
    for (const auto& disk : *facts.current) {
        if (held.count(disk.id) != 0) continue;
        plan.warnings.push_back("The disk ID: " + disk.id + " \"" + disk.name + "\" of the VM " +
                                facts.stored.id +
                                " is not in the backup: it is deleted with the VM");
    }
}

std::string by_own_targets(const Facts& facts, Plan& plan) {
    plan.warnings.push_back("The platform no longer knows the disks of the VM " + facts.stored.id +
                            ": the disks of the new VM " + facts.created_id +
                            " are restored from the images named after their own target devices");
    if (!facts.created_targets) {
        plan.need = Need::kCreatedTargets;
        return std::string();
    }
    std::set<std::string> taken;
    for (const auto& disk : *facts.created) {
        Entry entry;
        const std::string problem = by_target(facts, *facts.created_targets, disk.id, taken, entry);
        if (!problem.empty()) return problem;
        entry.written = disk.id;
        plan.disks.push_back(entry);
    }
    return std::string();
}

bool all_have_boot_order(const Facts& facts) {
    for (const auto& disk : facts.stored.disks) {
        if (disk.boot_order.empty()) return false;
    }
    for (const auto& disk : *facts.created) {
        if (disk.boot_order.empty()) return false;
    }
    return true;
}

bool same_fields(const stored_metadata::Disk& a, const stored_metadata::Disk& b, bool boot) {
    return a.name == b.name && a.size_mib == b.size_mib && (!boot || a.boot_order == b.boot_order);
}

// Stored disks that the created machine's answer cannot tell apart are matched by position.
void warn_alike(const Facts& facts, bool boot, Plan& plan) {
    const auto& asked = facts.stored.disks;
    std::vector<bool> named(asked.size(), false);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (named[i]) continue;
        std::string ids = asked[i].id;
        bool alike = false;
        for (std::size_t j = i + 1; j < asked.size(); ++j) {
            if (!same_fields(asked[i], asked[j], boot)) continue;
            named[j] = alike = true;
            ids += ", " + asked[j].id;
        }
        if (!alike) continue;
        plan.warnings.push_back("The disks ID: " + ids +
                                " of the VM metadata agree in every field that the platform "
                                "returns (name, size" +
                                (boot ? ", boot order" : "") + "): the disks of the created VM " +
                                facts.created_id + " are matched to them in the order of its list");
    }
}

// Why the created disk at position i fits no stored disk, told against the stored disk there.
std::string misfit(const Facts& facts, std::size_t i, bool boot) {
    const PlatformDisk& made = (*facts.created)[i];
    const stored_metadata::Disk& asked = facts.stored.disks[i];
    const std::string vm = "the created VM " + facts.created_id + " has the disk ID: " + made.id;
    if (made.name != asked.name) {
        return vm + " named \"" + made.name + "\" where the disk \"" + asked.name +
               "\" was asked for";
    }
    std::uint64_t mib = 0;
    if (!disk_size::plausible_mib(made.size_mib, mib) || mib != asked.size_mib) {
        return vm + " of " + made.size_mib + " MiB where the disk ID: " + asked.id + " of " +
               std::to_string(asked.size_mib) + " MiB was asked for";
    }
    if (boot && made.boot_order != asked.boot_order) {
        return vm + " of boot order " + made.boot_order + " where the disk ID: " + asked.id +
               " of boot order " + asked.boot_order + " was asked for";
    }
    return vm + ", which is like a disk asked for that another of its disks matches already";
}

// A created machine: as many disks as were asked for, each written from the image of the
// stored disk it was created from: the one of the same name, size and boot order (when both
// sides give one); among disks alike in these, the k-th listed takes the k-th stored.
std::string match_created(const Facts& facts, Plan& plan) {
    const auto& asked = facts.stored.disks;
    const auto& made = *facts.created;
    if (made.size() != asked.size()) {
        return "the created VM " + facts.created_id + " has " + std::to_string(made.size()) +
               " disks where " + std::to_string(asked.size()) + " were asked for";
    }
    const bool boot = all_have_boot_order(facts);
    warn_alike(facts, boot, plan);
    // The stored disks still free, in their order, by what the platform returns of them.
    using Key = std::tuple<std::string, std::uint64_t, std::string>;
    std::map<Key, std::deque<std::size_t>> free;
    for (std::size_t j = 0; j < asked.size(); ++j) {
        free[Key(asked[j].name, asked[j].size_mib, boot ? asked[j].boot_order : "")].push_back(j);
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        std::uint64_t mib = 0;
        if (!disk_size::plausible_mib(made[i].size_mib, mib)) return misfit(facts, i, boot);
        // The first stored disk still free that fits: among alike disks, their order.
        const auto fitting = free.find(Key(made[i].name, mib, boot ? made[i].boot_order : ""));
        if (fitting == free.end() || fitting->second.empty()) return misfit(facts, i, boot);
        plan.disks[fitting->second.front()].written = made[i].id;
        fitting->second.pop_front();
    }
    return std::string();
}

// Each stored disk once: a disk named twice would be written twice, or its copy created.
std::string each_disk_once(const Facts& facts) {
    std::set<std::string> ids;
    for (const auto& disk : facts.stored.disks) {
        if (!ids.insert(disk.id).second) {
            return "disk ID: " + disk.id + " appears twice in the VM metadata";
        }
    }
    return std::string();
}

std::string build(const Facts& facts, Plan& plan) {
    const std::int32_t type = facts.restore_type;
    if (type != kDeleteAndCreate && type != kDisksOnly && type != kNewMachine) {
        return "unexpected restore type";
    }
    std::string problem = each_disk_once(facts);
    if (!problem.empty()) return problem;
    problem = facts.record ? agree_with_record(facts, plan) : std::string();
    if (problem.empty() && type != kNewMachine) problem = check_current(facts);
    if (problem.empty() && !facts.record) problem = choose_by_targets(facts, plan);
    if (!problem.empty() || plan.need != Need::kNothing) return problem;
    if (type == kDeleteAndCreate) warn_disks_not_held(facts, plan);
    if (type == kDisksOnly) {
        for (auto& entry : plan.disks) entry.written = entry.stored.id;
        return std::string();
    }
    if (!facts.created) {
        plan.need = Need::kCreated;
        return std::string();
    }
    return plan.by_own_targets ? by_own_targets(facts, plan) : match_created(facts, plan);
}

}  // namespace

Plan plan(const Facts& facts) {
    Plan result;
    result.error = build(facts, result);
    return result;
}

}  // namespace disk_plan
