// The archiver runner against small shell commands that behave like the archiver.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <streambuf>
#include <thread>

#include "test_module.h"

namespace {

// Stands in for std::cout's buffer: keeps what the runner echoes, and the archiver pid the
// module held when each line began.
class EchoRecorder : public std::streambuf {
  public:
    // Keeps a pointer to the module's archiver pid and reads it when each echoed line begins.
    explicit EchoRecorder(const int* pid) : pid_(pid) {}
    std::string text;
    std::vector<int> pid_at_line;

  protected:
    // A streambuf with no put area sends every character through overflow. The pid is read when a
    // line's first character arrives, which shows whether the runner stored it before echoing that
    // line.
    int overflow(int c) override {
        // Returning 0 rather than EOF tells the stream the call succeeded.
        if (c == EOF) return 0;
        if (text.empty() || text.back() == '\n') pid_at_line.push_back(*pid_);
        text += static_cast<char>(c);
        return c;
    }

  private:
    const int* pid_;
};

class KvfdRun : public ::testing::Test {
  protected:
    void SetUp() override {
        record_logging(&log_);
        // std::cout's buffer is swapped for the recorder and restored in TearDown.
        saved_ = std::cout.rdbuf(&echo_);
    }
    void TearDown() override {
        std::cout.rdbuf(saved_);
        quiet_logging();
    }

    // pid_ aliases the module's own field, so the runner's write to its pid argument lands where
    // the recorder reads.
    bool run(const std::string& cmd) { return module_.run_kvfd_command(cmd, out_, pid_, info_); }

