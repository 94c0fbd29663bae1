#include "isp_vmmanager/disk_snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

disk_info disk(const std::string& target, std::vector<std::string> chain) {
    disk_info d;
    d.device.target_dev = target;
    d.device.backing_chain = std::move(chain);
    if (d.device.backing_chain.empty()) d.device.source_type = disk_codes::Network;
    return d;
}

using Clock = std::chrono::steady_clock;

// virsh as the commit sees it: a block list, a domain job, the domain's state, and commits
// that fail a number of times. An interrupted snapshot that libvirt finishes late is a job
// that ends at job_end, when the disks move onto late_sources.
struct FakeVirsh {
    std::map<std::string, std::string> sources;
    std::map<std::string, int> commit_failures;
    std::map<std::string, bool> leftover_job;
    std::vector<std::string> commands;
    bool block_list_fails = false;
    Clock::time_point job_end{};
    std::map<std::string, std::string> late_sources;
    std::string state = "running";
    std::string commit_error = "error: commit failed\n";

    bool job_running() const { return Clock::now() < job_end; }
    void settle_late_snapshot() {
        if (!job_running() && !late_sources.empty()) {
            sources = late_sources;
            late_sources.clear();
        }
    }

    disk_discovery::CommandRunner runner() {
        return [this](const std::string& cmd, std::string& out) {
            commands.push_back(cmd);
            settle_late_snapshot();
            if (cmd.find(" domjobinfo ") != std::string::npos) {
                out += job_running()
                           ? "Job type:         Unbounded   \nOperation:        Snapshot\n"
                           : "Job type:         None        \n\n";
                return 0;
            }
            if (cmd.find(" domstate ") != std::string::npos) {
                out += state + "\n\n";
                return 0;
            }
            if (cmd.find(" domblklist ") != std::string::npos) {
                if (block_list_fails) {
                    out += "error: failed to get domain 'dom1'\n";
                    return 1;
                }
                out += " Type   Device   Target   Source\n------\n";
                for (const auto& s : sources)
                    out += " file   disk     " + s.first + "  " + s.second + "\n";
                return 0;
            }
            for (const auto& s : sources) {
                const std::string target = " " + s.first;
                if (cmd.find(" blockjob ") != std::string::npos &&
                    cmd.find(target + " --info") != std::string::npos) {
                    out += leftover_job[s.first] ? "Active Block Commit: [100 %]\n"
                                                 : "No current block job for " + s.first + "\n";
                    return 0;
                }
                if (cmd.find(" blockjob ") != std::string::npos &&
                    cmd.find(target + " --abort") != std::string::npos) {
                    leftover_job[s.first] = false;
                    return 0;
                }
                if (cmd.find(" blockcommit ") != std::string::npos &&
                    cmd.find(target + " ") != std::string::npos) {
                    if (commit_failures[s.first]-- > 0) {
                        out += commit_error;
                        return 1;
                    }
                    return 0;
                }
            }
            // the block list may be unreadable while the disks are known to the commit
            if (cmd.find(" blockcommit ") != std::string::npos) return 0;
            return cmd.rfind("rm ", 0) == 0 ? 0 : 1;
        };
    }
};

