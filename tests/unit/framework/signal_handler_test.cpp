// The signal dispositions of a module's life and the pause and continue sequences.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
            for (const auto& line : log)
                count += line.find("continue working") != std::string::npos;
            return count == 2;
        }));
        EXPECT_FALSE(module.is_paused());
    }
    quiet_logging();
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

}  // namespace
