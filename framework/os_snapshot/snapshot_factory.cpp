/*
 * Turns a device type and a configured snapshot kind into a new provider, or into an empty pointer
 * after a log line when the pair cannot work.
 */
#include "framework/os_snapshot/snapshot_factory.h"

#include "common/kv_logger.h"
#include "framework/os_snapshot/snapshot_dattobd.h"
#include "framework/os_snapshot/snapshot_lvm.h"

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(const std::string& device_type,
                                                          const std::string& snapshot_type) {
    if (snapshot_type == "lvm") {
        if (device_type == "lvm") return std::make_unique<SnapshotLVM>();
        // Two Warnings are logged, and no dattobd provider is tried in place of LVM.
        KvLogStream(KvLogLvl::Warning)
            << "Unable to use LVM snapshot for non-LVM volume: " << device_type << ", skip"
            << std::endl;
        KvLogStream(KvLogLvl::Warning)
            << "SnapshotFactory:: it is impossible to determine the snapshot type. "
            << "Block device type: " << device_type << ", snapshot type: " << snapshot_type
            << std::endl;
        return nullptr;
    }
    // dattobd takes any device type, so device_type is not checked here.
    if (snapshot_type == "dattobd") return std::make_unique<SnapshotDattobd>();
    // Any other kind, including an empty one, is an Error rather than a Warning.
    KvLogStream(KvLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: "
                                 << snapshot_type << std::endl;
    return nullptr;
}