class DiskSnapshots : public ::testing::Test {
  protected:
    void SetUp() override {
        KvLogStream::read_config_ = false;
        KvLogStream::reset_routing();
        KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(&log_));
        disks_ = {disk("vda", {"/v/21_sys.qcow2", "/v/21_sys.base.raw"}),
                  disk("vdb", {"/v/22.qcow2"}), disk("vdc", {})};
        set_ = {"dom1", "/w", "a1", &disks_};
    }
    void TearDown() override {
        KvLogStream::reset_routing();
        if (!work_.empty()) boost::filesystem::remove_all(work_);
    }

    bool commit(disk_snapshots::SnapshotOutcome outcome, bool repeated = false) {
        disk_snapshots::Release release;
        release.outcome = outcome;
        release.repeated = repeated;
        return commit(release);
    }
    bool commit(const disk_snapshots::Release& release) {
        return disk_snapshots::commit(
            set_, release, virsh_.runner(),
            [this](std::chrono::milliseconds d) { pauses_.push_back(d); });
    }
    // A release after an interrupted snapshot, whose pauses take their time.
    bool commit_interrupted(std::chrono::milliseconds limit) {
        disk_snapshots::Release release;
        release.outcome = disk_snapshots::SnapshotOutcome::Interrupted;
        release.settle_limit = limit;
        return disk_snapshots::commit(
            set_, release, virsh_.runner(),
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }
    // The commands that hold text.
    std::vector<std::string> issued(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& c : virsh_.commands) {
            if (c.find(text) != std::string::npos) found.push_back(c);
        }
        return found;
    }
    std::vector<std::string> commits() const { return issued(" blockcommit "); }
    // The targets committed, in order.
    std::vector<std::string> committed_targets() const {
        std::vector<std::string> targets;
        for (const auto& c : commits()) {
            for (const auto& d : disks_) {
                if (c.find(" " + d.device.target_dev + " ") != std::string::npos)
                    targets.push_back(d.device.target_dev);
            }
        }
        return targets;
    }
    // Points the set at a real work directory holding overlay files for targets.
    void overlay_files(const std::vector<std::string>& targets) {
        work_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("disk-snapshots-%%%%-%%%%");
        boost::filesystem::create_directories(work_);
        set_.directory = work_.string();
        for (const auto& t : targets) std::ofstream(disk_snapshots::overlay_path(set_, t)) << "x";
    }
    std::map<std::string, std::string> all_on_overlays() const {
        std::map<std::string, std::string> on;
        for (const auto& d : disks_) {
            on[d.device.target_dev] = disk_snapshots::overlay_path(set_, d.device.target_dev);
        }
        return on;
    }

    std::vector<disk_info> disks_;
    disk_snapshots::SnapshotSet set_;
    FakeVirsh virsh_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
    boost::filesystem::path work_;
};

TEST_F(DiskSnapshots, CommandTexts) {
    EXPECT_EQ(disk_snapshots::overlay_path(set_, "vda"), "/w/vda.a1.qcow2");
    EXPECT_EQ(disk_snapshots::snapshot_command(set_),
              "LANG=C /usr/bin/virsh snapshot-create-as --domain dom1 a1"
              " --diskspec vda,file=/w/vda.a1.qcow2,snapshot=external "
              " --diskspec vdb,file=/w/vdb.a1.qcow2,snapshot=external "
              " --diskspec vdc,file=/w/vdc.a1.qcow2,snapshot=external "
              " --disk-only --quiesce --atomic --no-metadata");
    EXPECT_EQ(disk_snapshots::commit_command("dom1", disks_[0]),
              "LANG=C /usr/bin/virsh blockcommit dom1 vda --base /v/21_sys.qcow2 --active "
              "--verbose --pivot");
    // a network disk has no chain and so no --base
    EXPECT_EQ(disk_snapshots::commit_command("dom1", disks_[2]),
              "LANG=C /usr/bin/virsh blockcommit dom1 vdc --active --verbose --pivot");
}

// virsh splits a diskspec at every single comma: a comma of the overlay's path (work directory
// or archive name) must reach it doubled, or the path is cut there.
TEST_F(DiskSnapshots, CommasOfTheOverlayPathAreDoubledInTheDiskspec) {
    struct Row {
        std::string directory, archive, diskspec;
    } rows[] = {
        {"/w,x", "a1", "vda,file=/w,,x/vda.a1.qcow2,snapshot=external"},
        {"/w", "a,,1", "vda,file=/w/vda.a,,,,1.qcow2,snapshot=external"},
        {"/w x,y", "a1", "'vda,file=/w x,,y/vda.a1.qcow2,snapshot=external'"},
    };
    const std::vector<disk_info> one = {disk("vda", {"/v/21_sys.qcow2"})};
    for (const auto& row : rows) {
        const disk_snapshots::SnapshotSet set{"dom1", row.directory, row.archive, &one};
        EXPECT_THAT(disk_snapshots::snapshot_command(set),
                    HasSubstr(" --diskspec " + row.diskspec + "  --disk-only"))
            << row.directory;
        // the overlay itself keeps its single commas
        EXPECT_EQ(disk_snapshots::overlay_path(set, "vda"),
                  row.directory + "/vda." + row.archive + ".qcow2");
    }
}

