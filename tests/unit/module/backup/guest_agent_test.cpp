/*
 * Checks how guest_agent runs a program inside a guest through a fake tool that replays queued
 * answers. FakeAgent's runner records each command and hands back the next queued exit code and
 * output. Its sleeper only records pauses. The GuestAgent fixture sends one GuestCommand through
 * guest_agent::run with both, so each test fills agent_.answers first and then inspects the
 * commands, pauses and log_. The text tests call the argument, command and answer helpers
 * directly. Later tests cover the started and ended callbacks, the held-step points and
 * wait_for_exit, which really sleeps.
 */
#include "isp_vmmanager/backup/guest_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/kv_interruption.h"
#include "common/kv_utils_common.h"
#include "log_recorder.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Answers the agent's commands in turn and records them and the pauses in between.
struct FakeAgent {
    // Each pair is the tool's exit code and the output it writes, taken front first, one pair for
    // each command.
    std::deque<std::pair<int, std::string>> answers;
    std::vector<std::string> commands;
    std::vector<long> pauses_ms;

    // The output is appended to out rather than assigned. Once the queue is empty the tool fails
    // with 1 and writes nothing, so a run that asks more often than answers were queued sees a
    // failing tool.
    disk_discovery::CommandRunner runner() {
        return [this](const std::string& cmd, std::string& out) {
            commands.push_back(cmd);
            if (answers.empty()) return 1;
            auto answer = answers.front();
            answers.pop_front();
            out += answer.second;
            return answer.first;
        };
    }
    // Records the pause in milliseconds and returns at once, so runs with a time-out of seconds
    // take no real time.
    guest_agent::Sleeper sleeper() {
        return [this](std::chrono::milliseconds d) { pauses_ms.push_back(d.count()); };
    }
};

class GuestAgent : public LogRecordingTest {
  protected:
    // The request uses domain "dom1", the argument text "before" and the given time-out, with
    // neither the started nor the ended callback set.
    bool run(const std::string& path, unsigned int timeout) {
        return guest_agent::run({"dom1", path, "before", timeout, {}, {}}, agent_.runner(),
                                agent_.sleeper());
    }

    FakeAgent agent_;
};

// The answer to guest-exec, carrying process id 42 and followed by a blank line as the tool prints
// it.
const char* const kStarted = "{\"return\":{\"pid\":42}}\n\n";
const char* const kRunning = "{\"return\":{\"exited\":false}}\n\n";
// The exit code comes before the flag: exited(3) gives {"return":{"exitcode":3,"exited":true}} and
// two newlines.
const std::string exited(int code) {
    return "{\"return\":{\"exitcode\":" + std::to_string(code) + ",\"exited\":true}}\n\n";
}

// The rows show the text split at every single blank. A leading blank gives an empty first piece
// and two blanks give an empty piece between. Quotes and backslashes inside a piece get a
// backslash before them.
TEST(GuestAgentText, ArgumentListQuotesEveryPiece) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"before", "\"before\""},
        {"-f /opt/korvessa/scripts/isp_vmmanager.sh",
         "\"-f\", \"/opt/korvessa/scripts/isp_vmmanager.sh\""},
        {"", "\"\""},
        {" a", "\"\", \"a\""},
        {"a  b", "\"a\", \"\", \"b\""},
        {"say\"hi\\", "\"say\\\"hi\\\\\""},
    };
    for (const auto& row : rows) EXPECT_EQ(guest_agent::argument_list(row.first), row.second);
}

// The argument list goes into the arg array as it is, and the process id of a status request is
// written as a bare number.
TEST(GuestAgentText, PlainRequestsKeepTheirForm) {
    EXPECT_EQ(
        guest_agent::exec_command("dom1", "/usr/bin/test", guest_agent::argument_list("-f x")),
        "LANG=C /usr/bin/virsh qemu-agent-command dom1 '{\"execute\":\"guest-exec\", "
        "\"arguments\":{\"path\":\"/usr/bin/test\",\"arg\":[\"-f\", \"x\"]}}'");
    EXPECT_EQ(guest_agent::exec_status_command("dom1", "42"),
              "LANG=C /usr/bin/virsh qemu-agent-command dom1 '{\"execute\":\"guest-exec-status\", "
              "\"arguments\":{\"pid\":42}}'");
}

