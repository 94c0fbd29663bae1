#pragma once
// The state of one restore's deployment, shared by its steps: the changes made through the
// platform (module_deployment.cpp) and the checks and the plan of each disk's image that come
// before them (module_deployment_plan.cpp).

#include <boost/json/object.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "common/file_descriptor.h"
#include "common/file_identity.h"
#include "isp_vmmanager/disk_record.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/platform/curlapi.h"
#include "isp_vmmanager/restore/disk_plan.h"

namespace deployment_plan {

// Every Error of the deployment begins with it.
constexpr const char* kSignature = "virtual bool KvModuleIspVmmanager::deployment(const bool&)";
// The stored metadata's name in the restore directory.
constexpr const char* kMetadataFile = disk_record::kMetadataFileName;

}  // namespace deployment_plan

struct KvModuleIspVmmanager::Deployment {
    std::shared_ptr<curlAPI> client;
    std::string directory;         // the restore directory
    boost::json::object metadata;  // the stored metadata, adapted to the restore type
    // What the restore has read (the stored machine, the record, the platform's answers), and
    // the plan made from it each time a fact is added (disk_plan::plan).
    disk_plan::Facts facts;
    disk_plan::Plan plan;
    std::size_t warned = 0;  // the plan's warnings logged so far
    // The record of the images chosen that this run wrote for an archive without one (its
    // path and its identity when written); empty when none. It stays while the backup must
    // be kept, and goes once the deployment succeeded, also from a replica's lasting directory.
    std::string chosen_record;
    kv_files::FileIdentity chosen_record_identity;
    // The record held open from its making until the removal is decided: an inode held open is
    // never given to another file, so a file put at its path meanwhile, even within one tick of
    // the file system's clock, never compares equal to chosen_record_identity.
    kv_files::FileDescriptor chosen_record_held;

    // The machine the steps after the creation work on: the created one, else the stored one.
    const std::string& vm_id() const {
        return facts.created_id.empty() ? facts.stored.id : facts.created_id;
    }
};