TEST_F(DiskSnapshots, OnlyDisksOnTheirOverlaysAreCommitted) {
    virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/w/vdb.a1.qcow2"}, {"vdc", "p/i"}};
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Failed));
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_THAT(commits()[0], HasSubstr(" vdb --base /v/22.qcow2 "));
}

TEST_F(DiskSnapshots, AFailingCommitIsTriedThreeTimesAndTheOthersGoOn) {
    virsh_.sources = {
        {"vda", "/w/vda.a1.qcow2"}, {"vdb", "/w/vdb.a1.qcow2"}, {"vdc", "/w/vdc.a1.qcow2"}};
    virsh_.commit_failures = {{"vdb", 5}};
    EXPECT_FALSE(commit(disk_snapshots::SnapshotOutcome::Created));
    EXPECT_EQ(commits().size(), 5u);  // vda, vdb three times, vdc
    EXPECT_EQ(pauses_.size(), 2u);
    EXPECT_THAT(log_, Contains(HasSubstr("The disk vdb of dom1 stays on its overlay "
                                         "/w/vdb.a1.qcow2 after 3 failed commits")));
}

TEST_F(DiskSnapshots, ACommitThatFailsOnceSucceedsOnItsSecondTry) {
    virsh_.sources = all_on_overlays();
    virsh_.commit_failures = {{"vda", 1}};
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created));
    EXPECT_THAT(committed_targets(), ElementsAre("vda", "vda", "vdb", "vdc"));
    // the second try first looks for a block job the failed one may have left
    EXPECT_THAT(issued(" blockjob "), ElementsAre(HasSubstr(" vda --info")));
}

// A release that follows one cut short (a shutdown during the commits) finds the block job of
// the commit whose virsh was ended.
TEST_F(DiskSnapshots, ALeftoverBlockJobIsAbortedBeforeTheCommitOfARepeatedRelease) {
    virsh_.sources = {{"vda", "/w/vda.a1.qcow2"}};
    virsh_.leftover_job = {{"vda", true}};
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created, true));
    EXPECT_THAT(committed_targets(), ElementsAre("vda"));
    const auto& c = virsh_.commands;
    const auto abort = std::find_if(c.begin(), c.end(), [](const std::string& s) {
        return s.find("--abort") != std::string::npos;
    });
    ASSERT_NE(abort, c.end());
    EXPECT_LT(abort - c.begin(), std::find(c.begin(), c.end(), commits()[0]) - c.begin());
}

// When the block list cannot be read, the release still commits every disk that may be on
// its overlay: all of them after a created snapshot, else those whose overlay file is there.
TEST_F(DiskSnapshots, AnUnreadableBlockListCommitsEveryDiskThatMayBeOnItsOverlay) {
    struct Row {
        disk_snapshots::SnapshotOutcome outcome;
        std::vector<std::string> overlays_on_disk;
        std::vector<std::string> committed;
    };
    const Row rows[] = {
        {disk_snapshots::SnapshotOutcome::Created, {}, {"vda", "vdb", "vdc"}},
        {disk_snapshots::SnapshotOutcome::Failed, {"vdb"}, {"vdb"}},
        {disk_snapshots::SnapshotOutcome::Failed, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.overlays_on_disk));
        virsh_ = FakeVirsh{};
        virsh_.block_list_fails = true;
        overlay_files(row.overlays_on_disk);
        commit(row.outcome);
        EXPECT_EQ(committed_targets(), row.committed);
        boost::filesystem::remove_all(work_);
    }
}

