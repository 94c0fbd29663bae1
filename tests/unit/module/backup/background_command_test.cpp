#include "isp_vmmanager/backup/background_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Looks at the command until it has ended (at most about a minute).
bool wait_ended(commit_watch::Running& command, int& status, std::string& out) {
    for (int i = 0; i < 6000; ++i) {
        if (command.ended(status, out)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(command->ended(status, out));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

}  // namespace
