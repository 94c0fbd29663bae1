#include "isp_vmmanager/restore/deployment_changes.h"

#include <atomic>

namespace deployment_changes {

namespace {

// What became of the machine a type 1 restore replaces.
std::string replaced_machine(const Changes& changes) {
    std::string text = changes.deletion_done ? "the VM " + changes.machine_id + " was deleted"
                                             : "the deletion of the VM " + changes.machine_id +
                                                   " was requested and may have been carried out";
    if (!changes.created_id.empty()) {
        text += "; the VM " + changes.created_id + " created in its place " +
                (changes.disks_restored ? "has every disk restored" : "is not restored");
    } else if (changes.deletion_done) {
        text += " and could not be created again";
    }
    return text +
           "; the backup can be restored with restore_type 3. The restore directory is "
           "kept: " +
           changes.directory;
}

}  // namespace

std::vector<std::string> notices(const Changes& changes) {
    if (changes.deletion_requested) return {replaced_machine(changes)};
    if (changes.new_machine && !changes.created_id.empty()) {
        return {"the new VM " + changes.created_id + " created by this restore " +
                (changes.disks_restored ? "has every disk restored" : "is not restored")};
    }
    return {};
}

bool keeps_backup(const Changes& changes) {
    return changes.deletion_requested;
}

void Shared::record(const Changes& changes) {
    std::atomic_store(&changes_,
                      std::shared_ptr<const Changes>(std::make_shared<Changes>(changes)));
}

void Shared::clear() {
    std::atomic_store(&changes_, std::shared_ptr<const Changes>());
}

std::shared_ptr<const Changes> Shared::read() const {
    return std::atomic_load(&changes_);
}

}  // namespace deployment_changes