// The request reaches the tool as one argument holding the path unchanged, and nothing of it
// runs on the host.
TEST(GuestAgentText, HostilePathsReachTheGuestUnchanged) {
    // mkdtemp fills in the XXXXXX of tmpl itself. The pwned files would appear in that directory
    // if the shell ran any of the substitutions in the paths.
    char tmpl[] = "/tmp/guest_agent_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::vector<std::string> paths = {"/s/it's.sh", "/s/\"q\".sh",
                                            "/s/$(touch " + dir + "/pwned).sh",
                                            "/s/`touch " + dir + "/pwned2`;'\\'.sh"};
    for (const std::string& path : paths) {
        // The domain holds quotes too, so its quoting is checked along with the path's.
        std::string cmd = guest_agent::exec_command("dom 'x'", path, "\"a\"");
        const std::string tool = "LANG=C /usr/bin/virsh";
        ASSERT_EQ(cmd.compare(0, tool.size(), tool), 0);
        // Swapping the tool for printf '%s\n' prints each argument the shell passes on a line of
        // its own. This shows how the shell split and expanded the command.
        cmd.replace(0, tool.size(), "printf '%s\\n'");
        std::string out;
        ASSERT_EQ(kv_utils_common::execute_command(cmd, out), 0) << cmd;
        // The domain must arrive as one argument with its quotes intact.
        const std::string expected_head = "qemu-agent-command\ndom 'x'\n";
        ASSERT_EQ(out.compare(0, expected_head.size(), expected_head), 0) << out;
        // Everything after the head must parse as a single JSON request, so the request was not
        // split by the shell.
        const auto request = boost::json::parse(out.substr(expected_head.size()));
        EXPECT_EQ(request.at("arguments").at("path").as_string(), path);
    }
    // A nonzero result from access means the file is absent, so neither the $(...) nor the
    // backtick substitution ran.
    EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/pwned2").c_str(), F_OK), 0);
    // rmdir only removes an empty directory, so a stray pwned file would be left behind.
    rmdir(tmpl);
}

// The rows show that pid_of matches the key in either case and gives "" when it is absent.
// exit_code_of gives "" while the program runs.
TEST(GuestAgentText, AnswersAreCutAsTheAgentWritesThem) {
    EXPECT_EQ(guest_agent::pid_of(kStarted), "42");
    EXPECT_EQ(guest_agent::pid_of("{\"return\":{\"PID\":7}}"), "7");
    EXPECT_EQ(guest_agent::pid_of("{}"), "");
    EXPECT_EQ(guest_agent::exited_flag_of(exited(0)), "true");
    EXPECT_EQ(guest_agent::exit_code_of(exited(3)), "3");
    EXPECT_EQ(guest_agent::exited_flag_of(kRunning), "false");
    EXPECT_EQ(guest_agent::exit_code_of(kRunning), "");
    // another member after "exited" stays attached to the flag
    EXPECT_EQ(guest_agent::exited_flag_of("{\"return\":{\"exited\":true,\"exitcode\":0}}"),
              "true,\"exitcode\":0");
}

// Three commands are expected: the start and two status requests. Two pauses are recorded, 10 ms
// and then 1000 ms.
TEST_F(GuestAgent, ProgramThatExitsWithZero) {
    agent_.answers = {{0, kStarted}, {0, kRunning}, {0, exited(0)}};
    EXPECT_TRUE(run("/s/x.sh", 5));
    EXPECT_EQ(agent_.commands.size(), 3u);
    EXPECT_THAT(agent_.pauses_ms, ElementsAre(10, 1000));
}

// Both runs report failure, but only the script path logs the exit code. A program run as
// /usr/bin/test that exits with 1 logs nothing.
TEST_F(GuestAgent, NonZeroExitCodeIsReportedButNotForTheTest) {
    agent_.answers = {{0, kStarted}, {0, exited(4)}};
    EXPECT_FALSE(run("/s/x.sh", 5));
    EXPECT_THAT(log_, ElementsAre(HasSubstr("Internal VM script returned: 4")));
    log_.clear();
    agent_.answers = {{0, kStarted}, {0, exited(1)}};
    EXPECT_FALSE(run("/usr/bin/test", 1));
    EXPECT_TRUE(log_.empty());
}

// The run asks max(timeout, 1) times after the start. A time-out of 0 still gives one status
// request, and 3 gives three, before the time-out is logged. Ten running answers are more than any
// row uses.
TEST_F(GuestAgent, TimeOutGivesAtMostThatManyStatusRequests) {
    for (unsigned int timeout : {0u, 1u, 3u}) {
        // A fresh fake each round, so commands from the round before are not counted.
        agent_ = FakeAgent();
        agent_.answers = {{0, kStarted}};
        for (int i = 0; i < 10; ++i) agent_.answers.push_back({0, kRunning});
        log_.clear();
        EXPECT_FALSE(run("/s/x.sh", timeout));
        EXPECT_EQ(agent_.commands.size(), 1 + std::max(timeout, 1u)) << timeout;
        EXPECT_THAT(log_, ElementsAre(HasSubstr("Internal VM script execution timed out")));
    }
}

