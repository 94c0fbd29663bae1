#pragma once
// External disk-only snapshots of a running domain and their commit back into the disks.
//
// One atomic, quiesced snapshot puts every disk of the domain onto an overlay file in the work
// directory, so that the archiver reads the disks' own files while the machine writes into the
// overlays; the commit merges each overlay back, pivots the disk onto its own file and removes
// the overlay. Both run virsh through a command runner (execute_command in the module).

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "isp_vmmanager/backup/commit_watch.h"
#include "isp_vmmanager/backup/overlay_record.h"
#include "isp_vmmanager/disk_info.h"
#include "isp_vmmanager/host/disk_discovery.h"

namespace disk_snapshots {

// What one snapshot covers: the domain, its disks and where the overlays go (the work
// directory and the archive name, which is also the snapshot's name).
struct SnapshotSet {
    std::string domain;
    std::string directory;
    std::string archive;
    const std::vector<disk_info>* disks = nullptr;  // not owned; outlives the set
    // Targets of the domain's other disks that the snapshot must leave on their own files.
    std::vector<std::string> left_out;
    // The overlays this run's snapshot made (not owned; outlives the set). The release removes
    // no file it does not hold; without a record it removes none.
    overlay_record::Record* made = nullptr;
};

// A pause between two tries; the module's pauses let a shutdown signal end them.
using Sleeper = commit_watch::Sleeper;

// Tries of a commit that fails, and the pause between two of them.
constexpr int kCommitAttempts = 3;
constexpr std::chrono::seconds kCommitRetryPause{3};
// How long the release waits for libvirt to end the job of a snapshot whose command was
// interrupted (a quiesced snapshot waits for the guest to freeze its file systems).
constexpr std::chrono::minutes kSnapshotSettleTime{5};

// directory + "/" + target + "." + archive + ".qcow2"
std::string overlay_path(const SnapshotSet& set, const std::string& target);

// The snapshot command of the whole set: one --diskspec per disk, in order, then one with
// snapshot=no per target left out, in order (none: the command names the set's disks only).
std::string snapshot_command(const SnapshotSet& set);

// Before the snapshot: whether every overlay path of the set is free. A path where anything
// stands (a file, a directory, a link even when dangling) belongs to someone else: each one is
// named in an Error, and the result is false.
bool overlays_free(const SnapshotSet& set);

// The targets of the domain's disks outside the set that libvirt would put onto overlays of its
// own (domain_disks), read from the domain XML, in its order; a Warning names each one as not
// backed up. False (logged) when the domain XML cannot be read.
bool disks_left_out(const SnapshotSet& set, const disk_discovery::CommandRunner& run,
                    std::vector<std::string>& targets);

// The commit command of one disk: --base is the disk's own file when it has a chain.
std::string commit_command(const std::string& domain, const disk_info& disk);

// The domain's block list: target device -> active source. False (logged) when virsh fails.
bool active_sources(const std::string& domain, const disk_discovery::CommandRunner& run,
                    std::map<std::string, std::string>& sources);

// Whether an active source is the overlay (the same text, or the same existing file).
bool is_overlay(const std::string& active_source, const std::string& overlay);

// Takes the snapshot: stdout "Snapshots created" and true when virsh reports success, every
// overlay then entered into set.made; the command, its output and the reason are logged
// otherwise.
bool create(const SnapshotSet& set, const disk_discovery::CommandRunner& run);

// How the release found the snapshot.
enum class SnapshotOutcome {
    Created,      // the command reported success
    Failed,       // the command reported failure
    Interrupted,  // the command was ended by a shutdown: libvirt may still be finishing it
};

// What the release knows of the snapshot it undoes.
struct Release {
    SnapshotOutcome outcome = SnapshotOutcome::Created;
    // An earlier release of the same snapshot was cut short (a commit may have been left
    // half-done, as a block job of libvirt).
    bool repeated = false;
    // The longest wait for an Interrupted snapshot's job to end (tests shorten it).
    std::chrono::milliseconds settle_limit = kSnapshotSettleTime;
};

// Commits every disk of the set that is on its overlay, in order, and removes the overlay.
//
// - The first release of a Created snapshot commits every disk without asking libvirt first:
//   the snapshot put them all onto their overlays, and libvirt would have refused it while a
//   block job was active.
// - Otherwise the domain's block list says which disks are on their overlays (every disk after
//   a Created snapshot, and every disk whose overlay file exists, when it cannot be read), and
//   a block job left by an interrupted commit is aborted before each commit.
// - After an Interrupted snapshot it first waits until libvirt reports no job on the domain
//   (at most settle_limit, the block list steady for a while): libvirt may still be freezing
//   the guest and then put the disks onto their overlays. A job query that libvirt fails
//   counts as a job, unless the domain is not running or gone. When the limit runs out, an
//   Error names the domain and the overlays that may still appear, nothing is committed or
//   removed, and the result is false; so too, at once, when the domain is gone (undefined).
// - A disk seen on its overlay enters set.made (libvirt put it onto a file it created).
// - Each commit runs watched (commit_watch::run): a job that is ready while its virsh does not
//   return is pivoted by the release itself. Before the commit of a repeated release and before
//   each retry, a disk found on its own file again (a commit cut short has ended) or whose
//   ready commit job is then pivoted counts as committed (commit_watch::finish_leftover); any
//   other job left on it is aborted.
// - A failing commit is tried kCommitAttempts times; a disk whose commit still fails keeps its
//   overlay (named in an Error) while the other disks go on. When the machine no longer runs,
//   no commit is tried any more and an Error names each disk left on its overlay.
// - An overlay is removed only when set.made holds it, after its commit or when no disk uses
//   it and libvirt has no job on the domain. Any other file at an overlay path stays.
//
// True when no disk is left on an overlay. Runs on the main flow (the release after a backup)
// or on the signal service thread (the release of a shutdown). Queries go through tools.run,
// the commits and the job commands through tools.start, every pause through tools.sleep.
bool commit(const SnapshotSet& set, const Release& release, const commit_watch::Tools& tools);

}  // namespace disk_snapshots
