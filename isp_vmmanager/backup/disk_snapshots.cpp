#include "isp_vmmanager/backup/disk_snapshots.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <iostream>
#include <set>
#include <sstream>

#include "common/kv_logger.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/host/domain_disks.h"
#include "isp_vmmanager/host/host_tools.h"

namespace fs = boost::filesystem;

namespace disk_snapshots {

namespace {

using Clock = std::chrono::steady_clock;

// A snapshot request still on its way to libvirt starts its job within this while; the block
// list must stay as it is for so long before the release trusts it.
constexpr std::chrono::seconds kQuietBeforeSettled{2};
constexpr std::chrono::milliseconds kSettlePoll{200};

void log_error(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << text << std::endl;
}

std::string virsh() {
    return std::string(host_tools::kLangC) + host_tools::kVirsh;
}

std::string quoted(const std::string& word) {
    return kv_utils_common::shell_quote(word);
}

// virsh splits a diskspec at each single comma and reads a doubled one as a literal comma.
std::string diskspec_value(const std::string& value) {
    return boost::replace_all_copy(value, ",", ",,");
}

bool exists(const std::string& path) {
    boost::system::error_code ec;
    return fs::exists(path, ec);
}

// Whether anything stands at path, a dangling link included.
bool taken(const std::string& path) {
    boost::system::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_not_found;
}

// libvirt's answer for a domain it does not know (any more): virsh's own lookup says "failed to
// get domain", a call on a domain undefined meanwhile "Domain not found".
bool domain_gone(const std::string& out) {
    return out.find("failed to get domain") != std::string::npos ||
           out.find("Domain not found") != std::string::npos;
}

// How the disks stand against their overlays; Unknown when the block list cannot be read.
enum class Standing { AllOnOverlays, NoOverlays, Between, Unknown };

Standing standing_of(const SnapshotSet& set, const std::map<std::string, std::string>& sources) {
    bool all_active = true;
    bool any_file = false;
    for (const auto& disk : *set.disks) {
        const std::string overlay = overlay_path(set, disk.device.target_dev);
        const auto found = sources.find(disk.device.target_dev);
        const bool active = found != sources.end() && is_overlay(found->second, overlay);
        all_active = all_active && active;
        any_file = any_file || active || exists(overlay);
    }
    if (all_active) return Standing::AllOnOverlays;
    return any_file ? Standing::Between : Standing::NoOverlays;
}

// Whether libvirt has a job on the domain. libvirt holds a job query back until an async job
// (a snapshot freezing its guest) has ended, or reports the job, or fails it when the wait for
// the job is too long; a domain that does not run has none.
enum class DomainJob { None, Running, Gone };

DomainJob domain_job(const std::string& domain, const disk_discovery::CommandRunner& run) {
    std::string out;
    const int status = run(virsh() + " domjobinfo " + quoted(domain), out);
    if (status != 0) {
        if (domain_gone(out)) return DomainJob::Gone;
        // "cannot acquire state change lock": the job is still there
        return out.find("domain is not running") != std::string::npos ? DomainJob::None
                                                                      : DomainJob::Running;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!boost::starts_with(line, "Job type:")) continue;
        return boost::trim_copy(line.substr(9)) == "None" ? DomainJob::None : DomainJob::Running;
    }
    return DomainJob::Running;
}

// Waits until an interrupted snapshot has come to an end in libvirt: no job on the domain, and
// every disk on its overlay or the block list steady for a quiet while (a request still on its
// way to libvirt starts its job within it). sources holds the last block list read.
enum class Settling {
    Settled,     // sources tell which disks are on their overlays
    Unreadable,  // no job any more, but the block list cannot be read
    TimedOut,    // the limit ran out with a job on the domain
    Gone,        // libvirt knows the domain no more
};

Settling settle(const SnapshotSet& set, std::chrono::milliseconds limit,
                const disk_discovery::CommandRunner& run, const Sleeper& sleep,
                std::map<std::string, std::string>& sources) {
    const auto deadline = Clock::now() + limit;
    auto steady_since = Clock::now();
    bool seen = false;
    Standing last = Standing::Unknown;
    for (;;) {
        const DomainJob job = domain_job(set.domain, run);
        if (job == DomainJob::Gone) return Settling::Gone;
        if (job == DomainJob::None) {
            std::map<std::string, std::string> now;
            const Standing standing =
                active_sources(set.domain, run, now) ? standing_of(set, now) : Standing::Unknown;
            sources.swap(now);
            if (standing == Standing::AllOnOverlays) return Settling::Settled;
            if (!seen || standing != last) steady_since = Clock::now();
            seen = true;
            last = standing;
            if (Clock::now() - steady_since >= kQuietBeforeSettled) {
                return standing == Standing::Unknown ? Settling::Unreadable : Settling::Settled;
            }
        } else {
            seen = false;
        }
        if (Clock::now() >= deadline) return Settling::TimedOut;
        sleep(kSettlePoll);
    }
}

void report_unsettled(const SnapshotSet& set, std::chrono::milliseconds limit) {
    std::string overlays;
    for (const auto& disk : *set.disks) {
        overlays += (overlays.empty() ? "" : ", ") + overlay_path(set, disk.device.target_dev);
    }
    log_error("The snapshot of " + set.domain + " did not come to an end within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " seconds: libvirt may still put its disks onto the overlays " + overlays +
              "; nothing was committed and the overlays are kept");
}

// The overlays of the set that stand in the work directory, for a message.
std::string standing_overlays(const SnapshotSet& set) {
    std::string overlays;
    for (const auto& disk : *set.disks) {
        const std::string overlay = overlay_path(set, disk.device.target_dev);
        if (taken(overlay)) overlays += (overlays.empty() ? "" : ", ") + overlay;
    }
    return overlays.empty() ? "none" : overlays;
}

void report_gone(const SnapshotSet& set) {
    log_error("The domain " + set.domain +
              " is gone: libvirt does not know it any more, so nothing was committed; the "
              "overlay files are kept: " +
              standing_overlays(set));
}

// A block job left on the disk (a commit whose virsh was ended) would refuse a new commit.
void abort_leftover_job(const std::string& domain, const std::string& target,
                        const commit_watch::Tools& tools) {
    const std::string base = virsh() + " blockjob " + quoted(domain) + " " + quoted(target);
    std::string out;
    if (tools.run(base + " --info", out) != 0 ||
        out.find("No current block job") != std::string::npos) {
        return;
    }
    KvLogStream(KvLogLvl::Warning) << "Aborting the unfinished block job of disk " << target
                                   << " of " << domain << ": " << out << std::endl;
    out.clear();
    if (commit_watch::run_bounded(base + " --abort", commit_watch::kJobCommandPolls, out, tools) !=
        0) {
        log_error("Command: " + base + " --abort: " + out);
    }
}

// The disk as the watch of its commit knows it.
commit_watch::Disk watched(const SnapshotSet& set, const disk_info& disk) {
    const auto& chain = disk.device.backing_chain;
    return {set.domain, disk.device.target_dev, chain.empty() ? disk.device.source : chain.front(),
            overlay_path(set, disk.device.target_dev)};
}

// Removes the overlay when this run's snapshot made it; any other file there stays.
void remove_overlay(const SnapshotSet& set, const std::string& overlay,
                    const disk_discovery::CommandRunner& run) {
    if (!exists(overlay)) return;
    if (set.made == nullptr || !set.made->holds(overlay)) {
        KvLogStream(KvLogLvl::Warning) << "The file " << overlay
                                       << " was not made by this backup's snapshot: it is left "
                                          "as it is"
                                       << std::endl;
        return;
    }
    std::string out;
    if (run(host_tools::kRm + quoted(overlay), out) != 0) {
        log_error("Can't remove obsoleted file: " + overlay);
    } else {
        set.made->forget(overlay);
        std::cout << "Remove obsoleted file: " << overlay << std::endl;
    }
}

// The state of a domain that no longer runs ("shut off", "crashed"); empty while it runs or
// when its state cannot be read.
std::string stopped_state(const std::string& domain, const disk_discovery::CommandRunner& run) {
    std::string out;
    if (run(virsh() + " domstate " + quoted(domain), out) != 0) return "";
    const std::string state = boost::trim_copy(out.substr(0, out.find('\n')));
    return state == "shut off" || state == "crashed" ? state : "";
}

// Where the commits of one release stand.
struct CommitRun {
    bool check_jobs = false;  // look for a leftover block job before each commit
    std::string stopped;      // the state of a machine found not running
};

void report_left_on_overlay(const SnapshotSet& set, const std::string& target,
                            const std::string& state) {
    log_error("The machine " + set.domain + " is not running (" + state + "): its disk " + target +
              " was not committed and stays on its overlay " + overlay_path(set, target));
}

void committed(const SnapshotSet& set, const std::string& target,
               const disk_discovery::CommandRunner& run) {
    std::cout << "Blockcommited: " << target << std::endl;
    remove_overlay(set, overlay_path(set, target), run);
}

bool commit_disk(const SnapshotSet& set, const disk_info& disk, CommitRun& state,
                 const commit_watch::Tools& tools) {
    const std::string& target = disk.device.target_dev;
    const std::string overlay = overlay_path(set, target);
    if (!state.stopped.empty()) {
        report_left_on_overlay(set, target, state.stopped);
        return false;
    }
    const std::string cmd = commit_command(set.domain, disk);
    for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
        if (attempt > 1) tools.sleep(kCommitRetryPause);
        if (state.check_jobs || attempt > 1) {
            if (commit_watch::finish_leftover(watched(set, disk), tools)) {
                committed(set, target, tools.run);
                return true;
            }
            abort_leftover_job(set.domain, target, tools);
        }
        std::string out;
        if (commit_watch::run(watched(set, disk), cmd, out, tools) == 0) {
            committed(set, target, tools.run);
            return true;
        }
        log_error("Can't blockcommit snapshot(s): ");
        log_error("Command was: " + cmd);
        log_error(out);
        state.stopped = stopped_state(set.domain, tools.run);
        if (!state.stopped.empty()) {
            report_left_on_overlay(set, target, state.stopped);
            return false;
        }
    }
    log_error("The disk " + target + " of " + set.domain + " stays on its overlay " + overlay +
              " after " + std::to_string(kCommitAttempts) + " failed commits");
    return false;
}

