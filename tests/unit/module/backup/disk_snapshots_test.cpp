#include "isp_vmmanager/backup/disk_snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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

// virsh as the commit sees it: a block list, domain jobs, the domain's state, and commits that
// fail a number of times. An interrupted snapshot that libvirt finishes late is a job on the
// domain; a job may move the disks onto other sources when it ends.
struct FakeVirsh {
    struct Job {
        Clock::time_point begin, end;
        std::map<std::string, std::string> sources_after;  // empty: the job changes nothing
    };
    std::map<std::string, std::string> sources;
    std::map<std::string, int> commit_failures;
    std::map<std::string, bool> leftover_job;
    std::vector<std::string> commands;
    bool block_list_fails = false;
    Clock::time_point block_list_unreadable_until{};
    std::vector<Job> jobs;
    // what domjobinfo answers (exit status 1) while a job runs; empty: the job's type
    std::string job_query_error;
    // what every query of the domain answers (exit status 1) once it is gone; empty: it is there
    std::string gone_error;
    std::string state = "running";
    std::string commit_error = "error: commit failed\n";
    std::pair<int, std::string> domain_xml{1, "error: no XML\n"};
    // what libvirt does on the disk when the snapshot succeeds
    std::function<void()> on_snapshot = [] {};

    bool job_running() const {
        const auto now = Clock::now();
        for (const auto& job : jobs) {
            if (job.begin <= now && now < job.end) return true;
        }
        return false;
    }
    void end_jobs() {
        const auto now = Clock::now();
        for (auto& job : jobs) {
            if (job.end <= now && !job.sources_after.empty()) {
                sources = job.sources_after;
                job.sources_after.clear();
            }
        }
    }

