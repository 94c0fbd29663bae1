/*
 * Tests the watch over a block commit against a simulated libvirt. Bed answers each dumpxml look
 * with domain XML built from a timeline of disk states. It hands out fake virsh commands that end
 * only at a chosen look, and it keeps a clock moved only by the watch's waits and sleeps. Each
 * look advances the bed by one, so timeline positions count looks, not seconds. A started pivot
 * takes effect only if the disk is Ready at that moment. The tests check the watch's result, the
 * commands it started, what it logged and how long it waited.
 */
#include "isp_vmmanager/backup/commit_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_recorder.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// How the disk stands in libvirt at one look.
enum class State {
    // An active-commit mirror with no ready attribute: the job is still copying.
    Copying,
    // The commit's mirror carries ready='yes'; only this state lets a started pivot take.
    Ready,
    // ready='pivot': the pivot is under way, and a pivot started now does not take.
    Pivoting,
    // A ready job of type copy, which is no commit.
    CopyJobReady,
    // The disk's source is kDisk.own and there is no mirror.
    OwnFile,
    // Still on the overlay with no mirror, as before a job begins or after one vanished.
    Overlay,
    OtherFile,
    // dumpxml fails with error text and status 1; domain_xml is never called for it.
    Unreadable
};

constexpr const char* kOverlay = "/w/vda.a1.qcow2";
// The watched disk: domain dom1, target vda, its own file and its overlay, in that order.
const commit_watch::Disk kDisk{"dom1", "vda", "/v/21_sys.qcow2", kOverlay};

std::string domain_xml(State state) {
    std::string disk = "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>";
    // Every state but OwnFile and OtherFile, a mirror included, keeps the source on the overlay.
    const std::string source = state == State::OwnFile     ? kDisk.own
                               : state == State::OtherFile ? "/w/vda.other.qcow2"
                                                           : kOverlay;
    disk += "<source file='" + source + "'/>";
    switch (state) {
        case State::Copying:
            disk +=
                "<mirror type='file' job='active-commit'><source file='/v/21_sys.qcow2'/>"
                "</mirror>";
            break;
        case State::Ready:
            disk +=
                "<mirror type='file' job='active-commit' ready='yes'>"
                "<source file='/v/21_sys.qcow2'/></mirror>";
            break;
        case State::Pivoting:
            disk += "<mirror type='file' job='active-commit' ready='pivot'/>";
            break;
        case State::CopyJobReady:
            disk += "<mirror type='file' file='/x' job='copy' ready='yes'/>";
            break;
        default:
            break;
    }
    disk += "<target dev='vda' bus='virtio'/></disk>";
    // A disk vdb with a ready commit job stands first, so a watch that took the first mirror it
    // found instead of matching the target would fail these rows.
    return "<domain type='qemu'><name>dom1</name><devices>"
           "<disk type='file' device='disk'><source file='/v/other.qcow2'/>"
           "<mirror type='file' job='active-commit' ready='yes'/><target dev='vdb'/></disk>" +
           disk + "</devices></domain>";
}

// libvirt and the commit's virsh over the looks of one watch: the state at each look is the
// last entry of the timeline whose look has come; virsh ends at look ends_at (never when < 0).
// Its clock moves only by the waits of the watch.
struct Bed {
    // Pairs of (look index, state) in rising order; an entry applies from its look on.
    std::vector<std::pair<int, State>> timeline;
    int ends_at = -1;
    int status = 0;
    bool pivot_works = true;

    // The number of dumpxml calls so far, Unreadable ones included.
    int looks = 0;
    bool pivoted = false;
    bool ended_by_watch = false;
    std::vector<std::string> started;
    std::vector<std::chrono::milliseconds> waits;  // each wait for virsh's end
    // The sum of every wait on virsh and every sleep of the watch.
    std::chrono::milliseconds waited{0};           // the clock

    State now() const {
        // After a pivot the timeline no longer counts; a pivot that does not work leaves the job
        // Ready.
        if (pivoted) return pivot_works ? State::OwnFile : State::Ready;
        State state = State::Overlay;
        // Example: with {{0, Copying}, {3, Ready}} the first three looks see Copying and the
        // fourth, at looks == 3, sees Ready.
        for (const auto& entry : timeline) {
            if (entry.first <= looks) state = entry.second;
        }
        return state;
    }

    struct Command : commit_watch::Running {
        Bed* bed;
        bool commit;
        explicit Command(Bed* b, bool c) : bed(b), commit(c) {}
        bool ended(std::chrono::milliseconds within, int& s, std::string& out) override {
            // A pivot or any other command that is no commit ends at once with status 0.
            if (!commit) return s = 0, true;
            // Until look ends_at has come, each wait records its bound and moves the clock by it.
            // With ends_at 0 the commit ends at the first wait, before any look.
            if (bed->ends_at < 0 || bed->looks < bed->ends_at) {
                bed->waits.push_back(within);
                bed->waited += within;
                return false;
            }
            out += "Successfully pivoted\n";
            s = bed->status;
            return true;
        }
        // Only marks that the watch ended virsh; the disk's state is not changed.
        void end(std::string&) override { bed->ended_by_watch = true; }
    };

