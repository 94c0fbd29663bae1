#include "isp_vmmanager/disk_snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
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

// virsh as the commit sees it: a block list, and commits that fail a number of times.
struct FakeVirsh {
    std::map<std::string, std::string> sources;
    std::map<std::string, int> commit_failures;
    std::map<std::string, bool> leftover_job;
    std::vector<std::string> commands;

    disk_discovery::CommandRunner runner() {
        return [this](const std::string& cmd, std::string& out) {
            commands.push_back(cmd);
            if (cmd.find(" domblklist ") != std::string::npos) {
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
                if (cmd.find(" blockjob ") != std::string::npos) {
                    leftover_job[s.first] = false;
                    return 0;
                }
                if (cmd.find(" blockcommit ") != std::string::npos &&
                    cmd.find(target + " ") != std::string::npos) {
                    if (commit_failures[s.first]-- > 0) {
                        out += "error: commit failed\n";
                        return 1;
                    }
                    return 0;
                }
            }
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
    void TearDown() override { KvLogStream::reset_routing(); }

    bool commit(disk_snapshots::SnapshotOutcome outcome) {
        return disk_snapshots::commit(
            set_, outcome, virsh_.runner(),
            [this](std::chrono::milliseconds d) { pauses_.push_back(d); });
    }
    std::vector<std::string> commits() const {
        std::vector<std::string> found;
        for (const auto& c : virsh_.commands) {
            if (c.find(" blockcommit ") != std::string::npos) found.push_back(c);
        }
        return found;
    }

    std::vector<disk_info> disks_;
    disk_snapshots::SnapshotSet set_;
    FakeVirsh virsh_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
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
    virsh_.sources = {{"vda", "/w/vda.a1.qcow2"}};
    virsh_.commit_failures = {{"vda", 1}};
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created));
    EXPECT_EQ(commits().size(), 2u);
}

TEST_F(DiskSnapshots, ALeftoverBlockJobIsAbortedBeforeTheCommit) {
    virsh_.sources = {{"vda", "/w/vda.a1.qcow2"}};
    virsh_.leftover_job = {{"vda", true}};
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created));
    const auto& c = virsh_.commands;
    const auto abort = std::find_if(c.begin(), c.end(), [](const std::string& s) {
        return s.find("--abort") != std::string::npos;
    });
    ASSERT_NE(abort, c.end());
    EXPECT_LT(abort - c.begin(), std::find(c.begin(), c.end(), commits()[0]) - c.begin());
}

}  // namespace
