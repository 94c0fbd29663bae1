/*
 * Tests host queries from kv_utils_common: the login name, the log file path read from a config
 * file, and the hardware platform lines taken from dmidecode. The Logfile fixture writes each case
 * into a temporary config file before calling get_logfile. The HardwarePlatform fixture puts a
 * temporary directory first on PATH and writes a dmidecode shell script there. It also routes
 * logging into a LogRecorder, so the errors get_hw_platform logs can be counted and read.
 */
#include "common/host_info.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/environment_variable.h"
#include "common/kv_logger.h"
#include "log_recorder.h"

namespace {

namespace fs = boost::filesystem;
using namespace kv_utils_common;

TEST(HostInfo, LoginNameIsTheSessionsOrTheEffectiveUsers) {
    const char* login = getlogin();
    const passwd* user = getpwuid(geteuid());
    // The order expected of get_loginname: the session's login name, else the effective user's
    // name, else empty.
    const std::string expected = login != nullptr ? login : user != nullptr ? user->pw_name : "";
    EXPECT_EQ(get_loginname(), expected);
}

class Logfile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (fs::temp_directory_path() / fs::unique_path("config-file-%%%%%%%%")).string();
    }
    void TearDown() override { fs::remove(path_); }
    std::string read(const std::string& text) {
        std::ofstream(path_) << text;
        return get_logfile(path_);
    }
    std::string path_;
};

TEST_F(Logfile, LastLogfileLineWins) {
    const struct {
        std::string text;
        std::string logfile;
    } cases[] = {
        {"", "/opt/korvessa/log/Korvessa.log"},
        {"# logfile /commented\nother value\n", "/opt/korvessa/log/Korvessa.log"},
        {"logfile /var/log/a.log\n", "/var/log/a.log"},
        {"logfile /a\nlogfile /b\n", "/b"},
        {"\t logfile\t\t/my  logs/x.log  \n", "/my logs/x.log"},
        {"logfile\n", "/opt/korvessa/log/Korvessa.log"},
        {"logfiles /x\n", "/opt/korvessa/log/Korvessa.log"},
        {"logfile /a\nlogfile \n", "/a"},
    };
    // Only a line whose first word is exactly logfile counts, and the last such line with a value
    // wins. Whitespace around the value is trimmed and inner runs shrink to one space. Without
    // such a line the result is /opt/korvessa/log/Korvessa.log.
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.logfile) << c.text;
}

TEST_F(Logfile, MissingFileEndsTheProcess) {
    // get_logfile does not return for a missing config file: it prints the message and exits with
    // kExitNoMainConfig, so EXPECT_EXIT runs it in a child process.
    EXPECT_EXIT(get_logfile(path_), ::testing::ExitedWithCode(kExitNoMainConfig),
                "Can't open config file: " + path_);
}

// dmidecode is taken from PATH; a stand-in prints a system table or fails.
class HardwarePlatform : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("dmidecode-%%%%%%%%");
        fs::create_directories(dir_);
        // TearDown destroys this object first, which removes PATH, and then puts back the saved
        // value with setenv.
        path_ = std::make_unique<EnvironmentVariable>("PATH", dir_.string() + ":/usr/bin:/bin");
        // Config reading is switched off and routing reset, so every logged line lands in lines_
        // through the recorder.
        KvLogStream::read_config_ = false;
        KvLogStream::reset_routing();
        KvLogStream::m_logging_enabled = true;
        KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(&lines_));
    }
    void TearDown() override {
        KvLogStream::reset_routing();
        path_.reset();
        setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void dmidecode(const std::string& body) {
        const std::string program = (dir_ / "dmidecode").string();
        std::ofstream(program) << "#!/bin/sh\n" << body;
        // owner_all makes the script executable, so it can be run by name through PATH.
        fs::permissions(program, fs::owner_all);
    }

    // Member initializers run before SetUp replaces PATH, so this holds the original value.
    const std::string saved_path_ = std::getenv("PATH");
    fs::path dir_;
    std::unique_ptr<EnvironmentVariable> path_;
    std::vector<std::string> lines_;
};

TEST_F(HardwarePlatform, ManufacturerAndProductLines) {
    dmidecode(
        "[ \"$*\" = \"-t system\" ] || exit 2\n"
        "printf 'System Information\\n\\tManufacturer: Maker\\n\\tProduct Name: Box\\n"
        "\\tSerial Number: 1\\n'\n");
    std::string out = "before|";
    EXPECT_TRUE(kv_utils_common::get_hw_platform(out));
    EXPECT_EQ(out, "before|\tManufacturer: Maker\n\tProduct Name: Box\n");
    EXPECT_TRUE(lines_.empty());
}

TEST_F(HardwarePlatform, AFailingQueryIsLogged) {
    // A failing dmidecode makes get_hw_platform return false and log two lines: the failed command
    // and its output.
    dmidecode("echo '/dev/mem: Permission denied' >&2\nexit 1\n");
    std::string out;
    EXPECT_FALSE(kv_utils_common::get_hw_platform(out));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_NE(lines_[0].find("bool kv_utils_common::get_hw_platform(std::string&): the following "
                             "command produced an error: dmidecode -t system|grep "
                             "'Manufacturer\\|Product'"),
              std::string::npos)
        << lines_[0];
    EXPECT_NE(lines_[1].find("Error: command output: "), std::string::npos) << lines_[1];
}

}  // namespace