    commit_watch::Tools tools() {
        commit_watch::Tools t;
        t.run = [this](const std::string& cmd, std::string& out) {
            // Any other command fails with status 1 and no output.
            if (cmd != "LANG=C /usr/bin/virsh dumpxml dom1") return 1;
            const State state = now();
            // The state is read before the count moves on, so look n sees the entries whose index
            // is at most n.
            ++looks;
            if (state == State::Unreadable) return out += "error: lost\n", 1;
            out += domain_xml(state);
            return 0;
        };
        t.start = [this](const std::string& cmd) {
            started.push_back(cmd);
            const bool commit = cmd.find(" blockcommit ") != std::string::npos;
            // Compared as a whole string, and only when the disk is Ready as the command starts.
            if (cmd == "LANG=C /usr/bin/virsh blockjob dom1 vda --pivot" && now() == State::Ready)
                pivoted = true;
            // Each command holds this bed, so the bed must outlive the tools and every command
            // they start.
            return std::unique_ptr<commit_watch::Running>(new Command(this, commit));
        };
        t.sleep = [this](std::chrono::milliseconds d) { waited += d; };
        return t;
    }
};

class CommitWatch : public LogRecordingTest {};

// The exact commit command that must be started first.
const char* const kCommit =
    "LANG=C /usr/bin/virsh blockcommit dom1 vda --base /v/21_sys.qcow2 --active --verbose --pivot";
// The exact pivot command that the watch must start as its second command.
const char* const kPivot = "LANG=C /usr/bin/virsh blockjob dom1 vda --pivot";

