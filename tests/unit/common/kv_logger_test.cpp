/*
 * Tests the logging stream's level names and masks, its line formatting, and how statements are
 * routed to destinations. Recorder is a destination that appends "name|text" to a vector owned by
 * the fixture, so each test sees which destination received which text. LoggerTest sets the global
 * level and clears the routing before each test, and clears the routing again afterwards, because
 * this is static state shared by every test in the process. Each statement streams into a
 * temporary KvLogStream, and the recorded lines are checked right after those statements.
 */
#include "common/kv_logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A destination that records what reached it, without the time stamp.
class Recorder : public KvDestination::KvLogger {
  public:
    explicit Recorder(std::string name, std::vector<std::string>* sink)
        : name_(std::move(name)), sink_(sink) {
        // With no time stamp the recorded text is exact, so tests can compare whole strings.
        print_time_ = false;
    }

  protected:
    int write_log_impl(const std::string& text) override {
        // The name before "|" identifies the destination; tests split on the first "|".
        sink_->push_back(name_ + "|" + text);
        return 0;
    }

  private:
    std::string name_;
    std::vector<std::string>* sink_;
};

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvLogStream::read_config_ = false;
        // InfoMask lets Error, Warning and Info through but not Debug, which the masking test
        // relies on.
        KvLogStream::global_log_level_ = KvLogLvl::InfoMask;
        KvLogStream::reset_routing();
    }
    void TearDown() override { KvLogStream::reset_routing(); }

    std::unique_ptr<KvDestination::KvLogger> rec(const std::string& name) {
        // Each recorder holds a raw pointer to lines_, so the routing must be cleared in TearDown
        // before the fixture goes away.
        return std::make_unique<Recorder>(name, &lines_);
    }

    std::vector<std::string> lines_;
};

// ANSI sequences for bold red, bold yellow and bold bright white; the reset sequence begins with a
// space that the logger writes.
const std::string kRed = "\033[1;31m";
const std::string kYellow = "\033[1;33m";
const std::string kWhite = "\033[1;97m";
const std::string kReset = " \033[0m";

TEST(LogLevels, NamesAndMasks) {
    // The 22 entries hold the single levels and the mask names together.
    EXPECT_EQ(KvLogLvl::log_levels_info_.size(), 22u);
    // 3 is the Error and Warning bits together, and its name is WarningMask.
    EXPECT_EQ(KvLogLvl::to_string(static_cast<KvLogLvl::Level>(3)), "WarningMask");
    EXPECT_EQ(KvLogLvl::to_string(KvLogLvl::Error), "Error");
    // 0 has no name and maps to "Unknown".
    EXPECT_EQ(KvLogLvl::to_string(static_cast<KvLogLvl::Level>(0)), "Unknown");

    KvLogLvl::Level level = KvLogLvl::Error;
    EXPECT_FALSE(KvLogLvl::from_string("info", level));
    EXPECT_FALSE(KvLogLvl::from_string("ErrorMask", level));
    EXPECT_FALSE(KvLogLvl::from_string(" Info", level));
    // Failed lookups leave the output variable unchanged.
    EXPECT_EQ(level, KvLogLvl::Error);
    EXPECT_TRUE(KvLogLvl::from_string("InfoMask", level));
    EXPECT_EQ(level, 7u);
    EXPECT_TRUE(KvLogLvl::from_string("FuncAll", level));
    EXPECT_EQ(level, 0xF00u);

    // A single level maps to itself plus every more severe level: 4 gives 1|2|4 = 7. Function
    // levels 0x100 to 0x800 map to the whole 0xF00 group, 0x10000 and above stand alone, and
    // values that are already masks (7, 3, 0) come back as they are.
    const struct {
        unsigned level, mask;
    } cases[] = {{1, 1},
                 {2, 3},
                 {4, 7},
                 {8, 15},
                 {16, 31},
                 {32, 63},
                 {64, 127},
                 {128, 255},
                 {0x100, 0xF00},
                 {0x800, 0xF00},
                 {0x10000, 0x10000},
                 {0x20000, 0x20000},
                 {7, 7},
                 {0, 0},
                 {3, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(KvLogLvl::get_mask(static_cast<KvLogLvl::Level>(c.level)), c.mask) << c.level;
    }
}

TEST_F(LoggerTest, ColouredLevelsFillWholeLines) {
    KvLogStream::global_log_level_ = KvLogLvl::DebugMask;
    KvLogStream::set_default_loggers(rec("d"));
    // Each output line gets its own colour and reset. The blank line is dropped, leading blanks
    // are removed and runs of spaces shrink to one, while the tab is kept.
    KvLogStream(KvLogLvl::Error) << "first  line\n\n  second\tline\n";
    KvLogStream(KvLogLvl::Warning) << "w" << std::endl;
    KvLogStream(KvLogLvl::Debug) << "n=" << 5;
    // Info has no colour, and no newline is added when the text has none.
    KvLogStream(KvLogLvl::Info) << "no newline";
    const std::vector<std::string> expected = {
        "d|" + kRed + "Error: first line" + kReset + "\n" + kRed + "second\tline" + kReset + "\n",
        "d|" + kYellow + "Warning: w" + kReset + "\n",
        "d|" + kWhite + "Debug: n=5" + kReset + "\n",
        "d|Info: no newline",
    };
    EXPECT_EQ(lines_, expected);
}

TEST_F(LoggerTest, ModuleRoutingSendsEachLevelToItsLoggers) {
    // The routing of the program: defaults file+stderr, Error file+stderr, Warning file only.
    KvLogStream::set_default_loggers(rec("file"), rec("stderr"));
    KvLogStream::set_log_level_logger(KvLogLvl::Error, rec("file1"), rec("stderr1"));
    KvLogStream::set_log_level_logger(KvLogLvl::Warning, rec("file2"));
    KvLogStream::global_log_level_ = KvLogLvl::DebugMask;
    struct Case {
        KvLogLvl::Level level;
        std::vector<std::string> destinations;
    } cases[] = {
        {KvLogLvl::Error, {"file1", "stderr1"}},
        {KvLogLvl::Warning, {"file2"}},
        {KvLogLvl::Info, {"file", "stderr"}},
        {KvLogLvl::Debug, {"file", "stderr"}},
    };
    for (const auto& c : cases) {
        lines_.clear();
        KvLogStream(c.level) << "x";
        std::vector<std::string> got;
        // Keeps only the destination name before the first "|".
        for (const auto& line : lines_) got.push_back(line.substr(0, line.find('|')));
        EXPECT_EQ(got, c.destinations) << KvLogLvl::to_string(c.level);
    }
}

TEST_F(LoggerTest, EveryMatchingEntryAfterTheFirstReceives) {
    KvLogStream::set_log_level_logger(static_cast<KvLogLvl::Level>(1), rec("one"));
    KvLogStream::set_log_level_logger(static_cast<KvLogLvl::Level>(3), rec("three"));
    KvLogStream(KvLogLvl::Error) << "e";
    KvLogStream(KvLogLvl::Warning) << "w";
    // Error matches both entries and reaches both, in the order they were registered; Warning
    // matches only the mask-3 entry.
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].substr(0, 4), "one|");
    EXPECT_EQ(lines_[1].substr(0, 6), "three|");
    EXPECT_EQ(lines_[2].substr(0, 6), "three|");
}

