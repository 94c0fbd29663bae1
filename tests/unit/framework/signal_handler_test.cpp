// The signal dispositions of a module's life and the pause and continue sequences.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/kv_interruption.h"
#include "common/kv_utils_common.h"
#include "framework/kv_module_signal_handler.h"
#include "test_module.h"

namespace {

bool has_default(int sig) {
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 200; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const int kHandled[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

using Phase = KvModuleSignalHandler::Phase;

bool init_module(TestModule& module) {
    char arg0[] = "prog";
    char arg1[] = "-V";
    char* argv[] = {arg0, arg1};
    return module.init(2, argv);
}

bool reaches(Phase phase) {
    return eventually([&] { return KvModuleSignalHandler::phase() == phase; });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SignalHandler, InstalledByInitAndRemovedWithTheModule) {
    std::vector<std::string> log;
    record_logging(&log);
    {
        TestModule module;
        // (a sanitizer build catches SIGSEGV itself before the module starts)
        for (int sig : kHandled) EXPECT_TRUE(sig == SIGSEGV || has_default(sig)) << sig;
        char arg0[] = "prog";
        char arg1[] = "-V";
        char* argv[] = {arg0, arg1};
        ASSERT_TRUE(module.init(2, argv));
        for (int sig : kHandled) EXPECT_FALSE(has_default(sig)) << sig;
        EXPECT_TRUE(has_default(SIGHUP));
        // caught and ignored: a write to a closed pipe fails instead of ending the process
        EXPECT_EQ(::raise(SIGPIPE), 0);
    }
    for (int sig : kHandled) EXPECT_TRUE(has_default(sig)) << sig;
    quiet_logging();
}

TEST(SignalHandler, PauseAndContinueWithoutArchiver) {
    std::vector<std::string> log;
    record_logging(&log);
    {
        TestModule module;
        char arg0[] = "prog";
        char arg1[] = "-V";
        char* argv[] = {arg0, arg1};
        ASSERT_TRUE(module.init(2, argv));
        ::kill(::getpid(), SIGTSTP);
        EXPECT_TRUE(eventually([&] { return module.is_paused(); }));
        EXPECT_TRUE(eventually([&] {
            return logged(log, "Info: Module pid: " + std::to_string(::getpid()) + " put on pause");
        }));
        ::kill(::getpid(), SIGCONT);
        EXPECT_TRUE(eventually([&] { return !module.is_paused(); }));
        EXPECT_TRUE(eventually([&] { return logged(log, " continue working"); }));
        // a continue without a pause still logs and clears the flag
        ::kill(::getpid(), SIGCONT);
        EXPECT_TRUE(eventually([&] {
            int count = 0;
            for (const auto& line : recorded_lines(log))
                count += line.find("continue working") != std::string::npos;
            return count == 2;
        }));
        EXPECT_FALSE(module.is_paused());
    }
    quiet_logging();
}

TEST(SignalHandler, PhasesOfAModulesLife) {
    quiet_logging();
    EXPECT_EQ(KvModuleSignalHandler::phase(), Phase::Closed);
    {
        TestModule module;
        ASSERT_TRUE(init_module(module));
        EXPECT_EQ(KvModuleSignalHandler::phase(), Phase::Running);
        ::kill(::getpid(), SIGTSTP);
        EXPECT_TRUE(reaches(Phase::Paused));
        ::kill(::getpid(), SIGTSTP);
        ::kill(::getpid(), SIGCONT);
        EXPECT_TRUE(reaches(Phase::Running));
        EXPECT_TRUE(eventually([&] { return !module.is_paused(); }));
        // a pause that the module never continues ends with it
        ::kill(::getpid(), SIGTSTP);
        EXPECT_TRUE(reaches(Phase::Paused));
    }
    EXPECT_EQ(KvModuleSignalHandler::phase(), Phase::Closed);
}

// The main flow holds at its service points while paused, at the waits of the program too; a
// shutdown point (a REST transfer in progress) does not hold.
TEST(SignalHandler, PauseHoldsTheMainFlowUntilContinue) {
    quiet_logging();
    TestModule module;
    ASSERT_TRUE(init_module(module));
    ::kill(::getpid(), SIGTSTP);
    ASSERT_TRUE(reaches(Phase::Paused));
    auto start = std::chrono::steady_clock::now();
    kv_interruption::shutdown_point();
    EXPECT_LT(seconds_since(start), 0.5);
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ::kill(::getpid(), SIGCONT);
    });
    start = std::chrono::steady_clock::now();
    kv_interruption::sleep_for(std::chrono::milliseconds(10));
    const double held = seconds_since(start);
    later.join();
    EXPECT_GE(held, 0.5);
    EXPECT_EQ(KvModuleSignalHandler::phase(), Phase::Running);
}

// A shutdown while the main flow waits ends the process with 17 from that wait, without
// waiting it out.
void shut_down_during_a_wait() {
    quiet_logging();
    TestModule module;
    if (!init_module(module)) std::_Exit(1);
    ::kill(::getpid(), SIGTERM);
    kv_interruption::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
}

TEST(SignalHandlerDeathTest, ShutdownDuringAWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(shut_down_during_a_wait(), ::testing::ExitedWithCode(17), "");
    EXPECT_LT(seconds_since(start), 30.0);
}

// A shutdown noted while main destroys the module finds only the base part left: it must end
// the process with 17 without calling into the concrete module's hooks.
void shut_down_while_destroying_a_backup() {
    quiet_logging();
    {
        TestModule module;
        char arg0[] = "prog";
        char arg1[] = "-V";
        char* argv[] = {arg0, arg1};
        if (!module.init(2, argv)) std::_Exit(1);
        module.options_.operation = KvModuleOperations::backup;
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::_Exit(0);
}

TEST(SignalHandlerDeathTest, ShutdownDuringTheModulesDestruction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(shut_down_while_destroying_a_backup(), ::testing::ExitedWithCode(17), "");
}

// A held step: a shutdown lets its tool finish, up to the step's limit, and the main flow stops
// where the step closes; a step that would open once a shutdown has begun never opens.
struct HeldStepRow {
    const char* what;
    bool shutdown_first;  // the signal comes before the step opens
    int limit_s;
    int tool_s;        // how long the step's tool runs before it leaves its mark
    bool marked;       // the tool finished
    double at_most_s;  // the process ends within this
};

// In the test's working directory (the dying process shares it), named by the test's pid.
std::string mark_of(pid_t test) {
    return "kv-held-step-mark-" + std::to_string(test);
}

void shut_down_around_a_held_step(const HeldStepRow& row, const std::string& mark) {
    quiet_logging();
    TestModule module;
    if (!init_module(module)) std::_Exit(1);
    if (row.shutdown_first) {
        ::kill(::getpid(), SIGTERM);
        if (!reaches(Phase::Stopping)) std::_Exit(2);
    }
    kv_interruption::HeldStep step{std::chrono::seconds(row.limit_s)};
    if (!row.shutdown_first) {
        ::kill(::getpid(), SIGTERM);
        if (!reaches(Phase::Stopping)) std::_Exit(2);
    }
    std::string out;
    kv_utils_common::execute_command("sleep " + std::to_string(row.tool_s) + " && touch " + mark,
                                     out);
    step.close();
    std::_Exit(0);
}

TEST(SignalHandlerDeathTest, AShutdownLetsAHeldStepFinish) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HeldStepRow rows[] = {
        {"the step's tool finishes", false, 30, 1, true, 20.0},
        {"the step's tool outlives the limit and is ended", false, 1, 10, false, 8.0},
        {"no step opens once the shutdown has begun", true, 30, 0, false, 20.0},
    };
    // the dying process is a child of this one and names the mark by this one's pid
    const std::string mark = mark_of(::getpid());
    for (const HeldStepRow& row : rows) {
        ::unlink(mark.c_str());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EXIT(shut_down_around_a_held_step(row, mark_of(::getppid())),
                    ::testing::ExitedWithCode(17), "")
            << row.what;
        EXPECT_LT(seconds_since(start), row.at_most_s) << row.what;
        EXPECT_EQ(::access(mark.c_str(), F_OK) == 0, row.marked) << row.what;
    }
    ::unlink(mark.c_str());
}

}  // namespace