// Whether the release must commit the disk: it is on its overlay, or, when the block list
// could not be read, a snapshot was made or its overlay is there.
bool needs_commit(const SnapshotSet& set, const disk_info& disk, SnapshotOutcome outcome,
                  const std::map<std::string, std::string>* sources) {
    const std::string overlay = overlay_path(set, disk.device.target_dev);
    if (sources == nullptr) return outcome == SnapshotOutcome::Created || exists(overlay);
    const auto found = sources->find(disk.device.target_dev);
    return found != sources->end() && is_overlay(found->second, overlay);
}

// Enters into the record each overlay that a disk is on: libvirt created it for the disk.
void note_overlays_in_use(const SnapshotSet& set,
                          const std::map<std::string, std::string>& sources) {
    if (set.made == nullptr) return;
    for (const auto& disk : *set.disks) {
        const std::string overlay = overlay_path(set, disk.device.target_dev);
        const auto found = sources.find(disk.device.target_dev);
        if (found != sources.end() && is_overlay(found->second, overlay)) set.made->note(overlay);
    }
}

}  // namespace

std::string overlay_path(const SnapshotSet& set, const std::string& target) {
    return set.directory + "/" + target + "." + set.archive + ".qcow2";
}

std::string snapshot_command(const SnapshotSet& set) {
    std::string cmd =
        virsh() + " snapshot-create-as --domain " + quoted(set.domain) + " " + quoted(set.archive);
    for (const auto& disk : *set.disks) {
        const std::string& target = disk.device.target_dev;
        cmd += " --diskspec " +
               quoted(target + ",file=" + diskspec_value(overlay_path(set, target)) +
                      ",snapshot=external") +
               " ";
    }
    for (const auto& target : set.left_out) {
        cmd += " --diskspec " + quoted(target + ",snapshot=no") + " ";
    }
    return cmd + " --disk-only --quiesce --atomic --no-metadata";
}