TEST_F(LoggerTest, EmptyFirstEntryFallsBackToDefaults) {
    // This entry has no loggers, so Error goes to the defaults, not to the "three" entry that also
    // matches.
    KvLogStream::set_log_level_logger(static_cast<KvLogLvl::Level>(1));
    KvLogStream::set_log_level_logger(static_cast<KvLogLvl::Level>(3), rec("three"));
    KvLogStream::set_default_loggers(rec("default"));
    KvLogStream(KvLogLvl::Error) << "e";
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].substr(0, 8), "default|");
}

TEST_F(LoggerTest, MaskedLevelsWriteNothingAndStatementLoggersWin) {
    KvLogStream::set_default_loggers(rec("default"));
    // Debug lies outside the InfoMask set in SetUp, so nothing is written.
    KvLogStream(KvLogLvl::Debug) << "hidden";
    EXPECT_TRUE(lines_.empty());
    // A logger given to the statement itself takes the place of the defaults.
    KvLogStream(KvLogLvl::Info, rec("own")) << "mine";
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "own|Info: mine");
}

TEST_F(LoggerTest, WithoutLoggersStatementsGoToStdout) {
    testing::internal::CaptureStdout();
    KvLogStream(KvLogLvl::Error) << "to stdout";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(kRed + "Error: to stdout" + kReset + "\n"), std::string::npos) << out;
    // The text starts with "[", the time stamp prefix that Recorder turns off.
    EXPECT_EQ(out[0], '[');
}

TEST_F(LoggerTest, ValuesAreWrittenAsStated) {
    KvLogStream::set_default_loggers(rec("d"));
    const std::string with_nul("ab\0cd", 5);
    boost::filesystem::path path("/a \"b\"&c");
    KvLogStream(KvLogLvl::Info) << with_nul << '|' << true << '|' << std::hex << 255 << '|' << path
                                << '|' << 3u << "\n";
    ASSERT_EQ(lines_.size(), 1u);
    // The string stops at its NUL, a bool prints as 1, std::hex makes 255 print as ff, and the
    // boost path is quoted with & as its escape character.
    EXPECT_EQ(lines_[0], "d|Info: ab|1|ff|\"/a &\"b&\"&&c\"|3\n");
}

TEST_F(LoggerTest, TagPrefixesEveryStatement) {
    KvLogStream::set_default_loggers(rec("d"));
    // tag_ is static, so it is cleared right after the statement to keep later tests unprefixed.
    KvLogStream::tag_ = "mod";
    KvLogStream(KvLogLvl::Info) << "x";
    KvLogStream::tag_.clear();
    ASSERT_EQ(lines_.size(), 1u);
    // The tag opens the line, followed by a bracketed part and then the level name.
    EXPECT_EQ(lines_[0].rfind("d|mod[", 0), 0u);
    EXPECT_NE(lines_[0].find("] Info: x"), std::string::npos);
}

}  // namespace
