#pragma once
// Which image each disk of a restore is written from, and to which disk: one plan, built by one
// function from the facts the restore has read, that asks nothing and changes nothing. It holds
// the rules of the restore types in one place:
//  - every stored disk takes the image the backup's disk record names for it; an archive made
//    before the record existed has none, and its images go by the target devices the platform
//    reports (read once, before any change);
//  - types 1 and 2: every stored disk must still be a disk of the stored machine; type 2 writes
//    each image back to its own disk, whose size must be plausible;
//  - types 1 and 3: the disks of the created machine are matched to the stored disks they were
//    created from (name, size and boot order; in their order where those agree), and a new
//    machine (type 3) from an archive without a record, whose stored disks the platform no
//    longer knows, goes by the target devices its own disks get.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "isp_vmmanager/disk_record.h"
#include "isp_vmmanager/stored_metadata.h"

namespace disk_plan {

// A disk of a machine as the platform's metadata of the machine lists it now; each field as
// the platform gives it (size_mib and boot_order as text, empty when not given).
struct PlatformDisk {
    std::string id;
    std::string name;
    std::string size_mib;
    std::string boot_order;
};

// What the restore knows when it plans, gathered as it reads; a later call adds facts and
// never changes the earlier ones, so the choice made before any change stays the same.
struct Facts {
    std::int32_t restore_type = 0;    // restore_parameters::RestoreType
    std::string directory;            // the restore directory, for the paths in Errors
    stored_metadata::Machine stored;  // the stored machine as the metadata holds it
    // The backup's disk record as read, in its own order; none for an archive without one.
    std::optional<std::vector<disk_record::Entry>> record;
    // Types 1 and 2: the stored machine's disks on the platform now, read before any change.
    std::optional<std::vector<PlatformDisk>> current;
    // Without a record: the target device of every disk the platform lists, by disk id, read
    // before any change.
    std::optional<std::map<std::string, std::string>> targets;
    // The restore directory's entries: name -> whether it is a regular file (links followed).
    std::map<std::string, bool> files;
    // Types 1 and 3, once created: the created machine's id and its disks in its order.
    std::string created_id;
    std::optional<std::vector<PlatformDisk>> created;
    // A new machine that goes by its own target devices: the targets read after its creation.
    std::optional<std::map<std::string, std::string>> created_targets;
};

// One disk of the restore.
struct Entry {
    stored_metadata::Disk stored;  // the stored disk; empty for a disk of a new machine that
                                   // goes by its own target device
    std::optional<disk_record::Entry> record;  // its entry in the disk record, when there is one
    std::string image;                         // its image's file name in the restore directory
    std::string target;   // without a record: the target device the image was chosen by
    std::string written;  // the id of the disk the image is written to; empty until known
};

// What facts the plan still needs before the restore can go on.
enum class Need {
    kNothing,
    kTargets,         // the platform's target devices (an archive without a record)
    kCreated,         // the created machine's disks
    kCreatedTargets,  // the target devices of the created machine's disks
};

struct Plan {
    std::string error;  // the text of an Error (without signature, ": " or line end); empty
                        // when the plan is usable so far
    Need need = Need::kNothing;
    // The stored disks in the metadata's order (or, by_own_targets once created, the created
    // machine's disks in its order), each with its image.
    std::vector<Entry> disks;
    // A new machine from an archive without a record whose stored disks the platform no longer
    // knows: its disks go by their own target devices.
    bool by_own_targets = false;
    // Warnings to log, in order; a later call repeats those of an earlier one first.
    std::vector<std::string> warnings;
};

// The plan of a restore from facts. Pure: it reads nothing but facts and keeps no state.
// Checks of the image files themselves (their kind, links and contents) are the caller's.
Plan plan(const Facts& facts);

}  // namespace disk_plan
