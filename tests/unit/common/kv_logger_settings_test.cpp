// The settings file path is fixed under /opt/korvessa; every case runs in a child process with
// a private mount namespace in which an empty file system covers /opt and a temporary directory
// is bound on /opt/korvessa inside it, so the host's own /opt is never read or written.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/kv_logger.h"

namespace {

namespace fs = boost::filesystem;

const char* const kDefaults =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";
const char* const kAbsent =
    "Warning: KvLogStream config file is absent: Can't open file "
    "'/opt/korvessa/etc/kv_logger.config'\n";
const int kCannotIsolate = 77;

std::string read(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    std::string result;    // mask, size limit and rotation count after the first statement
    std::string warnings;  // stderr of the process
    std::string log;       // what a Debug statement left in the log file
    std::optional<std::string> settings;  // the settings file afterwards
};

// Child: isolate, bind root over /opt/korvessa, make the first statement (a Debug one).
[[noreturn]] void first_statement_in_isolation(const fs::path& root, const fs::path& out) {
    if (!std::freopen((out / "stderr").c_str(), "w", stderr)) _exit(2);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kv-settings-test", "/opt", "tmpfs", 0, "mode=0755") != 0 ||
        mkdir("/opt/korvessa", 0755) != 0 ||
        mount(root.c_str(), "/opt/korvessa", nullptr, MS_BIND, nullptr) != 0) {
        std::ofstream(out / "isolation") << std::strerror(errno);
        _exit(kCannotIsolate);
    }
    KvLogStream::set_default_loggers(KvDestination::File((out / "log").string()));
    KvLogStream(KvLogLvl::Debug) << "debug statement" << std::endl;
    std::ofstream(out / "result") << KvLogStream::global_log_level_ << " "
                                  << KvDestination::FileLogger::max_size_ << " "
                                  << KvDestination::FileLogger::max_rotate_;
    std::fflush(stderr);
    _exit(0);
}

class LoggerSettingsFile : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv_settings_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // settings: the file's text, or none for a missing file; with_etc: whether etc/ exists.
    Outcome run(const std::optional<std::string>& settings, bool with_etc = true) {
        const fs::path root = dir_ / "root", out = dir_ / "out", etc = root / "etc";
        fs::remove_all(root);
        fs::remove_all(out);
        fs::create_directories(out);
        fs::create_directories(with_etc ? etc : root);
        if (settings) std::ofstream(etc / "kv_logger.config", std::ios::binary) << *settings;

        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) first_statement_in_isolation(root, out);
        int status = 0;
        waitpid(child, &status, 0);
        // Without the namespace the case cannot run: that is a failure, never a skip.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == kCannotIsolate)
            << "no private mount namespace over /opt (this test needs root): "
            << read(out / "isolation");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        Outcome outcome{read(out / "result"), read(out / "stderr"), read(out / "log"), {}};
        if (fs::exists(etc / "kv_logger.config")) outcome.settings = read(etc / "kv_logger.config");
        return outcome;
    }

    fs::path dir_;
};

struct SettingsCase {
    const char* what;
    std::optional<std::string> text;
    std::string result;
    std::string warnings;
    bool debug_written;
    bool rewritten;  // replaced by the six default lines
};

TEST_F(LoggerSettingsFile, FirstStatementAppliesOrRestoresSettings) {
    const std::string size_rotate = "log_file_max_size 5\nlog_file_max_rotate 3\n";
    const std::vector<SettingsCase> cases = {
        {"missing file", std::nullopt, "7 1048576 10", kAbsent, false, true},
        {"complete, Debug", "log_level Debug\n" + size_rotate, "15 5242880 3", "", true, false},
        {"level names are case-sensitive", "log_level debug\n" + size_rotate, "7 5242880 3", "",
         false, false},
        {"unknown level name", "log_level Verbose\n" + size_rotate, "7 5242880 3", "", false,
         false},
        {"a mask name", "log_level InfoMask\n" + size_rotate, "7 5242880 3", "", false, false},
        {"function levels only", "log_level FuncAll\n" + size_rotate, "3840 5242880 3", "", false,
         false},
        {"numbers with trailing text",
         "log_level Debug\nlog_file_max_size 2MB\n"
         "log_file_max_rotate x\n",
         "15 2097152 0", "", true, false},
        {"partial: no rotation count", "#mine\nlog_level Debug\nlog_file_max_size 5\n",
         "7 1048576 10", "Warning: KvLogStream config variable is absent: log_file_max_rotate\n",
         false, true},
        {"defaults as written", std::string(kDefaults), "7 1048576 10", "", false, false},
        // 2^44 MiB and more cannot be counted in bytes: no limit, not the rest of an overflow.
        {"largest size in bytes",
         "log_level Info\nlog_file_max_size 17592186044415\n" +
             std::string("log_file_max_rotate 3\n"),
         "7 18446744073708503040 3", "", false, false},
        {"size beyond 64 bits",
         "log_level Info\nlog_file_max_size 17592186044416\n" +
             std::string("log_file_max_rotate 3\n"),
         "7 18446744073709551615 3", "", false, false},
        {"size beyond strtoumax",
         "log_level Info\nlog_file_max_size 99999999999999999999999\n" +
             std::string("log_file_max_rotate 3\n"),
         "7 18446744073709551615 3", "", false, false},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.text);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(outcome.warnings, c.warnings) << c.what;
        EXPECT_EQ(outcome.log.find("debug statement") != std::string::npos, c.debug_written)
            << c.what;
        EXPECT_EQ(outcome.settings, c.rewritten ? std::optional<std::string>(kDefaults) : c.text)
            << c.what;
    }
}

TEST_F(LoggerSettingsFile, MissingSettingsDirectoryOnlyWarns) {
    const Outcome outcome = run(std::nullopt, false);
    EXPECT_EQ(outcome.result, "7 1048576 10");
    EXPECT_EQ(outcome.warnings, kAbsent);
    EXPECT_FALSE(outcome.settings.has_value());
}

}  // namespace