// A failing start and a failing status request are logged with different messages, each naming the
// tool's return code.
TEST_F(GuestAgent, FailuresOfTheToolAndAnAnswerWithoutANumber) {
    agent_.answers = {{1, "error: Guest agent is not responding"}};
    EXPECT_FALSE(run("/s/x.sh", 5));
    EXPECT_THAT(
        log_, ElementsAre(HasSubstr("Can't execute script inside VM. /usr/bin/virsh returned: 1")));
    log_.clear();
    agent_.answers = {{0, kStarted}, {1, "error"}};
    EXPECT_FALSE(run("/s/x.sh", 5));
    EXPECT_THAT(log_, ElementsAre(HasSubstr(
                          "Can't get exec status of runnign script. /usr/bin/virsh returned: 1")));
    // a process id from the guest that is no number never reaches a command
    agent_ = FakeAgent();
    // The process id here is text with shell quotes. The run stops after the start, so no status
    // command is ever built from it.
    agent_.answers = {{0, "{\"return\":{\"pid\":\"1'; touch /tmp/x; '\"}}"}};
    EXPECT_FALSE(run("/s/x.sh", 5));
    EXPECT_EQ(agent_.commands.size(), 1u);
}

// The caller learns the process id once the program started, and its end only when the guest
// reported its exit: a program cut short by the time-out, or whose state cannot be read, may
// still run.
TEST_F(GuestAgent, StartAndEndAreToldAsTheGuestReportsThem) {
    // told holds, in order, the process ids passed to started and an "ended" for each call of
    // ended.
    struct Row {
        const char* what;
        std::deque<std::pair<int, std::string>> answers;
        bool result;
        std::vector<std::string> told;
    };
    // With a time-out of 1, one running answer is enough to time out. Only the rows where the
    // guest reported an exit get "ended".
    const std::vector<Row> rows = {
        {"exits with 0", {{0, kStarted}, {0, exited(0)}}, true, {"42", "ended"}},
        {"exits with 4", {{0, kStarted}, {0, exited(4)}}, false, {"42", "ended"}},
        {"times out", {{0, kStarted}, {0, kRunning}}, false, {"42"}},
        {"state unreadable", {{0, kStarted}, {1, "error"}}, false, {"42"}},
        {"never started", {{1, "error: Guest agent is not responding"}}, false, {}},
    };
    for (const Row& row : rows) {
        agent_ = FakeAgent();
        agent_.answers = row.answers;
        std::vector<std::string> told;
        guest_agent::GuestCommand command{"dom1", "/s/x.sh", "before", 1, {}, {}};
        command.started = [&told](const std::string& pid) { told.push_back(pid); };
        command.ended = [&told] { told.push_back("ended"); };
        EXPECT_EQ(guest_agent::run(command, agent_.runner(), agent_.sleeper()), row.result)
            << row.what;
        EXPECT_EQ(told, row.told) << row.what;
    }
}

// What happens around the held step that a shutdown lets finish, recorded by the points the
// signal handler would install.
std::vector<std::string>* g_events = nullptr;

// Records the limit the held step is opened with. It writes through g_events, which must point at
// a live vector while the points are installed.
void note_open(std::chrono::seconds limit) {
    g_events->push_back("open " + std::to_string(limit.count()));
}

void note_close() {
    g_events->push_back("close");
}