    disk_discovery::CommandRunner runner() {
        return [this](const std::string& cmd, std::string& out) {
            commands.push_back(cmd);
            end_jobs();
            if (!gone_error.empty() && cmd.rfind("rm ", 0) != 0) {
                out += gone_error;
                return 1;
            }
            if (cmd.find(" domjobinfo ") != std::string::npos) {
                if (job_running() && !job_query_error.empty()) {
                    out += job_query_error;
                    return 1;
                }
                out += job_running()
                           ? "Job type:         Unbounded   \nOperation:        Snapshot\n"
                           : "Job type:         None        \n\n";
                return 0;
            }
            if (cmd.find(" dumpxml ") != std::string::npos) {
                out += domain_xml.second;
                return domain_xml.first;
            }
            if (cmd.find(" snapshot-create-as ") != std::string::npos) {
                on_snapshot();
                out += "Domain snapshot a1 created\n";
                return 0;
            }
            if (cmd.find(" domstate ") != std::string::npos) {
                out += state + "\n\n";
                return 0;
            }
            if (cmd.find(" domblklist ") != std::string::npos) {
                if (block_list_fails || Clock::now() < block_list_unreadable_until) {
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

// A command that the fake virsh has carried out by the time it is first looked at.
struct Done : commit_watch::Running {
    int status = 0;
    std::string out;
    bool ended(std::chrono::milliseconds, int& s, std::string& o) override {
        s = status;
        o += out;
        return true;
    }
    void end(std::string& o) override { o += out; }
};

class DiskSnapshots : public ::testing::Test {
  protected:
    // The fake virsh for queries and for the commands run in the background alike.
    commit_watch::Tools tools(commit_watch::Sleeper sleep) {
        const auto run = virsh_.runner();
        const commit_watch::Starter start = [run](const std::string& cmd) {
            auto done = std::make_unique<Done>();
            done->status = run(cmd, done->out);
            return std::unique_ptr<commit_watch::Running>(std::move(done));
        };
        return {run, start, std::move(sleep)};
    }
    void SetUp() override {
        KvLogStream::read_config_ = false;
        KvLogStream::reset_routing();
        KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(&log_));
        disks_ = {disk("vda", {"/v/21_sys.qcow2", "/v/21_sys.base.raw"}),
                  disk("vdb", {"/v/22.qcow2"}), disk("vdc", {})};
        set_.domain = "dom1";
        set_.directory = "/w";
        set_.archive = "a1";
        set_.disks = &disks_;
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
            set_, release, tools([this](std::chrono::milliseconds d) { pauses_.push_back(d); }));
    }
    // A release after an interrupted snapshot, whose pauses take their time.
    bool commit_interrupted(std::chrono::milliseconds limit) {
        disk_snapshots::Release release;
        release.outcome = disk_snapshots::SnapshotOutcome::Interrupted;
        release.settle_limit = limit;
        return disk_snapshots::commit(set_, release, tools([](std::chrono::milliseconds d) {
                                          std::this_thread::sleep_for(d);
                                      }));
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
    // Overlay files for targets in the work directory set up already.
    void overlay_files_here(const std::vector<std::string>& targets) {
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
        disk_snapshots::SnapshotSet set;
        set.domain = "dom1";
        set.directory = row.directory;
        set.archive = row.archive;
        set.disks = &one;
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

// A release that follows one cut short may find a disk on its overlay in the block list whose
// commit has ended since: it is not committed again (a commit would fail on a disk that has no
// overlay left, and the disk would be reported as left on it).
TEST_F(DiskSnapshots, ADiskWhoseCutShortCommitHasEndedIsNotCommittedAgain) {
    virsh_.sources = {{"vda", "/w/vda.a1.qcow2"}, {"vdb", "/w/vdb.a1.qcow2"}};
    virsh_.domain_xml = {0,
                         "<domain><devices><disk><source file='/v/21_sys.qcow2'/>"
                         "<target dev='vda'/></disk><disk><source file='/w/vdb.a1.qcow2'/>"
                         "<target dev='vdb'/></disk></devices></domain>"};
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created, true));
    EXPECT_THAT(committed_targets(), ElementsAre("vdb"));
    EXPECT_THAT(log_, Contains(HasSubstr("The disk vda of dom1 is on its own file "
                                         "/v/21_sys.qcow2 again")));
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

// The commits of one disk, each of whose virsh runs on through the looks of its watch. From
// the start of a commit, the domain's live XML shows the disk on its overlay with no block job
// until look job_at (virsh has not begun the job yet), the job copying until ready_at, ready
// until own_at, then the disk on its own file; virsh returns at the wait after that. The clock
// moves only by the watch's waits.
struct LateJob {
    std::string target;
    std::string own_disk;  // the disk's element on its own file, up to its <source>
    std::string overlay;
    int job_at = 0;
    int ready_at = 0;
    int own_at = 0;

    int looks = 0;
    int begun = 0;  // the look at which the last commit started
    bool ended_by_watch = false;
    std::chrono::milliseconds waited{0};

    std::string xml() {
        const int look = looks++ - begun;
        std::string element =
            look >= own_at ? own_disk
                           : "<disk type='file' device='disk'><source file='" + overlay + "'/>";
        if (look >= job_at && look < own_at) {
            element += std::string("<mirror type='file' job='active-commit'") +
                       (look >= ready_at ? " ready='yes'" : "") + "/>";
        }
        return "<domain type='qemu'><name>dom1</name><devices>" + element + "<target dev='" +
               target + "' bus='virtio'/></disk></devices></domain>";
    }

    struct Commit : commit_watch::Running {
        LateJob* job;
        explicit Commit(LateJob* j) : job(j) { job->begun = job->looks; }
        bool ended(std::chrono::milliseconds within, int& status, std::string& out) override {
            if (job->looks - job->begun <= job->own_at) {
                job->waited += within;
                return false;
            }
            out += "Successfully pivoted\n";
            status = 0;
            return true;
        }
        void end(std::string&) override { job->ended_by_watch = true; }
    };
};

// A commit whose job begins late, the disk on its overlay without a job for longer than a disk
// off its files is given (kActPolls) but within the wait for a job not yet begun (kStartPolls):
// the watch knows the disk on its overlay only by the overlay path the release hands it, and
// must wait for the job, not end virsh.
TEST_F(DiskSnapshots, ACommitWhoseJobBeginsLateIsWaitedFor) {
    const int late = 2 * commit_watch::kActPolls;
    static_assert(2 * commit_watch::kActPolls < commit_watch::kStartPolls,
                  "the job begins within the wait for a job not yet begun");
    disk_info network = disk("vdc", {});
    network.device.source = "p/i";
    struct Row {
        const char* name;
        disk_info disk;
        std::string own_disk;
    } rows[] = {
        {"a file disk", disk("vda", {"/v/21_sys.qcow2", "/v/21_sys.base.raw"}),
         "<disk type='file' device='disk'><source file='/v/21_sys.qcow2'/>"},
        {"a network disk", network,
         "<disk type='network' device='disk'><source protocol='rbd' name='p/i'>"
         "<host name='127.0.0.1'/></source>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        pauses_.clear();
        virsh_ = FakeVirsh{};
        disks_ = {row.disk};
        const std::string& target = row.disk.device.target_dev;
        LateJob job{target, row.own_disk, disk_snapshots::overlay_path(set_, target),
                    late,   late + 5,     late + 10};
        const auto fake = virsh_.runner();
        commit_watch::Tools tools;
        tools.run = [&](const std::string& cmd, std::string& out) {
            if (cmd == "LANG=C /usr/bin/virsh dumpxml dom1") return out += job.xml(), 0;
            return fake(cmd, out);
        };
        std::vector<std::string> started;
        tools.start = [&](const std::string& cmd) -> std::unique_ptr<commit_watch::Running> {
            started.push_back(cmd);
            if (cmd.find(" blockcommit ") != std::string::npos) {
                return std::make_unique<LateJob::Commit>(&job);
            }
            auto done = std::make_unique<Done>();
            done->status = fake(cmd, done->out);
            return done;
        };
        tools.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
        disk_snapshots::Release release;
        release.outcome = disk_snapshots::SnapshotOutcome::Created;

        EXPECT_TRUE(disk_snapshots::commit(set_, release, tools));
        EXPECT_FALSE(job.ended_by_watch);
        EXPECT_THAT(started, ElementsAre(disk_snapshots::commit_command("dom1", row.disk)));
        EXPECT_EQ(job.looks, job.own_at + 1);
        EXPECT_EQ(job.waited, (job.own_at + 1) * commit_watch::kPoll);
        EXPECT_THAT(pauses_, ElementsAre());
        EXPECT_THAT(log_, ElementsAre());
    }
}

// A snapshot whose virsh was ended while the guest took its time to freeze: libvirt puts the
// disks onto their overlays seconds later, and the release commits every one of them. Each row
// is a way libvirt may show that on its way there (times from the start of the release).
TEST_F(DiskSnapshots, AnInterruptedSnapshotThatLibvirtFinishesLateIsCommitted) {
    using std::chrono::milliseconds;
    struct Job {
        milliseconds begin, end;
        bool moves_disks;
    };
    struct Row {
        const char* name;
        std::vector<Job> jobs;
        milliseconds block_list_unreadable;
        std::string job_query_error;
    };
    const Row rows[] = {
        {"a job that ends after 3 s",
         {{milliseconds(0), milliseconds(3000), true}},
         milliseconds(0),
         ""},
        // libvirt fails a job query that waits too long for the job's lock: the job is there
        {"job queries failing while the job runs",
         {{milliseconds(0), milliseconds(3000), true}},
         milliseconds(0),
         "error: Timed out during operation: cannot acquire state change lock (held by "
         "monitor=remoteDispatchDomainSnapshotCreateXML)\n"},
        // the quiet period starts again when the block list becomes readable
        {"the block list unreadable at first",
         {{milliseconds(2500), milliseconds(3000), true}},
         milliseconds(1500),
         ""},
        // a job on the domain starts the quiet period again, even one that changes nothing
        {"a job that changes nothing before the one that moves the disks",
         {{milliseconds(500), milliseconds(1500), false},
          {milliseconds(2500), milliseconds(3000), true}},
         milliseconds(0),
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        virsh_ = FakeVirsh{};
        virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/v/22.qcow2"}, {"vdc", "p/i"}};
        virsh_.job_query_error = row.job_query_error;
        const auto start = Clock::now();
        virsh_.block_list_unreadable_until = start + row.block_list_unreadable;
        for (const auto& job : row.jobs) {
            virsh_.jobs.push_back(
                {start + job.begin, start + job.end,
                 job.moves_disks ? all_on_overlays() : std::map<std::string, std::string>{}});
        }
        EXPECT_TRUE(commit_interrupted(std::chrono::minutes(5)));
        EXPECT_THAT(committed_targets(), ElementsAre("vda", "vdb", "vdc"));
        // the release asks libvirt, and looks for leftover block jobs
        EXPECT_FALSE(issued(" domjobinfo ").empty());
        EXPECT_FALSE(issued(" domblklist ").empty());
        EXPECT_EQ(issued(" --info").size(), 3u);
        EXPECT_THAT(issued(" --abort"), ElementsAre());
    }
}

// A snapshot job that does not end within the limit: nothing is committed or removed, since
// libvirt may still put the disks onto their overlays, and an Error names them.
TEST_F(DiskSnapshots, ASnapshotJobThatOutlastsTheLimitLeavesEverythingAndSaysSo) {
    virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/v/22.qcow2"}, {"vdc", "p/i"}};
    virsh_.jobs.push_back({Clock::now(), Clock::now() + std::chrono::hours(1), {}});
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

// A domain undefined while its snapshot was interrupted: libvirt has no job on it any more,
// and the release says the domain is gone instead of waiting for the limit.
TEST_F(DiskSnapshots, AnUndefinedDomainEndsTheWaitAtOnceAndSaysSo) {
    const std::string answers[] = {
        "error: failed to get domain 'dom1'\n",
        "error: Domain not found: no domain with matching uuid "
        "'6f1e0a3c-2b1d-4c4e-9a57-0d3f2a7b9c11' (dom1)\n",
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer);
        virsh_ = FakeVirsh{};
        log_.clear();
        virsh_.gone_error = answer;
        const auto start = Clock::now();
        EXPECT_FALSE(commit_interrupted(std::chrono::seconds(30)));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_THAT(commits(), ElementsAre());
        EXPECT_THAT(issued("rm "), ElementsAre());
        EXPECT_THAT(log_, Contains(HasSubstr("The domain dom1 is gone")));
    }
}

// Overlay files that no disk of the domain uses were not made by this run's snapshot (another
// backup into the same work directory under the same archive name made them): the release
// leaves them alone, whatever became of the snapshot.
TEST_F(DiskSnapshots, TheReleaseLeavesOverlaysItsSnapshotDidNotMake) {
    const disk_snapshots::SnapshotOutcome outcomes[] = {
        disk_snapshots::SnapshotOutcome::Failed, disk_snapshots::SnapshotOutcome::Interrupted};
    for (const auto outcome : outcomes) {
        SCOPED_TRACE(static_cast<int>(outcome));
        virsh_ = FakeVirsh{};
        overlay_files({"vda", "vdb"});
        virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", "/v/22.qcow2"}, {"vdc", "p/i"}};
        if (outcome == disk_snapshots::SnapshotOutcome::Interrupted) {
            EXPECT_TRUE(commit_interrupted(std::chrono::minutes(5)));
        } else {
            EXPECT_TRUE(commit(outcome));
        }
        EXPECT_THAT(commits(), ElementsAre());
        EXPECT_THAT(issued("rm "), ElementsAre());
        for (const std::string target : {"vda", "vdb"}) {
            EXPECT_TRUE(boost::filesystem::exists(disk_snapshots::overlay_path(set_, target)));
        }
        boost::filesystem::remove_all(work_);
    }
}

// The release removes the overlays its own snapshot made: all of them after a snapshot that
// succeeded, and after any other outcome those that a disk was seen on. A file put at an
// overlay path afterwards (another one, even under the same name) stays.
TEST_F(DiskSnapshots, TheReleaseRemovesTheOverlaysItsSnapshotMade) {
    overlay_record::Record made;
    set_.made = &made;
    overlay_files({});
    const auto overlay = [this](const std::string& t) {
        return disk_snapshots::overlay_path(set_, t);
    };
    virsh_.on_snapshot = [this] { overlay_files_here({"vda", "vdb", "vdc"}); };
    ASSERT_TRUE(disk_snapshots::create(set_, virsh_.runner()));
    virsh_.sources = all_on_overlays();
    // vdc's overlay is replaced by another file of the same name before the release
    // (its inode number may be used again: its birth time, kept to the kernel's clock tick,
    // tells them apart)
    boost::filesystem::remove(overlay("vdc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    overlay_files_here({"vdc"});
    EXPECT_TRUE(commit(disk_snapshots::SnapshotOutcome::Created));
    EXPECT_THAT(issued("rm "), ElementsAre("rm " + overlay("vda"), "rm " + overlay("vdb")));
    EXPECT_THAT(log_, Contains(HasSubstr("The file " + overlay("vdc") +
                                         " was not made by this backup's snapshot: it is left "
                                         "as it is")));

    // after a snapshot that failed or was interrupted: the disk on its overlay tells
    const disk_snapshots::SnapshotOutcome outcomes[] = {
        disk_snapshots::SnapshotOutcome::Failed, disk_snapshots::SnapshotOutcome::Interrupted};
    for (const auto outcome : outcomes) {
        SCOPED_TRACE(static_cast<int>(outcome));
        made = overlay_record::Record{};
        virsh_ = FakeVirsh{};
        boost::filesystem::remove_all(work_);
        overlay_files({"vda", "vdb"});
        virsh_.sources = {{"vda", "/v/21_sys.qcow2"}, {"vdb", overlay("vdb")}, {"vdc", "p/i"}};
        virsh_.jobs.push_back(
            {Clock::now(), Clock::now() + std::chrono::milliseconds(300), virsh_.sources});
        if (outcome == disk_snapshots::SnapshotOutcome::Interrupted) {
            EXPECT_TRUE(commit_interrupted(std::chrono::minutes(5)));
        } else {
            EXPECT_TRUE(commit(outcome));
        }
        EXPECT_THAT(committed_targets(), ElementsAre("vdb"));
        EXPECT_THAT(issued("rm "), ElementsAre("rm " + overlay("vdb")));
    }
}

// Anything at an overlay path before the snapshot is another's: the snapshot is not taken.
TEST_F(DiskSnapshots, AnOverlayPathThatIsTakenStopsTheSnapshot) {
    overlay_files({});
    const std::string vdb = disk_snapshots::overlay_path(set_, "vdb");
    EXPECT_TRUE(disk_snapshots::overlays_free(set_));
    const std::function<void()> plants[] = {
        [&] { std::ofstream(vdb) << "x"; },
        [&] { boost::filesystem::create_directory(vdb); },
        [&] { boost::filesystem::create_symlink(work_ / "nowhere", vdb); },
    };
    for (const auto& plant : plants) {
        log_.clear();
        plant();
        EXPECT_FALSE(disk_snapshots::overlays_free(set_));
        EXPECT_THAT(
            log_,
            ElementsAre(HasSubstr("The overlay path " + vdb +
                                  " of disk vdb of dom1 is taken already: the snapshot is not "
                                  "taken, and the file there is left as it is")));
        EXPECT_TRUE(boost::filesystem::symlink_status(vdb).type() !=
                    boost::filesystem::file_not_found);
        boost::filesystem::remove(vdb);
    }
}

// The domain's disks outside the backup that libvirt would put onto overlays of its own get
// snapshot=no, each named in a Warning; those libvirt leaves alone are not named at all, and
// the command of a domain without such disks stays as it was.
TEST_F(DiskSnapshots, TheDomainsOtherDisksThatLibvirtWouldSnapshotAreLeftOut) {
    const std::string listed =
        "<disk type='file' device='disk'><source file='/v/21_sys.qcow2'/><target dev='vda'/>"
        "</disk><disk type='file' device='disk'><source file='/v/22.qcow2'/>"
        "<target dev='vdb'/></disk><disk type='network' device='disk'>"
        "<source protocol='rbd' name='p/i'/><target dev='vdc'/></disk>";
    struct Row {
        std::string disks;
        std::vector<std::string> left_out;
        std::vector<std::string> warned;
    } rows[] = {
        {"", {}, {}},
        {"<disk type='file' device='disk'><driver type='qcow2'/>"
         "<source file='/v/scratch.qcow2'/><target dev='vdd'/></disk>"
         "<disk type='file' device='disk'><source file='/v/shared.raw'/><target dev='vde'/>"
         "<shareable/></disk>"
         "<disk type='network' device='disk'><source protocol='rbd' name='p/other'/>"
         "<target dev='vdf'/></disk>"
         "<disk type='volume' device='lun'><source pool='pool1' volume='vol'/>"
         "<target dev='sda'/></disk>",
         {"vdd", "vde", "vdf", "sda"},
         {"Disk vdd (disk, /v/scratch.qcow2) of dom1 is not backed up",
          "Disk vde (disk, /v/shared.raw) of dom1 is not backed up",
          "Disk vdf (disk, p/other) of dom1 is not backed up",
          "Disk sda (lun, pool1/vol) of dom1 is not backed up"}},
        // left alone by libvirt: read-only, cdroms with and without a medium, snapshot='no'
        {"<disk type='file' device='disk'><source file='/v/ro.qcow2'/><target dev='vdg'/>"
         "<readonly/></disk>"
         "<disk type='network' device='disk'><source protocol='rbd' name='p/ro'/>"
         "<target dev='vdh'/><readonly/><shareable/></disk>"
         "<disk type='file' device='cdrom'><source file='/v/cd.iso'/><target dev='hdc'/>"
         "</disk><disk type='file' device='cdrom'><target dev='hdd'/><readonly/></disk>"
         "<disk type='file' device='disk' snapshot='no'><source file='/v/no.raw'/>"
         "<target dev='vdi'/></disk>",
         {},
         {}},
    };
    const std::string plain = disk_snapshots::snapshot_command(set_);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.disks);
        log_.clear();
        virsh_ = FakeVirsh{};
        virsh_.domain_xml = {0, "<domain type='qemu'><name>dom1</name><devices>" + listed +
                                    row.disks + "</devices></domain>\n"};
        std::vector<std::string> left_out;
        ASSERT_TRUE(disk_snapshots::disks_left_out(set_, virsh_.runner(), left_out));
        EXPECT_EQ(left_out, row.left_out);
        EXPECT_THAT(virsh_.commands, ElementsAre("LANG=C /usr/bin/virsh dumpxml dom1"));
        ASSERT_EQ(log_.size(), row.warned.size());
        for (std::size_t i = 0; i < log_.size(); ++i) {
            EXPECT_THAT(log_[i], HasSubstr("Warning"));
            EXPECT_THAT(log_[i],
                        HasSubstr(row.warned[i] + ": the platform does not list it. The snapshot "
                                                  "leaves it on its own file."));
        }
        disk_snapshots::SnapshotSet set = set_;
        set.left_out = left_out;
        std::string expected = plain;
        std::string specs;
        for (const auto& target : row.left_out) specs += " --diskspec " + target + ",snapshot=no ";
        expected.insert(expected.find(" --disk-only"), specs);
        EXPECT_EQ(disk_snapshots::snapshot_command(set), expected);
    }
    // a domain XML that cannot be read stops the snapshot
    virsh_ = FakeVirsh{};
    std::vector<std::string> left_out;
    EXPECT_FALSE(disk_snapshots::disks_left_out(set_, virsh_.runner(), left_out));
    EXPECT_THAT(log_, Contains(HasSubstr(
                          "Can't read the disks of dom1. Command: LANG=C /usr/bin/virsh dumpxml "
                          "dom1")));
}

}  // namespace