// Each row: how the job goes over the looks, when virsh returns, and what the watch must do;
// waited: the seconds it waits before it ends virsh (-1: not checked).
TEST_F(CommitWatch, DecidesFromTheJobOverTime) {
    // The rows place their looks by these bounds, so they stay right if a bound changes.
    const int act = commit_watch::kActPolls;
    const int start = commit_watch::kStartPolls;
    struct Row {
        const char* name;
        std::vector<std::pair<int, State>> timeline;
        int ends_at;
        int status;
        bool pivot_works;
        // What run must return.
        int result;
        // Whether the watch must call end on virsh.
        bool ends_virsh;
        // Whether the second started command must be the pivot.
        bool pivots;
        // A substring that some logged line must contain; nullptr means nothing may be logged.
        const char* log;
        int waited;
    } rows[] = {
        {"virsh returns before the first look",
         {{0, State::Ready}},
         0,
         0,
         true,
         0,
         false,
         false,
         nullptr,
         -1},
        {"virsh fails on its own", {{0, State::Overlay}}, 2, 1, true, 1, false, false, nullptr, -1},
        {"a job that copies for long is waited for",
         {{0, State::Copying}, {5000, State::Ready}, {5002, State::OwnFile}},
         5003,
         0,
         true,
         0,
         false,
         false,
         nullptr,
         -1},
        {"virsh pivots a ready job before the bound",
         {{0, State::Copying},
          {3, State::Ready},
          {3 + act - 2, State::Pivoting},
          {3 + act, State::OwnFile}},
         3 + act + 1,
         0,
         true,
         0,
         false,
         false,
         nullptr,
         -1},
        {"a job ready for the bound is pivoted",
         {{0, State::Copying}, {3, State::Ready}},
         -1,
         0,
         true,
         0,
         true,
         true,
         "had been ready for 30 seconds: the job was pivoted without it",
         3 + act},
        {"an unreadable look starts the count again",
         {{0, State::Ready}, {act - 1, State::Unreadable}, {act, State::Ready}},
         2 * act - 1,
         0,
         true,
         0,
         false,
         false,
         nullptr,
         -1},
        {"a pivot that does not take fails the commit",
         {{0, State::Ready}},
         -1,
         0,
         false,
         1,
         true,
         true,
         "the pivot did not put the disk back on its own file /v/21_sys.qcow2",
         -1},
        {"a ready job that is no commit is not pivoted",
         {{0, State::CopyJobReady}},
         3 * act,
         0,
         true,
         0,
         false,
         false,
         nullptr,
         -1},
        {"a commit that ended while virsh stays",
         {{0, State::Copying}, {2, State::OwnFile}},
         -1,
         0,
         true,
         0,
         true,
         false,
         "had ended 30 seconds before: the disk is on its own file",
         -1},
        {"a job that vanished with the disk on its overlay",
         {{0, State::Copying}, {4, State::Overlay}},
         -1,
         0,
         true,
         1,
         true,
         false,
         "ended with the disk off its own file /v/21_sys.qcow2",
         4 + act},
        {"a job seen only while ready counts as seen",
         {{0, State::Ready}, {2, State::Overlay}},
         -1,
         0,
         true,
         1,
         true,
         false,
         "ended with the disk off its own file /v/21_sys.qcow2",
         2 + act},
        {"a disk off its own file and its overlay with no job",
         {{0, State::OtherFile}},
         -1,
         0,
         true,
         1,
         true,
         false,
         "is off its own file /v/21_sys.qcow2 and off its overlay /w/vda.a1.qcow2 with no block "
         "job",
         act},
        {"a job that left the disk on another file",
         {{0, State::Copying}, {3, State::OtherFile}},
         -1,
         0,
         true,
         1,
         true,
         false,
         "is off its own file /v/21_sys.qcow2 and off its overlay",
         3 + act},
        {"a job that never began",
         {{0, State::Overlay}},
         start + 5,
         0,
         true,
         1,
         true,
         false,
         "had no block job after 120 seconds, the disk still on its overlay /w/vda.a1.qcow2",
         start},
        {"a job that begins late is waited for",
         {{0, State::Overlay}, {start - 1, State::Copying}, {start + 40, State::OwnFile}},
         start + 41,
         0,
         true,
         0,
         false,
         false,
         nullptr,
         -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        // A fresh bed for each row, since looks, the clock and the pivot state carry over
        // otherwise.
        Bed bed;
        bed.timeline = row.timeline;
        bed.ends_at = row.ends_at;
        bed.status = row.status;
        bed.pivot_works = row.pivot_works;
        std::string out;
        // The tools capture &bed, which lives until the end of the iteration.
        EXPECT_EQ(commit_watch::run(kDisk, kCommit, out, bed.tools()), row.result);
        EXPECT_EQ(bed.ended_by_watch, row.ends_virsh);
        ASSERT_FALSE(bed.started.empty());
        EXPECT_EQ(bed.started[0], kCommit);
        EXPECT_EQ(bed.started.size() > 1 && bed.started[1] == kPivot, row.pivots);
        if (row.log != nullptr) {
            EXPECT_THAT(log_, Contains(HasSubstr(row.log)));
        } else {
            EXPECT_TRUE(log_.empty()) << ::testing::PrintToString(log_);
        }
        // the looks stay once a second, each after one wait for virsh's end
        for (const auto& wait : bed.waits) EXPECT_EQ(wait, commit_watch::kPoll);
        if (row.waited >= 0) {
            // Checked in kPoll units. Example: ready at look 3 and pivoted at the bound gives 3 +
            // act.
            EXPECT_EQ(bed.waited.count(), row.waited * commit_watch::kPoll.count());
        }
    }
}

// A run cut short leaves its commit job, or its ended commit: a disk on its own file counts as
// committed, a ready job is pivoted, any other state is left to the abort and a new commit.
TEST_F(CommitWatch, ALeftoverIsFinishedOnlyWhenTheDiskIsOnItsOwnFileOrItsCommitIsReady) {
    struct Row {
        State state;
        bool pivot_works;
        // What finish_leftover must return for a disk left in this state.
        bool result;
    } rows[] = {{State::Ready, true, true},         {State::Ready, false, false},
                {State::OwnFile, true, true},       {State::Copying, true, false},
                {State::CopyJobReady, true, false}, {State::Overlay, true, false},
                {State::Unreadable, true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.state));
        Bed bed;
        // A single entry at look 0 holds the state for every look.
        bed.timeline = {{0, row.state}};
        bed.pivot_works = row.pivot_works;
        EXPECT_EQ(commit_watch::finish_leftover(kDisk, bed.tools()), row.result);
        // Only a Ready leftover may start a command, and only the pivot; every other state,
        // OwnFile included, starts nothing.
        const bool asked = row.state == State::Ready;
        EXPECT_EQ(bed.started,
                  asked ? std::vector<std::string>{kPivot} : std::vector<std::string>{});
    }
}

// A network disk's own source is its pool/image, as the XML names it.
TEST_F(CommitWatch, ANetworkDiskIsOnItsOwnSourceByName) {
    // The network disk's source carries the pool/image as its name attribute, not as a file
    // attribute.
    const std::string xml =
        "<domain><devices><disk type='network' device='disk'>"
        "<source protocol='rbd' name='vmpool/31_ceph'><host name='127.0.0.1'/></source>"
        "<target dev='vdc'/></disk></devices></domain>";
    const auto run = [&xml](const std::string&, std::string& out) { return out += xml, 0; };
    // The own source equals the XML's name, so the disk counts as on its own file.
    EXPECT_EQ(commit_watch::look({"dom1", "vdc", "vmpool/31_ceph", ""}, run),
              commit_watch::Seen::OnOwnFile);
    // The same target with a different pool/image counts as off its own file.
    EXPECT_EQ(commit_watch::look({"dom1", "vdc", "vmpool/other", ""}, run),
              commit_watch::Seen::OffOwnFile);
    // No disk has target vdd, so the look cannot tell.
    EXPECT_EQ(commit_watch::look({"dom1", "vdd", "vmpool/31_ceph", ""}, run),
              commit_watch::Seen::Unknown);
}

}  // namespace
