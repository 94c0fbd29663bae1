#pragma once
// The watch over one disk's commit while its virsh runs.
//
// virsh's blockcommit --active --pivot waits for libvirt's event that the job is ready and
// only then pivots; should that event never reach it, it waits for ever while the job stands
// ready and the machine writes into its overlay. So the commit runs in the background and the
// domain's live XML is looked at once a second: the <mirror> of the disk (a block job, with
// ready='yes' once it can pivot) and the disk's active source. What the watch then does is
// decided by next() from the looks in a row:
//
//   the job copies (not ready, or pivoting)  wait, however long it takes
//   the job is ready for kActPolls looks     end virsh, pivot the job, look again
//   no job, the disk on its own file         (virsh pivoted) wait kActPolls looks, then end it
//   no job, the disk on its overlay          after a job was seen: kActPolls looks, then end
//                                            virsh (a failed commit); before any job was seen
//                                            (virsh may not have begun it yet): kStartPolls
//                                            looks
//   no job, the disk on another file         kActPolls looks, then end virsh (a failed commit):
//                                            no job that is yet to begin leaves it there
//   the XML cannot be read                   wait, and the counts start again
//
// The result is then the disk's active source, never the status of an ended virsh.
//
// Why kActPolls (30 s): a virsh that got the event pivots at once (it looks at libvirt every
// 0.5 s, and libvirt's XML says ready='pivot' from the pivot's start), so 30 s is sixty of its
// own steps, wide for a loaded host; and a commit that hangs costs no more than that.
// Why kStartPolls (120 s): virsh starts the job in one call, which libvirt fails when it cannot
// have the domain's job within 30 s; a virsh still without a job after four times that is stuck.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "isp_vmmanager/host/host_tools.h"

namespace commit_watch {

// A command started in the background.
class Running {
  public:
    virtual ~Running() = default;
    // Waits at most within for the command's end and returns as soon as it has ended (within
    // zero or less: only looks); when it has, status is its exit status (as execute_command
    // gives it) and out gets everything it printed. The wait lets a pause or a shutdown take
    // effect at least every kv_interruption::kSlice.
    virtual bool ended(std::chrono::milliseconds within, int& status, std::string& out) = 0;
    // Ends the command with every process it started and collects it; out gets what it
    // printed.
    virtual void end(std::string& out) = 0;
};

// Starts cmd in the background; null when it cannot be started.
using Starter = std::function<std::unique_ptr<Running>(const std::string& cmd)>;
// A pause; the module's pauses let a shutdown signal end them.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// How the commit's tools reach the host.
struct Tools {
    host_tools::CommandRunner run;  // the queries and the pivot's checks
    Starter start;                  // the commit, the pivot and the abort
    Sleeper sleep;
};

// A look every kPoll; between two, the watch waits for the command's end.
constexpr std::chrono::milliseconds kPoll{1000};
constexpr int kActPolls = 30;
constexpr int kStartPolls = 120;
// The longest wait for a pivot or an abort of a job: libvirt waits for QEMU to end the job,
// which a ready job does within seconds.
constexpr int kJobCommandPolls = 300;

// The disk whose commit is watched.
struct Disk {
    std::string domain;
    std::string target;
    std::string own;      // its own file (a network disk's pool/image) that the commit goes back to
    std::string overlay;  // the overlay of the snapshot, the disk's source until the commit
};

// What one look at the domain's live XML showed of the disk.
enum class Seen {
    Unknown,    // the XML could not be read, or does not hold the disk
    Copying,    // a block job that is not ready (or is pivoting or aborting), or not a commit
    Ready,      // a commit job ready to pivot
    OnOwnFile,  // no job, the active source is the disk's own file
    OnOverlay,  // no job, the active source is the disk's overlay
    OffOwnFile  // no job, the active source is another file
};

// One look.
Seen look(const Disk& disk, const host_tools::CommandRunner& run);

// What to do after a look while virsh still runs.
enum class Step { Wait, Pivot, Finished, Vanished, Elsewhere, NeverStarted };

// The memory of the looks so far.
struct Watch {
    bool job_seen = false;
    Seen last = Seen::Unknown;
    int same = 0;  // looks in a row that showed last
};

Step next(Watch& watch, Seen seen);

// Runs the commit command cmd of the disk in the background and watches it (see above). The
// result is an exit status: 0 when the disk is on its own file, as after a commit that
// succeeded (with a Warning when virsh had to be ended); out gets what the commands printed.
// Between two looks the watch waits for virsh's end (Running::ended), so it goes on as soon as
// virsh has ended.
int run(const Disk& disk, const std::string& cmd, std::string& out, const Tools& tools);

// Runs cmd in the background and ends it after limit_polls polls: its exit status, or 1 (and a
// line in out) when it was ended.
int run_bounded(const std::string& cmd, int limit_polls, std::string& out, const Tools& tools);

// Before a commit of a disk seen on its overlay, in a release that follows one cut short: true
// when the disk is on its own file, because a commit that was cut short has ended meanwhile, or
// because its job was ready to pivot and is now pivoted (each with a Warning). False, with
// nothing done, for any other state.
bool finish_leftover(const Disk& disk, const Tools& tools);

}  // namespace commit_watch