// For a caller that must know the process id, the request that starts the program and the
// caller's learning of the id are one held step; the status requests, and the whole run of a
// program whose id nobody asks for (the test for the default script), are not held.
TEST_F(GuestAgent, OnlyTheStartOfAProgramWhoseIdIsAskedForIsHeld) {
    std::vector<std::string> events;
    g_events = &events;
    // The points are removed again at the end of the test, so no later code writes through
    // g_events after it goes out of scope.
    kv_interruption::set_held_step_points({&note_open, &note_close});
    // Labels each command as start or status before passing it to the fake, so its place among the
    // open, pid and close events shows.
    const auto runner = [this, &events](const std::string& cmd, std::string& out) {
        events.push_back(cmd.find("guest-exec-status") != std::string::npos ? "status" : "start");
        return agent_.runner()(cmd, out);
    };
    struct Row {
        const char* what;
        bool asks_for_pid;
        std::deque<std::pair<int, std::string>> answers;
        std::vector<std::string> events;
    };
    // With a started callback, the hold of 30 seconds closes after the id is passed on and before
    // any status request. A failed start still closes it. Without a callback there is no open or
    // close at all.
    const std::vector<Row> rows = {
        {"started and ended",
         true,
         {{0, kStarted}, {0, exited(0)}},
         {"open 30", "start", "pid 42", "close", "status"}},
        {"the start fails", true, {{1, "error"}}, {"open 30", "start", "close"}},
        {"nobody asks for the id", false, {{0, kStarted}, {0, exited(1)}}, {"start", "status"}},
    };
    for (const Row& row : rows) {
        agent_ = FakeAgent();
        agent_.answers = row.answers;
        events.clear();
        guest_agent::GuestCommand command{"dom1", "/s/x.sh", "before", 1, {}, {}};
        if (row.asks_for_pid) {
            command.started = [&events](const std::string& pid) { events.push_back("pid " + pid); };
        }
        // The result is not checked here, only the order of events.
        guest_agent::run(command, runner, agent_.sleeper());
        EXPECT_EQ(events, row.events) << row.what;
    }
    kv_interruption::set_held_step_points({});
    g_events = nullptr;
}

// The wait for a program cut short asks once at once and then every pause, and never past its
// deadline, whatever the guest answers; a request that fails tells nothing, so the asking goes
// on, and the result is what the last request showed.
TEST_F(GuestAgent, WaitForExitEndsAtTheExitOrTheDeadline) {
    using guest_agent::ExitSeen;
    struct Row {
        const char* what;
        std::deque<std::pair<int, std::string>> answers;
        ExitSeen seen;
        std::size_t requests;
    };
    // Fifty answers are more than the 300 ms deadline lets the wait use, so running out of answers
    // plays no part.
    std::deque<std::pair<int, std::string>> never;
    for (int i = 0; i < 50; ++i) never.push_back({0, kRunning});
    std::deque<std::pair<int, std::string>> unreadable;
    for (int i = 0; i < 50; ++i) unreadable.push_back({1, "error: Guest agent is not responding"});
    const std::vector<Row> rows = {
        {"never ends: one request at once, one at the deadline", never, ExitSeen::Running, 2},
        {"ends within the deadline", {{0, kRunning}, {0, exited(0)}}, ExitSeen::Exited, 2},
        {"ended with an error", {{0, exited(3)}}, ExitSeen::Exited, 1},
        {"its state cannot be read at all", unreadable, ExitSeen::Unreadable, 2},
        {"ends after a request that failed", {{1, "error"}, {0, exited(0)}}, ExitSeen::Exited, 2},
        {"runs, then cannot be read at the deadline",
         {{0, kRunning}, {1, "error"}},
         ExitSeen::Unreadable,
         2},
        {"cannot be read, then runs at the deadline",
         {{1, "error"}, {0, kRunning}},
         ExitSeen::Running,
         2},
    };
    for (const Row& row : rows) {
        agent_ = FakeAgent();
        agent_.answers = row.answers;
        // This pause really waits, so the 300 ms deadline passes in real time while the requests
        // go on.
        const auto sleep = [this](std::chrono::milliseconds d) {
            agent_.pauses_ms.push_back(d.count());
            std::this_thread::sleep_for(d);
        };
        // The 300 ms deadline allows the two requests of the never-ending row: one at once and one
        // at the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        EXPECT_EQ(guest_agent::wait_for_exit("dom1", "42", deadline, agent_.runner(), sleep),
                  row.seen)
            << row.what;
        EXPECT_EQ(agent_.commands.size(), row.requests) << row.what;
        // Every request must be the status command for process 42.
        for (const std::string& cmd : agent_.commands)
            EXPECT_EQ(cmd, guest_agent::exec_status_command("dom1", "42")) << row.what;
    }
    // a process id that is no number is never asked about
    agent_ = FakeAgent();
    // With a deadline that has already passed and an id containing a blank, the result is
    // Unreadable and no command is issued.
    EXPECT_EQ(guest_agent::wait_for_exit("dom1", "4 2", std::chrono::steady_clock::now(),
                                         agent_.runner(), agent_.sleeper()),
              ExitSeen::Unreadable);
    EXPECT_TRUE(agent_.commands.empty());
}

}  // namespace