    TestModule module_;
    // Declared after module_, so it binds to a field that is already constructed; echo_ relies on
    // the same order.
    pid_t& pid_ = module_.kvfd_pid_;
    std::string out_;
    std::string info_;
    std::vector<std::string> log_;
    EchoRecorder echo_{&module_.kvfd_pid_};
    std::streambuf* saved_ = nullptr;
};

struct OutputCase {
    const char* name;
    const char* command;
    const char* echoed;
    const char* collected;
    const char* info;
};

TEST_F(KvfdRun, SplitsEchoesAndCollectsLines) {
    // Only lines that begin exactly with "Packed:", "Unpacked:" or "Transferred:" are echoed;
    // every other complete line is appended to the collected output. In these cases, info ends up
    // holding the value of the last such line (e.g. "9").
    const OutputCase cases[] = {
        {"progress and chatter",
         "printf 'start\\nPacked: 1 of 2\\nUnpacked: 3\\nTransferred: 9\\n'",
         "Packed: 1 of 2\nUnpacked: 3\nTransferred: 9\n", "start\n", "9"},
        {"carriage return ends a line", "printf 'a\\rPacked: 5\\rb\\n'", "Packed: 5\n", "a\nb\n",
         "5"},
        {"CR LF adds an empty collected line", "printf 'Packed: 7\\r\\nx\\r\\n'", "Packed: 7\n",
         "\nx\n\n", "7"},
        {"unterminated last line is dropped", "printf 'a\\nPacked: tail'", "", "a\n", ""},
        {"prefix compared exactly", "printf 'packed: no\\nPacked:no\\n'", "",
         "packed: no\nPacked:no\n", ""},
        {"stderr read with 2>&1", "(printf 'err\\n' >&2) 2>&1", "", "err\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefilled so the expectations show the runner appends rather than replaces.
        out_ = "prior\n";
        info_.clear();
        echo_.text.clear();
        EXPECT_TRUE(run(c.command));
        EXPECT_EQ(echo_.text, c.echoed);
        EXPECT_EQ(out_, std::string("prior\n") + c.collected);
        EXPECT_EQ(info_, c.info);
    }
}

TEST_F(KvfdRun, PidIsStoredBeforeItsLineIsEchoedAndClearedOnExit) {
    // Leading spaces and trailing text around the number are accepted. The line is echoed, and
    // pid_at_line[0] being 4711 proves the pid was stored before the line's first character was
    // written.
    EXPECT_TRUE(run("printf 'KVFD PID:  4711 trailing\\nPacked: 1\\n'"));
    EXPECT_EQ(echo_.text, "KVFD PID:  4711 trailing\nPacked: 1\n");
    ASSERT_EQ(echo_.pid_at_line.size(), 2u);
    EXPECT_EQ(echo_.pid_at_line[0], 4711);
    EXPECT_EQ(pid_, 0);
    EXPECT_TRUE(logged(log_, "kvfd process exits with 0x0 status."));
    EXPECT_TRUE(logged(log_, "kvfd process status 0x0."));
}

struct ExitCase {
    int code;
    bool result;
    bool defect;
    const char* warning;  // nullptr: none
};

TEST_F(KvfdRun, ExitStatusDecidesTheResult) {
    // Exit 0 succeeds; 1 fails with an error warning; 2 fails silently; 100 succeeds but sets the
    // defect flag and warns.
    const ExitCase cases[] = {
        {0, true, false, nullptr},
        {1, false, false, "kvfd finished with an error flag"},
        {2, false, false, nullptr},
        {100, true, true, "kvfd finished with a defect flag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TestModule module;
        log_.clear();
        pid_t pid = 0;
        std::string out, info;
        EXPECT_EQ(module.run_kvfd_command("echo 'KVFD PID: 12'; exit " + std::to_string(c.code),
                                          out, pid, info),
                  c.result);
        EXPECT_EQ(module.defect_flag_, c.defect);
        EXPECT_EQ(pid, 0);
        // The wait status is logged in hex with the exit code shifted left by 8, e.g. exit 100
        // gives 100 << 8 = 25600 = 0x6400.
        EXPECT_TRUE(logged(log_, "kvfd process status 0x" +
                                     (std::stringstream() << std::hex << (c.code << 8)).str() +
                                     "."));
        std::size_t warnings = 0;
        // Counts the log lines holding a warning, so that exactly one is allowed when a warning is
        // expected.
        for (const auto& line : log_) warnings += line.find("Warning: ") != std::string::npos;
        EXPECT_EQ(warnings, c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(logged(log_, c.warning));
        }
    }
}

TEST_F(KvfdRun, DeathBySignalKeepsThePid) {
    // The shell kills itself with signal 9. The stored pid is kept, and the log reports the signal
    // rather than an exit status.
    EXPECT_FALSE(run("echo 'KVFD PID: 321'; kill -9 $$"));
    EXPECT_EQ(pid_, 321);
    EXPECT_TRUE(logged(log_, "kvfd process terminates with 0x9 signal."));
    EXPECT_FALSE(logged(log_, "exits with"));
}

TEST_F(KvfdRun, CommandLineIsLoggedFirst) {
    EXPECT_TRUE(run("true"));
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.front().find("bool KvModuleUniversal::run_kvfd_command(const string&, "
                                "std::string&, pid_t&, std::string&):kvfd command: true"),
              std::string::npos);
}

// A bad pid line ends the run at once, and the archiver (here a long sleep) is ended and
// collected before the failure is reported.
TEST_F(KvfdRun, BadPidLineEndsAndReapsTheArchiver) {
    // The background sleep writes its pid here, so the test can check afterwards that the process
    // has gone.
    const std::string marker = ::testing::TempDir() + "kvfd_run_child_" + std::to_string(getpid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run("echo 'KVFD PID: abc'; sleep 30 & echo $! > " + marker + "; wait"));
    // Finishing well under the sleep's 30 seconds shows the runner ended the run instead of
    // waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(logged(log_, "std::string&): stoi"));
    EXPECT_FALSE(logged(log_, "kvfd process status"));
    int child = 0;
    std::ifstream(marker) >> child;
    std::remove(marker.c_str());
    ASSERT_GT(child, 0);
    // kill with signal 0 only tests whether the process exists; a nonzero result means it has been
    // reaped.
    EXPECT_NE(::kill(child, 0), 0) << "sleep " << child << " still runs";
    EXPECT_EQ(pid_, 0);
}

TEST_F(KvfdRun, PidOutOfRangeFails) {
    // The number is beyond int's range, so stoi throws and the run fails.
    EXPECT_FALSE(run("echo 'KVFD PID: 99999999999999'"));
    EXPECT_TRUE(logged(log_, "std::string&): stoi"));
}

// A pause would be sent to kill(pid): 0 is the module's own process group, -1 every process it
// may signal, -n the group n. Such a line is no process id: the run fails, the pid is kept.
TEST_F(KvfdRun, PidThatIsNoProcessIdFails) {
    for (const char* number : {"0", "-1", "-4711", "-2 tail"}) {
        SCOPED_TRACE(number);
        log_.clear();
        pid_ = 0;
        // The first line stores 12. The second, holding 0, a negative number or text after a
        // negative number, fails the run, leaves 12 in place and is never echoed.
        EXPECT_FALSE(run(std::string("echo 'KVFD PID: 12'; echo 'KVFD PID: ") + number + "'"));
        EXPECT_EQ(pid_, 12);
        EXPECT_TRUE(logged(log_, std::string("std::string&): no process id in the line: KVFD "
                                             "PID: ") +
                                     number));
        EXPECT_EQ(echo_.text.find(std::string("KVFD PID: ") + number), std::string::npos);
    }
}

}  // namespace
