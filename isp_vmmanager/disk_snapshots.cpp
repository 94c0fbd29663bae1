/*
 * Makes external disk-only snapshots of a domain's disks with virsh and later commits them back.
 * create runs snapshot_command, which gives every disk in the set an overlay at overlay_path in
 * the set's directory. commit reads which file each disk now uses through active_sources and waits
 * with settle after an interrupted snapshot. For each disk it then either block-commits it with
 * retries, or, once settled, removes an overlay that the disk does not use. Every command runs
 * through the caller's CommandRunner and every pause through its Sleeper, and commit returns false
 * when any disk stays on its overlay.
 */
#include "isp_vmmanager/disk_snapshots.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <iostream>
#include <sstream>

#include "common/kv_logger.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/host_tools.h"

namespace fs = boost::filesystem;

namespace disk_snapshots {

namespace {

using Clock = std::chrono::steady_clock;

// An interrupted snapshot that shows no overlay yet may still be on its way to libvirt.
constexpr std::chrono::seconds kQuietBeforeSettled{2};
// The pause between two readings of the block list while settling.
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
    // For example, "/b/a,x.qcow2" becomes "/b/a,,x.qcow2".
    return boost::replace_all_copy(value, ",", ",,");
}

bool exists(const std::string& path) {
    boost::system::error_code ec;
    // The error-code form reports a failed check as absent rather than throwing.
    return fs::exists(path, ec);
}

// How the disks stand against their overlays.
enum class Standing { AllOnOverlays, NoOverlays, Between };

// all_active holds only while every disk's current source is its overlay. any_file notes a disk on
// its overlay or an overlay file on disk. With vda on its overlay and vdb's overlay absent, the
// result is Between. An empty disk list gives AllOnOverlays.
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

// Waits until an interrupted snapshot has come to an end in libvirt: every disk on its
// overlay, or no overlay for a quiet while. sources holds the last block list read. False when
// it did not within kSnapshotSettleTime.
bool settle(const SnapshotSet& set, const disk_discovery::CommandRunner& run, const Sleeper& sleep,
            std::map<std::string, std::string>& sources) {
    const auto deadline = Clock::now() + kSnapshotSettleTime;
    // The quiet period is counted from this first reading, so an absence seen from the start can
    // settle after kQuietBeforeSettled.
    auto quiet_since = Clock::now();
    for (;;) {
        const Standing standing = standing_of(set, sources);
        if (standing == Standing::AllOnOverlays) return true;
        // Any sign of an overlay restarts the quiet period, so NoOverlays must hold without a
        // break: about ten readings at 200 ms.
        if (standing == Standing::Between) quiet_since = Clock::now();
        if (standing == Standing::NoOverlays && Clock::now() - quiet_since >= kQuietBeforeSettled) {
            return true;
        }
        if (Clock::now() >= deadline) {
            log_error("The snapshot of " + set.domain + " did not come to an end within " +
                      std::to_string(kSnapshotSettleTime.count()) + " seconds");
            return false;
        }
        sleep(kSettlePoll);
        std::map<std::string, std::string> now;
        // When the read fails, the previous list is kept, and only the overlay files' existence
        // can change the next standing.
        if (active_sources(set.domain, run, now)) sources.swap(now);
    }
}

// A block job left on the disk (a commit whose virsh was ended) would refuse a new commit.
void abort_leftover_job(const std::string& domain, const std::string& target,
                        const disk_discovery::CommandRunner& run) {
    const std::string base = virsh() + " blockjob " + quoted(domain) + " " + quoted(target);
    std::string out;
    // A failing --info command and the "No current block job" text both mean there is nothing to
    // abort.
    if (run(base + " --info", out) != 0 || out.find("No current block job") != std::string::npos) {
        return;
    }
    KvLogStream(KvLogLvl::Warning) << "Aborting the unfinished block job of disk " << target
                                   << " of " << domain << ": " << out << std::endl;
    out.clear();
    if (run(base + " --abort", out) != 0) log_error("Command: " + base + " --abort: " + out);
}

void remove_overlay(const std::string& overlay, const disk_discovery::CommandRunner& run) {
    // An absent overlay needs nothing, so this prints no message.
    if (!exists(overlay)) return;
    std::string out;
    if (run(host_tools::kRm + quoted(overlay), out) != 0) {
        log_error("Can't remove obsoleted file: " + overlay);
    } else {
        std::cout << "Remove obsoleted file: " << overlay << std::endl;
    }
}

bool commit_disk(const SnapshotSet& set, const disk_info& disk,
                 const disk_discovery::CommandRunner& run, const Sleeper& sleep) {
    const std::string& target = disk.device.target_dev;
    const std::string overlay = overlay_path(set, target);
    const std::string cmd = commit_command(set.domain, disk);
    // The first attempt runs at once, and each later one waits kCommitRetryPause, for
    // kCommitAttempts tries in all.
    for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
        if (attempt > 1) sleep(kCommitRetryPause);
        abort_leftover_job(set.domain, target, run);
        std::string out;
        if (run(cmd, out) == 0) {
            std::cout << "Blockcommited: " << target << std::endl;
            // The overlay is removed only after a successful commit, when --pivot has moved the
            // disk off it.
            remove_overlay(overlay, run);
            return true;
        }
        log_error("Can't blockcommit snapshot(s): ");
        log_error("Command was: " + cmd);
        log_error(out);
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
    // Without a block list, a created snapshot or an overlay file on disk is taken as reason to
    // commit.
    if (sources == nullptr) return outcome == SnapshotOutcome::Created || exists(overlay);
    const auto found = sources->find(disk.device.target_dev);
    return found != sources->end() && is_overlay(found->second, overlay);
}

}  // namespace