// The normal release after a snapshot made in this run needs no block list and no block-job
// query: libvirt refuses a snapshot while a block job is active.
TEST_F(DiskSnapshots, TheNormalReleaseCommitsWithoutQueries) {
    virsh_.sources = all_on_overlays();
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created));
    EXPECT_THAT(committed_targets(), ElementsAre("vda", "vdb", "vdc"));
    EXPECT_THAT(issued(" domblklist "), ElementsAre());
    EXPECT_THAT(issued(" blockjob "), ElementsAre());
}

// A snapshot whose virsh was ended while the guest took its time to freeze: libvirt puts the
// disks onto their overlays seconds later, and the release commits them.
TEST_F(DiskSnapshots, AnInterruptedSnapshotThatLibvirtFinishesLateIsCommitted) {
    virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/v/22.qcow2"}, {"vdc", "p/i"}};
    virsh_.late_sources = all_on_overlays();
    virsh_.job_end = Clock::now() + std::chrono::seconds(3);
    EXPECT_TRUE(commit_interrupted(std::chrono::minutes(5)));
    EXPECT_THAT(committed_targets(), ElementsAre("vda", "vdb", "vdc"));
    // the release asks libvirt, and looks for leftover block jobs
    EXPECT_FALSE(issued(" domjobinfo ").empty());
    EXPECT_FALSE(issued(" domblklist ").empty());
    EXPECT_EQ(issued(" --info").size(), 3u);
    EXPECT_THAT(issued(" --abort"), ElementsAre());
}

// A snapshot job that does not end within the limit: nothing is committed or removed, since
// libvirt may still put the disks onto their overlays, and an Error names them.
TEST_F(DiskSnapshots, ASnapshotJobThatOutlastsTheLimitLeavesEverythingAndSaysSo) {
    virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/v/22.qcow2"}, {"vdc", "p/i"}};
    virsh_.job_end = Clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(commit_interrupted(std::chrono::seconds(1)));
    EXPECT_THAT(commits(), ElementsAre());
    EXPECT_THAT(issued("rm "), ElementsAre());
    EXPECT_THAT(log_, Contains(HasSubstr(
                          "The snapshot of dom1 did not come to an end within 1 seconds: libvirt "
                          "may still put its disks onto the overlays /w/vda.a1.qcow2, "
                          "/w/vdb.a1.qcow2, /w/vdc.a1.qcow2")));
}

// An interrupted snapshot that never reached libvirt: no job, the disks stay on their own
// files for the quiet while, and nothing is committed.
TEST_F(DiskSnapshots, AnInterruptedSnapshotThatNeverBeganCommitsNothing) {
    virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/v/22.qcow2"}, {"vdc", "p/i"}};
    EXPECT_TRUE(commit_interrupted(std::chrono::minutes(5)));
    EXPECT_THAT(commits(), ElementsAre());
    EXPECT_FALSE(issued(" domjobinfo ").empty());
    EXPECT_FALSE(issued(" domblklist ").empty());
}

// A guest that powered its machine off: nothing can be committed, and the release says which
// disk stays on which overlay.
TEST_F(DiskSnapshots, AMachineThatIsNotRunningKeepsItsOverlaysAndSaysSo) {
    virsh_.sources = all_on_overlays();
    virsh_.state = "shut off";
    virsh_.commit_error = "error: Requested operation is not valid: domain is not running\n";
    virsh_.commit_failures = {{"vda", 9}, {"vdb", 9}, {"vdc", 9}};
    EXPECT_FALSE(commit(disk_snapshots::SnapshotOutcome::Created));
    for (const std::string target : {"vda", "vdb", "vdc"}) {
        EXPECT_THAT(
            log_,
            Contains(HasSubstr("The machine dom1 is not running (shut off): its disk " + target +
                               " was not committed and stays on its "
                               "overlay /w/" +
                               target + ".a1.qcow2")));
    }
    // no retries of a commit that cannot succeed
    EXPECT_EQ(commits().size(), 1u);
}

}  // namespace
