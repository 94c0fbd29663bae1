#include "isp_vmmanager/backup/background_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/kv_interruption.h"

namespace {

// Waits until the command has ended (at most a minute).
bool wait_ended(commit_watch::Running& command, int& status, std::string& out) {
    return command.ended(std::chrono::minutes(1), status, out);
}

TEST(BackgroundCommand, GivesTheStatusAndEverythingPrintedOnBothStreams) {
    struct Row {
        const char* command;
        int status;
        const char* out;
    } rows[] = {
        {"sh -c 'echo one; echo two >&2; exit 3'", 3, "one\ntwo\n"},
        {"head -c 200000 /dev/zero | tr '\\0' x", 0, nullptr},  // more than a pipe holds
        {"kill -TERM $$", 128 + SIGTERM, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const auto command = background_command::start(row.command);
        ASSERT_NE(command, nullptr);
        int status = -2;
        std::string out;
        ASSERT_TRUE(wait_ended(*command, status, out));
        EXPECT_EQ(status, row.status);
        if (row.out != nullptr) {
            EXPECT_EQ(out, row.out);
        } else {
            EXPECT_EQ(out, std::string(200000, 'x'));
        }
    }
}

// A command that never ends is ended with the processes it started.
TEST(BackgroundCommand, EndEndsTheCommandAndItsChildren) {
    const auto command = background_command::start("sh -c 'sleep 600 & echo $!; wait'");
    ASSERT_NE(command, nullptr);
    int status = 0;
    std::string out;
    EXPECT_FALSE(command->ended(std::chrono::milliseconds(0), status, out));
    EXPECT_FALSE(command->ended(std::chrono::milliseconds(200), status, out));
    // what it printed is handed over at its end: the pid of its child
    command->end(out);
    const int child = std::stoi(out);
    // gone, or a zombie waiting for its new parent
    char state = 'Z';
    if (FILE* stat = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r")) {
        EXPECT_EQ(std::fscanf(stat, "%*d (%*[^)]) %c", &state), 1);
        std::fclose(stat);
    }
    EXPECT_EQ(state, 'Z');
}

// The watch over a commit goes on as soon as its virsh has ended, not at a later look or slice:
// the command prints the time of its end (virsh ends before the first look and after it).
TEST(BackgroundCommand, TheWatchGoesOnAsSoonAsTheCommandHasEnded) {
    const std::string copying =
        "<domain><devices><disk type='file' device='disk'><source file='/w/vda.a1.qcow2'/>"
        "<mirror type='file' job='active-commit'/><target dev='vda'/></disk></devices></domain>";
    commit_watch::Tools tools;
    tools.run = [&copying](const std::string&, std::string& out) { return out += copying, 0; };
    tools.start = &background_command::start;
    tools.sleep = &kv_interruption::sleep_for;
    std::vector<long long> late_us;
    for (const char* pause : {"0.05", "0.15", "0.25", "1.05", "1.15"}) {
        std::string out;
        EXPECT_EQ(commit_watch::run({"dom1", "vda", "/v/own.qcow2", "/w/vda.a1.qcow2"},
                                    std::string("sleep ") + pause + "; date +%s%N", out, tools),
                  0);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        ASSERT_FALSE(out.empty());
        late_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now).count() -
                          std::stoll(out) / 1000);
    }
    std::sort(late_us.begin(), late_us.end());
    // the median, with a wide margin for a loaded machine (a look every 100 ms gives ~50 ms)
    EXPECT_LT(late_us[late_us.size() / 2], 20000) << ::testing::PrintToString(late_us);
}

// A command that closed its output goes on: its wait sleeps until its end, not spinning on the
// pipe's hang-up.
TEST(BackgroundCommand, ACommandThatClosedItsOutputIsWaitedForWithoutSpinning) {
    const auto command = background_command::start("exec >/dev/null; echo gone; sleep 600");
    ASSERT_NE(command, nullptr);
    timespec before{};
    timespec after{};
    ASSERT_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before), 0);
    int status = 0;
    std::string out;
    EXPECT_FALSE(command->ended(std::chrono::milliseconds(600), status, out));
    ASSERT_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after), 0);
    const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
                       static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.2);
}

struct ShutDown {};
void shut_down() {
    throw ShutDown{};
}

// Once a shutdown has begun, the caller stops at the command's end (which the shutdown brings,
// as it ends every tool) or at the latest within a slice of its wait, as it would after any
// tool; it never goes on with the status of an ended command.
TEST(BackgroundCommand, AShutdownStopsTheCallerThatWaitsForTheCommand) {
    struct Row {
        const char* command;
        void (*install)(kv_interruption::ServicePoint);
    } rows[] = {
        {"kill -TERM $$", &kv_interruption::set_shutdown_point},
        {"sleep 600", &kv_interruption::set_service_point},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const auto command = background_command::start(row.command);
        ASSERT_NE(command, nullptr);
        row.install(&shut_down);
        int status = 0;
        std::string out;
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_THROW(command->ended(std::chrono::seconds(5), status, out), ShutDown);
        row.install(nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    }
}

}  // namespace