std::string overlay_path(const SnapshotSet& set, const std::string& target) {
    // For example, directory "/backup", target "vda" and archive "nightly" give
    // "/backup/vda.nightly.qcow2".
    return set.directory + "/" + target + "." + set.archive + ".qcow2";
}

std::string snapshot_command(const SnapshotSet& set) {
    std::string cmd =
        virsh() + " snapshot-create-as --domain " + quoted(set.domain) + " " + quoted(set.archive);
    for (const auto& disk : *set.disks) {
        const std::string& target = disk.device.target_dev;
        // Each diskspec is quoted as a single shell word, with commas in the path doubled for
        // virsh.
        cmd += " --diskspec " +
               quoted(target + ",file=" + diskspec_value(overlay_path(set, target)) +
                      ",snapshot=external") +
               " ";
    }
    // --atomic has libvirt make all overlays or none. --no-metadata keeps no snapshot object in
    // libvirt. --quiesce asks the guest agent to freeze file systems first.
    return cmd + " --disk-only --quiesce --atomic --no-metadata";
}

std::string commit_command(const std::string& domain, const disk_info& disk) {
    std::string cmd =
        virsh() + " blockcommit " + quoted(domain) + " " + quoted(disk.device.target_dev);
    // The chain's front is the disk's source before the snapshot, so the overlay is committed into
    // it. A disk with no chain, such as a network disk, gets no --base.
    if (!disk.device.backing_chain.empty()) {
        cmd += " --base " + quoted(disk.device.backing_chain.front());
    }
    // --active commits the layer the disk is running on, and --pivot switches the disk to the base
    // when the job ends.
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
        // Lines with fewer than three fields, such as blank or dashed lines, are skipped.
        if (!(fields >> type >> device >> target)) continue;
        // The rest of the line is the source, so a path containing spaces stays whole.
        std::getline(fields, source);
        boost::trim(source);
        // A row without a source is not recorded, and needs_commit then treats that disk as not on
        // its overlay.
        if (!source.empty()) sources[target] = source;
    }
    return true;
}

bool is_overlay(const std::string& active_source, const std::string& overlay) {
    // An exact string match needs no file system call. Otherwise equivalent compares the files
    // themselves, so another spelling of the same path matches. An error, as for a network disk's
    // pool/image, gives false.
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
    std::cout << "Snapshots created" << std::endl;
    return true;
}

bool commit(const SnapshotSet& set, SnapshotOutcome outcome,
            const disk_discovery::CommandRunner& run, const Sleeper& sleep) {
    std::map<std::string, std::string> sources;
    // When the list cannot be read, settled stays false, so no unused overlay is removed on a
    // guess.
    const bool known = active_sources(set.domain, run, sources);
    bool settled = known;
    // Only an interrupted snapshot may still be in progress in libvirt, so only that outcome
    // waits.
    if (known && outcome == SnapshotOutcome::Interrupted) {
        settled = settle(set, run, sleep, sources);
    }
    bool all_committed = true;
    for (const auto& disk : *set.disks) {
        if (needs_commit(set, disk, outcome, known ? &sources : nullptr)) {
            // A failed commit marks the result but does not stop the other disks.
            if (!commit_disk(set, disk, run, sleep)) all_committed = false;
        } else if (settled) {
            // an overlay no disk uses any more (its commit ended but was not seen to)
            remove_overlay(overlay_path(set, disk.device.target_dev), run);
        }
    }
    return all_committed;
}

}  // namespace disk_snapshots
