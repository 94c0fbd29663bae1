// Following the platform's tasks during a restore, and the time a disk's restoration may take.

#include <chrono>
#include <cmath>
#include <iostream>

#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "isp_vmmanager/disk_size.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

namespace {

const char* const kTimeoutSig =
    "int KvModuleIspVmmanager::calculate_timeout(const boost::property_tree::ptree&, "
    "const string&, uint64_t&)";
const char* const kTaskSig =
    "int KvModuleIspVmmanager::check_task_status(std::shared_ptr<curlAPI>, const string&, "
    "const uint64_t&) const";
// Used when the caller passes a timeout of 0.
const uint64_t kDefaultTaskSeconds = 300;
// allowed counts polls, each followed by one sleep; request time is not counted.
const std::chrono::seconds kPollInterval{1};

// The results of check_task_status.
enum TaskResult { kTaskComplete = 0, kTaskFailed = 1, kTaskTimedOut = 2 };

}  // namespace

// Takes the first disk whose id text equals disk_id and derives the timeout from its size. Returns
// 12 when no disk matches or the size is implausible, leaving timeout unchanged.
int KvModuleIspVmmanager::calculate_timeout(const boost::property_tree::ptree& metadata,
                                            const std::string& disk_id, uint64_t& timeout) {
    std::string size_text;
    bool found = false;
    if (const auto disks = metadata.get_child_optional("disks")) {
        for (const auto& entry : *disks) {
            if (entry.second.get<std::string>("id", "") != disk_id) continue;
            size_text = entry.second.get<std::string>("size_mib", "");
            found = true;
            break;
        }
    }
    if (!found) {
        KvLogStream(KvLogLvl::Error)
            << kTimeoutSig << ": the disk " << disk_id << " wasn't found\n";
        return 12;
    }
    // A size beyond any disk would allow a task for ever: such an answer is refused.
    uint64_t size_mib = 0;
    if (!disk_size::plausible_mib(size_text, size_mib)) {
        KvLogStream(KvLogLvl::Error)
            << kTimeoutSig << ": the disk's size is not a plausible number of MiB: " << size_text
            << std::endl;
        return 12;
    }
    // Whole GiB, rounded down: 1023 MiB gives 0 GiB and so the 300-second floor.
    const uint64_t gib = size_mib >> 10;
    const double size = static_cast<double>(gib);
    // Example: 100 GiB gives 0.2*10000 + 27.8 + 300 = 2327.8, truncated to 2327 seconds.
    timeout = static_cast<uint64_t>(0.2 * std::pow(size, 2) + 0.278 * size + 300.0);
    KvLogStream(KvLogLvl::Info) << "Selected timeout for disk's size " << gib << " is " << timeout
                                << "\n";
    return 0;
}

// Polls the task once per interval until it reports failed or complete, or until the allowed
// number of polls runs out.
int KvModuleIspVmmanager::check_task_status(std::shared_ptr<curlAPI> client,
                                            const std::string& task,
                                            const uint64_t& timeout) const {
    // The last status printed, by any task of the process.
    static std::string prev_status = "unknown";
    const uint64_t allowed = timeout == 0 ? kDefaultTaskSeconds : timeout;
    try {
        for (uint64_t left = allowed;;) {
            kv_interruption::service_point();
            std::string status;
            client->get_task_state(task, status);  // a failed request leaves status empty
            if (status != prev_status) {
                std::cout << "Task: " << task << " status: " << status << std::endl;
                prev_status = status;
            }
            if (status == "failed") {
                KvLogStream(KvLogLvl::Error) << "Task " << task << " was failed" << std::endl;
                return kTaskFailed;
            }
            if (status == "complete") {
                std::cout << "Task " << task << " was completed" << std::endl;
                return kTaskComplete;
            }
            kv_interruption::sleep_for(kPollInterval);
            // Counting down after the sleep gives exactly allowed polls: 300 for the default.
            if (--left == 0) {
                std::cout << "The task was broken due to timeout " << allowed << " sec... "
                          << std::endl;
                return kTaskTimedOut;
            }
        }
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kTaskSig << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    // Reached after an exception from the polling loop, which is reported as a failed task.
    return kTaskFailed;
}
