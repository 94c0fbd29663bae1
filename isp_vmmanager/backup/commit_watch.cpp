/*
 * Runs and watches one disk's commit: run starts cmd through tools.start, then alternates between
 * a wait of up to kPoll for virsh's end and a look at the live XML. next turns each look into a
 * Step, using the counts kept in a Watch that lives for one run. Pivot goes to take_over and any
 * other non-Wait step to end_after, and both end virsh first. run_bounded gives each pivot a time
 * bound, and finish_leftover reuses look and the pivot for a commit that was cut short earlier.
 */
#include "isp_vmmanager/backup/commit_watch.h"

#include <boost/filesystem.hpp>
#include <vector>

#include "common/kv_logger.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/host/disk_discovery.h"
#include "isp_vmmanager/host/domain_disks.h"

namespace commit_watch {

namespace {

// Integer seconds: with kPoll at 1000 ms, 30 polls give 30 * 1000 / 1000 = "30".
std::string seconds(int polls) {
    return std::to_string(polls * kPoll.count() / 1000);
}

// Plain string equality is tried first, so a network disk's pool/image name, which is no local
// file, can still match; a failed filesystem check counts as a different file.
bool same_file(const std::string& source, const std::string& own) {
    if (source == own) return true;
    boost::system::error_code ec;
    return boost::filesystem::equivalent(source, own, ec) && !ec;
}

std::string blockjob(const Disk& disk, const char* action) {
    return std::string(host_tools::kLangC) + host_tools::kVirsh + " blockjob " +
           kv_utils_common::shell_quote(disk.domain) + " " +
           kv_utils_common::shell_quote(disk.target) + " " + action;
}

void warn(const std::string& text) {
    KvLogStream(KvLogLvl::Warning) << text << std::endl;
}

void error(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << text << std::endl;
}

// The ready job is pivoted once its virsh is ended; the disk's source then tells.
int take_over(const Disk& disk, Running& command, std::string& out, const Tools& tools) {
    // virsh is ended before the pivot is sent; the outcome then rests on a fresh look, not on the
    // pivot's exit status.
    command.end(out);
    std::string pivot_out;
    run_bounded(blockjob(disk, "--pivot"), kJobCommandPolls, pivot_out, tools);
    if (look(disk, tools.run) == Seen::OnOwnFile) {
        warn("virsh did not return although the commit of disk " + disk.target + " of " +
             disk.domain + " had been ready for " + seconds(kActPolls) +
             " seconds: the job was pivoted without it, the disk is on its own file " + disk.own +
             " again, and that virsh was ended");
        return 0;
    }
    error("virsh did not return although the commit of disk " + disk.target + " of " + disk.domain +
          " had been ready for " + seconds(kActPolls) +
          " seconds: that virsh was ended, and the pivot did not put the disk back on its own "
          "file " +
          disk.own);
    // The pivot's own output is added only when the disk did not get back onto its own file.
    out += pivot_out;
    return 1;
}

// virsh is ended in every case; only Finished returns 0, because only then is the disk on its own
// file. The default case is NeverStarted.
int end_after(const Disk& disk, Step step, Running& command, std::string& out) {
    command.end(out);
    switch (step) {
        case Step::Finished:
            warn("virsh did not return although the commit of disk " + disk.target + " of " +
                 disk.domain + " had ended " + seconds(kActPolls) +
                 " seconds before: the disk is on its own file " + disk.own +
                 ", and that virsh was ended");
            return 0;
        case Step::Vanished:
            error("The commit job of disk " + disk.target + " of " + disk.domain +
                  " ended with the disk off its own file " + disk.own +
                  ", and its virsh did not return within " + seconds(kActPolls) +
                  " seconds: that virsh was ended");
            return 1;
        case Step::Elsewhere:
            error("The disk " + disk.target + " of " + disk.domain + " is off its own file " +
                  disk.own + " and off its overlay " + disk.overlay +
                  " with no block job, and the commit's virsh did not return within " +
                  seconds(kActPolls) + " seconds: that virsh was ended");
            return 1;
        default:
            error("The commit of disk " + disk.target + " of " + disk.domain +
                  " had no block job after " + seconds(kStartPolls) +
                  " seconds, the disk still on its overlay " + disk.overlay +
                  ": its virsh was ended");
            return 1;
    }
}

}  // namespace

Seen look(const Disk& disk, const host_tools::CommandRunner& run) {
    std::string xml;
    std::vector<domain_disks::Disk> disks;
    if (run(disk_discovery::domain_xml_command(disk.domain), xml) != 0 ||
        !domain_disks::read(xml, disks)) {
        return Seen::Unknown;
    }
    for (const auto& found : disks) {
        if (found.target != disk.target) continue;
        // A job counts as Ready only when it is an active commit with ready='yes'; a pivoting job
        // (ready='pivot') or any other job is Copying, so a pivot already under way never counts
        // towards Pivot.
        if (found.mirror) {
            return found.mirror_job == "active-commit" && found.mirror_ready == "yes"
                       ? Seen::Ready
                       : Seen::Copying;
        }
        // A disk entry with no source gives Unknown, like an unreadable XML.
        if (found.source.empty()) return Seen::Unknown;
        if (same_file(found.source, disk.own)) return Seen::OnOwnFile;
        return same_file(found.source, disk.overlay) ? Seen::OnOverlay : Seen::OffOwnFile;
    }
    return Seen::Unknown;
}

Step next(Watch& watch, Seen seen) {
    // job_seen stays true for the rest of the watch, even after the job has gone.
    if (seen == Seen::Copying || seen == Seen::Ready) watch.job_seen = true;
    // The count restarts whenever the kind of look changes. Ready seen 30 times in a row gives
    // same = 30 and so Pivot; one Unknown in between sets last to Unknown, so the next Ready
    // starts again at 1.
    watch.same = seen == watch.last ? watch.same + 1 : 1;
    watch.last = seen;
    switch (seen) {
        case Seen::Ready:
            return watch.same >= kActPolls ? Step::Pivot : Step::Wait;
        case Seen::OnOwnFile:
            return watch.same >= kActPolls ? Step::Finished : Step::Wait;
        case Seen::OnOverlay:
            if (watch.job_seen) return watch.same >= kActPolls ? Step::Vanished : Step::Wait;
            // Before any job was seen, the overlay is tolerated for kStartPolls looks, since virsh
            // may not have created the job yet.
            return watch.same >= kStartPolls ? Step::NeverStarted : Step::Wait;
        case Seen::OffOwnFile:
            return watch.same >= kActPolls ? Step::Elsewhere : Step::Wait;
        default:
            return Step::Wait;
    }
}

int run(const Disk& disk, const std::string& cmd, std::string& out, const Tools& tools) {
    const std::unique_ptr<Running> command = tools.start(cmd);
    if (!command) {
        out += "the command could not be started\n";
        return 1;
    }
    Watch watch;
    for (;;) {
        int status = 0;
        // A virsh that ends by itself gives its own exit status, whatever the last look showed.
        if (command->ended(kPoll, status, out)) return status;
        const Step step = next(watch, look(disk, tools.run));
        if (step == Step::Pivot) return take_over(disk, *command, out, tools);
        if (step != Step::Wait) return end_after(disk, step, *command, out);
    }
}

int run_bounded(const std::string& cmd, int limit_polls, std::string& out, const Tools& tools) {
    const std::unique_ptr<Running> command = tools.start(cmd);
    if (!command) {
        out += "the command could not be started\n";
        return 1;
    }
    // The total wait is at most limit_polls * kPoll; kJobCommandPolls = 300 allows 300 seconds.
    for (int poll = 0; poll < limit_polls; ++poll) {
        int status = 0;
        if (command->ended(kPoll, status, out)) return status;
    }
    command->end(out);
    out += "the command did not end within " + seconds(limit_polls) + " seconds and was ended\n";
    return 1;
}

bool finish_leftover(const Disk& disk, const Tools& tools) {
    const Seen seen = look(disk, tools.run);
    if (seen == Seen::OnOwnFile) {
        warn("The disk " + disk.target + " of " + disk.domain + " is on its own file " + disk.own +
             " again: the commit that was cut short has ended");
        return true;
    }
    // Only a ready job is acted on; Copying, OnOverlay, OffOwnFile and Unknown return false with
    // nothing sent.
    if (seen != Seen::Ready) return false;
    std::string out;
    const int status = run_bounded(blockjob(disk, "--pivot"), kJobCommandPolls, out, tools);
    // Success is judged by a new look; a nonzero pivot status only adds its output to the Warning.
    if (look(disk, tools.run) != Seen::OnOwnFile) {
        error("The ready commit job of disk " + disk.target + " of " + disk.domain +
              " could not be pivoted. Command: " + blockjob(disk, "--pivot") + ": " + out);
        return false;
    }
    warn("The commit job of disk " + disk.target + " of " + disk.domain +
         " was ready when its virsh was ended: it was pivoted, the disk is on its own file " +
         disk.own + " again" + (status == 0 ? "" : " (" + out + ")"));
    return true;
}

}  // namespace commit_watch