bool overlays_free(const SnapshotSet& set) {
    bool free = true;
    for (const auto& disk : *set.disks) {
        const std::string overlay = overlay_path(set, disk.device.target_dev);
        if (!taken(overlay)) continue;
        log_error("The overlay path " + overlay + " of disk " + disk.device.target_dev + " of " +
                  set.domain +
                  " is taken already: the snapshot is not taken, and the file there is left as "
                  "it is");
        free = false;
    }
    return free;
}

bool disks_left_out(const SnapshotSet& set, const disk_discovery::CommandRunner& run,
                    std::vector<std::string>& targets) {
    const std::string cmd = disk_discovery::domain_xml_command(set.domain);
    std::string xml;
    std::vector<domain_disks::Disk> disks;
    targets.clear();
    if (run(cmd, xml) != 0 || !domain_disks::read(xml, disks)) {
        log_error("Can't read the disks of " + set.domain + ". Command: " + cmd);
        log_error(xml);
        return false;
    }
    std::set<std::string> backed_up;
    for (const auto& disk : *set.disks) backed_up.insert(disk.device.target_dev);
    for (const auto& disk : domain_disks::snapshotted_outside(disks, backed_up)) {
        KvLogStream(KvLogLvl::Warning)
            << "Disk " << disk.target << " (" << disk.device << ", " << disk.source << ") of "
            << set.domain
            << " is not backed up: the platform does not list it. The snapshot leaves it on its "
               "own file."
            << std::endl;
        targets.push_back(disk.target);
    }
    return true;
}

