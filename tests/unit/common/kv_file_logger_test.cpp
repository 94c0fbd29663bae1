/*
 * Exercises KvDestination::FileLogger rotation on real files in a fresh temporary directory. When
 * write_log finds the live file over max_size_, it moves it aside under a name stamped with the
 * local time and starts a new live file. It then prunes that log's rotated files to the newest
 * max_rotate_. The tests check that other logs nearby survive whatever characters the name holds
 * and that clashing stamps lose no file. They also check that the size limit is exclusive and that
 * concurrent writers lose or repeat no line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kv_logger.h"

namespace {

namespace fs = boost::filesystem;
using KvDestination::FileLogger;

class FileLoggerRotation : public testing::Test {
  protected:
    void SetUp() override {
        KvLogStream::read_config_ = false;
        char pattern[] = "/tmp/kv_rotation_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // now_ anchors the file times each test sets, so ages count from the start of the test.
        now_ = std::time(nullptr);
    }
    void TearDown() override {
        // The limits are static and would carry into the next test, so each test ends by putting
        // back 1048576 bytes and 10 files.
        FileLogger::max_size_ = 1048576;
        FileLogger::max_rotate_ = 10;
        fs::remove_all(dir_);
    }

    std::string file(const std::string& name, const std::string& text, std::time_t mtime) {
        const fs::path path = dir_ / name;
        std::ofstream(path.string(), std::ios::binary) << text;
        // Setting the modification time gives each file a chosen age relative to now_.
        fs::last_write_time(path, mtime);
        return path.string();
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path.string(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (fs::directory_iterator it(dir_), end; it != end; ++it) {
            result.push_back(it->path().filename().string());
        }
        std::sort(result.begin(), result.end());
        return result;
    }
    // The name a rotation gives the log within the given second.
    static std::string rotated(const std::string& log, std::time_t when) {
        // The stamp fields are not zero-padded: 9:05:00 on 3 March 2023 gives log.2023-3-3H9-5-0.
        std::tm t{};
        localtime_r(&when, &t);
        return log + "." + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) +
               "-" + std::to_string(t.tm_mday) + "H" + std::to_string(t.tm_hour) + "-" +
               std::to_string(t.tm_min) + "-" + std::to_string(t.tm_sec);
    }

    fs::path dir_;
    std::time_t now_ = 0;
};

// Logs of other programs lie beside ours; some would match our name if it were read as a
// pattern ('.' any character, '+' repetition, groups and brackets).
const std::vector<std::string> kNeighbours = {
    "modAx+.log.2020-1-1H0-0-0",    "mod.xx.log.2020-1-1H0-0-0", "kv1.log.2020-1-1H0-0-0",
    "kv1Xlog.2020-1-1H0-0-0",       "ab.log.2020-1-1H0-0-0",     "other.log.2020-1-1H0-0-0",
    "mod.x+.log.2020-1-1H0-0-0.gz", "prog_log.2020-1-1H0-0-0",
};

TEST_F(FileLoggerRotation, KeepsNewestRotatedFilesAndLeavesOtherLogsAlone) {
    const fs::path root = dir_;
    for (const std::string log :
         {"prog.log", "mod.x+.log", "kv(1).log", "a[b].log", "bad(.log", "it's <a>`b`\\.log"}) {
        // Each log name gets its own subdirectory, and dir_ points there so file and names work in
        // it. Setting dir_ back to root at the end lets TearDown remove everything.
        dir_ = root / ("case-" + log);
        fs::create_directory(dir_);
        FileLogger::max_size_ = 10;
        FileLogger::max_rotate_ = 10;
        // The neighbours are 400 days old, older than any rotated file of the log, so pruning that
        // mistook them for this log's files would delete them first.
        for (const auto& name : kNeighbours) file(name, "other", now_ - 400 * 86400);
        // A directory with a rotated-looking name must be neither counted nor removed.
        fs::create_directory(dir_ / (log + ".2020-1-1H0-0-1"));
        std::vector<std::string> old;
        // Eleven rotated files, a day old and a minute apart, with the oldest first in old.
        for (int i = 0; i < 11; ++i) {
            old.push_back(log + ".2023-1-1H0-0-" + std::to_string(i));
            file(old.back(), "old", now_ - 86400 + i * 60);
        }
        // The 20 bytes exceed max_size_ 10, so this write first rotates the live file.
        const std::string live = file(log, "more than ten bytes\n", now_ - 10);

        FileLogger logger(live);
        EXPECT_EQ(logger.write_log("new text\n"), 0) << log;

        const std::string content = read(live);
        EXPECT_EQ(content.find("more than ten"), std::string::npos) << log;
        EXPECT_NE(content.find("] new text\n"), std::string::npos) << log;
        const auto all = names();
        const auto present = [&](const std::string& n) {
            return std::find(all.begin(), all.end(), n) != all.end();
        };
        // Twelve rotated files with the one just made: the two oldest go.
        EXPECT_FALSE(present(old[0])) << log;
        EXPECT_FALSE(present(old[1])) << log;
        for (size_t i = 2; i < old.size(); ++i) EXPECT_TRUE(present(old[i])) << old[i];
        for (const auto& name : kNeighbours) EXPECT_TRUE(present(name)) << log << " " << name;
        EXPECT_TRUE(fs::is_directory(dir_ / (log + ".2020-1-1H0-0-1"))) << log;
    }
    dir_ = root;
}

TEST_F(FileLoggerRotation, RotationsInOneSecondKeepEveryFile) {
    // With max_size_ 0 any non-empty live file counts as full, so each of the two writes rotates.
    FileLogger::max_size_ = 0;
    const std::string live = file("prog.log", "first\n", now_);
    // Rotated names of this second and the next ones are taken already.
    for (int s = 0; s < 3; ++s)
        file(fs::path(rotated(live, now_ + s)).filename().string(), "earlier", now_ - 100);

    FileLogger logger(live);
    EXPECT_EQ(logger.write_log("second\n"), 0);
    EXPECT_EQ(logger.write_log("third\n"), 0);

    std::string all_text;
    int earlier = 0;
    for (const auto& name : names()) {
        const std::string text = read(dir_ / name);
        if (text == "earlier") ++earlier;
        all_text += text;
    }
    EXPECT_EQ(earlier, 3);
    for (const char* line : {"first\n", "] second\n", "] third\n"}) {
        EXPECT_NE(all_text.find(line), std::string::npos) << line;
    }
    // Six files: the three earlier ones, two rotations and the live file.
    EXPECT_EQ(names().size(), 6u);
}

TEST_F(FileLoggerRotation, SizeLimitIsExclusive) {
    struct Case {
        std::uint64_t size, limit;
        bool reached;
    };
    const std::string path = (dir_ / "sized.log").string();
    FileLogger logger(path);
    for (const Case& c :
         {Case{10, 10, false}, Case{11, 10, true}, Case{0, 0, false}, Case{1, 0, true}}) {
        FileLogger::max_size_ = c.limit;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
        EXPECT_EQ(logger.is_file_max_size_reached(), c.reached) << c.size << " " << c.limit;
    }
    fs::remove(path);
    EXPECT_TRUE(logger.is_file_max_size_reached());  // an unreadable size counts as reached
    EXPECT_EQ(logger.write_log("fresh\n"), 0);       // a missing file is created, not rotated
    // Only the live file remains, so nothing was rotated.
    EXPECT_EQ(names(), std::vector<std::string>{"sized.log"});
}

TEST_F(FileLoggerRotation, NoRotatedFileKeptWhenLimitIsZero) {
    FileLogger::max_size_ = 0;
    // With max_rotate_ 0, both the older rotated file and the one this write makes are removed.
    FileLogger::max_rotate_ = 0;
    file("prog.log.2023-1-1H0-0-0", "old", now_ - 1000);
    FileLogger logger(file("prog.log", "full\n", now_));
    EXPECT_EQ(logger.write_log("next\n"), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"prog.log"});
    EXPECT_NE(read(dir_ / "prog.log").find("] next\n"), std::string::npos);
}

// Every line of the log and its rotated files, whatever the file.
std::vector<std::string> all_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        std::ifstream in(it->path().string());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// Writers in several processes, and two logger objects in each (as the main flow and the
// thread that carries out a shutdown have), share one log that rotates every few lines.
TEST_F(FileLoggerRotation, ConcurrentWritersLoseNoStatement) {
    // 200 bytes hold only a few lines, so the log rotates many times during the run. max_rotate_
    // 100000 keeps every rotated file, so all lines can be counted.
    FileLogger::max_size_ = 200;
    FileLogger::max_rotate_ = 100000;
    constexpr int kProcesses = 4, kLoggers = 2, kLines = 250;
    const std::string live = (dir_ / "shared.log").string();
    std::vector<pid_t> writers;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child runs two threads, each with its own FileLogger on the same path. _exit ends
        // the child without running exit handlers or static destructors inherited from the test
        // process.
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kLoggers; ++t) {
                threads.emplace_back([&live, p, t] {
                    FileLogger logger(live);
                    for (int n = 0; n < kLines; ++n) {
                        logger.write_log("writer " + std::to_string(p) + "." + std::to_string(t) +
                                         " line " + std::to_string(n) + "\n");
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            _exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::string> seen;
    for (const auto& line : all_lines(dir_)) {
        // A line without "] writer " is two writes run together, and the text after "] " must be
        // unique or a line was written twice.
        const auto text = line.find("] writer ");
        ASSERT_NE(text, std::string::npos) << "a mixed line: " << line;
        EXPECT_TRUE(seen.insert(line.substr(text + 2)).second) << "written twice: " << line;
    }
    // 4 processes × 2 loggers × 250 lines = 2000 distinct lines across the live and rotated files.
    EXPECT_EQ(seen.size(), std::size_t{kProcesses * kLoggers * kLines});
}

// Rotations within one second: the kept files are the newest, the live file not counted.
TEST_F(FileLoggerRotation, PruningKeepsTheNewestOfOneSecond) {
    FileLogger::max_size_ = 0;
    FileLogger::max_rotate_ = 3;
    FileLogger logger((dir_ / "prog.log").string());
    for (int n = 0; n <= 10; ++n)
        ASSERT_EQ(logger.write_log("line " + std::to_string(n) + "\n"), 0);

    std::vector<std::string> kept;
    for (const auto& line : all_lines(dir_)) kept.push_back(line.substr(line.find("] ") + 2));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"line 10", "line 7", "line 8", "line 9"}));
}

TEST(SizeLiterals, KilobytesAndMegabytes) {
    // The literals use binary multiples: 3 × 1024 and 2 × 1048576.
    EXPECT_EQ(3_KB, 3072u);
    EXPECT_EQ(2_MB, 2097152u);
    // set_max_size takes megabytes, and setting 1 afterwards puts back 1048576 bytes for later
    // tests.
    FileLogger::set_max_size(5);
    EXPECT_EQ(FileLogger::max_size_, 5u * 1048576u);
    FileLogger::set_max_size(1);
}

}  // namespace
