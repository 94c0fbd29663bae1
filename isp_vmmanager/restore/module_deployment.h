#pragma once
// The state of one restore's deployment, shared by its steps: the changes made through the
// platform (module_deployment.cpp) and the checks and the choice of each disk's image that come
// before them (module_deployment_plan.cpp).

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "isp_vmmanager/disk_record.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/platform/curlapi.h"
#include "isp_vmmanager/restore/deployment_changes.h"
#include "isp_vmmanager/stored_metadata.h"

namespace deployment_plan {

// Every Error of the deployment begins with it.
constexpr const char* kSignature = "virtual bool KvModuleIspVmmanager::deployment(const bool&)";
// The stored metadata's name in the restore directory.
constexpr const char* kMetadataFile = disk_record::kMetadataFileName;

}  // namespace deployment_plan

struct KvModuleIspVmmanager::Deployment {
    // One disk of the resulting machine and the image it is restored from.
    struct DiskRestore {
        std::string id;
        std::string image;
    };

    std::shared_ptr<curlAPI> client;
    std::string directory;             // the restore directory
    boost::json::object metadata;      // the stored metadata, adapted to the restore type
    stored_metadata::Machine machine;  // the stored machine's id and disks, as stored
    // The backup's record of its disks (disk_record), one entry per disk of machine.disks in
    // the same order; recorded is false for an archive of an earlier version, which has none.
    bool recorded = false;
    std::vector<disk_record::Entry> record;
    // The target device of every disk the platform lists, by disk id: read once, and only
    // without a record.
    std::map<std::string, std::string> platform_targets;
    bool targets_read = false;
    // The image of each stored disk, by its position in machine.disks: the one the record
    // names for the disk, else the one under the target device the platform reports for it. A
    // created machine's disks are matched to them by position. by_position is false only for
    // a new machine without a record when the platform no longer knows the stored disks: its
    // disks then go by their own target devices.
    std::vector<std::string> stored_images;
    bool by_position = true;
    std::map<std::string, std::string> targets;  // target device -> disk id, of one machine
    std::vector<DiskRestore> restores;           // in the order of the resulting machine's disks
    std::string vm_id;                    // the stored machine's id, then that of a created machine
    deployment_changes::Changes changes;  // what has been changed on the platform so far
};