std::string commit_command(const std::string& domain, const disk_info& disk) {
    std::string cmd =
        virsh() + " blockcommit " + quoted(domain) + " " + quoted(disk.device.target_dev);
    if (!disk.device.backing_chain.empty()) {
        cmd += " --base " + quoted(disk.device.backing_chain.front());
    }
    return cmd + " --active --verbose --pivot";
}

bool active_sources(const std::string& domain, const disk_discovery::CommandRunner& run,
                    std::map<std::string, std::string>& sources) {
    const std::string cmd = virsh() + " domblklist " + quoted(domain) + " --details";
    std::string out;
    if (run(cmd, out) != 0) {
        log_error("Can't read the block list of " + domain + ". Command: " + cmd);
        log_error(out);
        return false;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type;
        std::string device;
        std::string target;
        std::string source;
        if (!(fields >> type >> device >> target)) continue;
        std::getline(fields, source);
        boost::trim(source);
        if (!source.empty()) sources[target] = source;
    }
    return true;
}

bool is_overlay(const std::string& active_source, const std::string& overlay) {
    if (active_source == overlay) return true;
    boost::system::error_code ec;
    return fs::equivalent(active_source, overlay, ec) && !ec;
}

bool create(const SnapshotSet& set, const disk_discovery::CommandRunner& run) {
    const std::string cmd = snapshot_command(set);
    std::string out;
    if (run(cmd, out) != 0) {
        log_error("Can't create snapshot(s): ");
        log_error("Command was: " + cmd);
        log_error(out);
        return false;
    }
    if (set.made != nullptr) {
        for (const auto& disk : *set.disks)
            set.made->note(overlay_path(set, disk.device.target_dev));
    }
    std::cout << "Snapshots created" << std::endl;
    return true;
}

bool commit(const SnapshotSet& set, const Release& release, const commit_watch::Tools& tools) {
    const disk_discovery::CommandRunner& run = tools.run;
    CommitRun state;
    if (release.outcome == SnapshotOutcome::Created && !release.repeated) {
        bool all_committed = true;
        for (const auto& disk : *set.disks) {
            if (!commit_disk(set, disk, state, tools)) all_committed = false;
        }
        return all_committed;
    }
    state.check_jobs = true;
    std::map<std::string, std::string> sources;
    bool known = false;
    if (release.outcome == SnapshotOutcome::Interrupted) {
        const Settling settling = settle(set, release.settle_limit, run, tools.sleep, sources);
        if (settling == Settling::Gone) {
            report_gone(set);
            return false;
        }
        if (settling == Settling::TimedOut) {
            report_unsettled(set, release.settle_limit);
            return false;
        }
        known = settling == Settling::Settled;
    } else {
        known = active_sources(set.domain, run, sources);
    }
    if (known) note_overlays_in_use(set, sources);
    bool all_committed = true;
    for (const auto& disk : *set.disks) {
        if (needs_commit(set, disk, release.outcome, known ? &sources : nullptr)) {
            if (!commit_disk(set, disk, state, tools)) all_committed = false;
        } else if (known) {
            // an overlay no disk uses any more (its commit ended but was not seen to)
            remove_overlay(set, overlay_path(set, disk.device.target_dev), run);
        }
    }
    return all_committed;
}

}  // namespace disk_snapshots
