/*
 * Collects one log statement, then filters, colours and routes it to its destinations. The
 * constructor applies the settings file on the first statement of the process and writes the tag,
 * pid and level name into the statement's stringstream. The insertion operators append to that
 * stream. The destructor tests the level against the global mask, colours it and writes it to the
 * loggers it picks. Each KvLogger adds a time stamp when print_time_ is set and writes under its
 * own mutex.
 */
#include "common/kv_logger.h"

#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <locale>
#include <thread>

namespace KvLogLvl {
namespace {

// Names pair with kValues by position, so both lists must keep the same order.
std::map<unsigned, std::string> build_names() {
    static const char* const kNames =
        "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, "
        "FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, "
        "Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll";
    static const unsigned kValues[] = {Error,       Warning,    Info,      Debug,      Debug1,
                                       Debug2,      Debug3,     Debug4,    FuncBase,   FuncDetail,
                                       FuncCycle,   FuncAny,    Measure,   SqlReq,     ErrorMask,
                                       WarningMask, InfoMask,   DebugMask, Debug1Mask, Debug2Mask,
                                       Debug3Mask,  Debug4Mask, FuncAll};
    std::map<unsigned, std::string> names;
    std::istringstream words(kNames);
    std::string word;
    for (unsigned value : kValues) {
        // With fewer words than values, the remaining values get no name.
        if (!(words >> word)) break;
        // The stream splits on spaces and leaves each word's trailing comma, which is cut here.
        word.erase(std::remove(word.begin(), word.end(), ','), word.end());
        names.emplace(value, word);  // the first name of a value stays
    }
    return names;
}

}  // namespace

const std::map<unsigned, std::string> log_levels_info_ = build_names();

unsigned get_mask(Level level) {
    static const unsigned kLevels[] = {Error,  Warning, Info,     Debug,      Debug1,    Debug2,
                                       Debug3, Debug4,  FuncBase, FuncDetail, FuncCycle, FuncAny};
    static const unsigned kMasks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                      Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};
    // Only the twelve single levels are widened. Debug (8) shares no bit with 1, 3 or 7, so it
    // first matches DebugMask and gives 15. FuncBase (0x100) matches no low mask and gets FuncAll.
    // Measure, SqlReq and mask values come back unchanged.
    bool single_level = false;
    for (unsigned l : kLevels) single_level = single_level || l == level;
    if (!single_level) return level;
    for (unsigned mask : kMasks) {
        if (mask & level) return mask;
    }
    return level;
}

std::string to_string(Level level) {
    auto found = log_levels_info_.find(level);
    return found == log_levels_info_.end() ? "Unknown" : found->second;
}

}  // namespace KvLogLvl

namespace KvDestination {

std::ostream& kv_unicout() {
    return std::cout;
}
std::ostream& kv_unicerr() {
    return std::cerr;
}

namespace {

// localtime_r and the classic locale make the stamp the same whatever the global locale is.
std::string time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << '[' << std::put_time(&local, "%Y-%m-%d %X") << "] ";
    return out.str();
}

}  // namespace

int KvLogger::write_log(const std::string& text) {
    // The program has one thread, so a busy mutex means a signal handler interrupted a write of
    // this logger; waiting for ever would hang, so after a short wait the text goes out unlocked.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    // Up to 100 tries 10 ms apart, about one second. The text is then written whether or not the
    // lock was won.
    for (int tries = 0; !lock.owns_lock() && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    // The stamp goes in front of any colour codes, so it is never coloured.
    return write_log_impl((print_time_ ? time_stamp() : std::string()) + text);
}

int StdoutLogger::write_log_impl(const std::string& text) {
    kv_unicout() << text;
    return 0;
}

int StderrLogger::write_log_impl(const std::string& text) {
    kv_unicerr() << text;
    return 0;
}

// Each call makes a new logger with its own mutex, so two loggers on one stream never wait for
// each other.
std::unique_ptr<KvLogger> Stdout() {
    return std::make_unique<StdoutLogger>();
}
std::unique_ptr<KvLogger> Stderr() {
    return std::make_unique<StderrLogger>();
}
std::unique_ptr<KvLogger> File(const std::string& path) {
    return std::make_unique<FileLogger>(path);
}

}  // namespace KvDestination

std::uint32_t KvLogStream::global_log_level_ = KvLogLvl::InfoMask;
bool KvLogStream::m_logging_enabled = true;
bool KvLogStream::read_config_ = true;
std::string KvLogStream::tag_;
std::vector<KvLogStream::LoggerPtr> KvLogStream::default_loggers_;
std::map<KvLogLvl::MaskLevel, std::vector<KvLogStream::LoggerPtr>>
    KvLogStream::log_level_mask_default_loggers_;

void KvLogStream::begin_statement() {
    // Only one attempt per process. If a file or key is missing, Info with 1 MB and 10 rotations
    // is applied and written back, and the flag is cleared either way.
    if (read_config_) {
        if (!load_properties()) set_properties(KvLogLvl::Info, 1, 10);
        read_config_ = false;
    }
    // The prefix is part of the collected text, so a coloured level colours it too.
    if (!tag_.empty()) stream_ << tag_ << "[" << getpid() << "] ";
    stream_ << KvLogLvl::to_string(level_) << ": ";
}

void KvLogStream::reset_routing() {
    default_loggers_.clear();
    log_level_mask_default_loggers_.clear();
}

KvLogStream& KvLogStream::operator<<(const char* text) {
    stream_ << (text ? text : "");
    return *this;
}

KvLogStream& KvLogStream::operator<<(char c) {
    stream_ << c;
    return *this;
}

KvLogStream& KvLogStream::operator<<(bool value) {
    stream_ << (value ? "1" : "0");
    return *this;
}

// Numbers go straight to the stringstream, so std::hex and similar manipulators given through the
// overloads below apply to them.
#define KV_LOG_STREAM_NUMBER(T)                     \
    KvLogStream& KvLogStream::operator<<(T value) { \
        stream_ << value;                           \
        return *this;                               \
    }
KV_LOG_STREAM_NUMBER(int)
KV_LOG_STREAM_NUMBER(long)
KV_LOG_STREAM_NUMBER(long long)
KV_LOG_STREAM_NUMBER(unsigned int)
KV_LOG_STREAM_NUMBER(unsigned long)
KV_LOG_STREAM_NUMBER(unsigned long long)
KV_LOG_STREAM_NUMBER(double)
#undef KV_LOG_STREAM_NUMBER

KvLogStream& KvLogStream::operator<<(const boost::filesystem::path& path) {
    stream_ << path;  // Boost's inserter: double quotes, '&' as escape
    return *this;
}

KvLogStream& KvLogStream::operator<<(const boost::json::object& object) {
    stream_ << boost::json::serialize(object);
    return *this;
}

KvLogStream& KvLogStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(stream_);
    return *this;
}

KvLogStream& KvLogStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(stream_);
    return *this;
}

// The statement's own loggers come first. If no key shares a bit with the level, or the smallest
// key that does has an empty list, the defaults are used. Otherwise every list from that key on
// whose key shares a bit is used: with Warning (2) and keys 1, 3 and 7, the lists of 3 and 7 both
// get the text.
std::vector<KvDestination::KvLogger*> KvLogStream::target_loggers() {
    auto first_match = log_level_mask_default_loggers_.end();
    for (auto it = log_level_mask_default_loggers_.begin();
         it != log_level_mask_default_loggers_.end(); ++it) {
        if (it->first & level_) {
            first_match = it;
            break;
        }
    }
    const bool use_defaults =
        first_match == log_level_mask_default_loggers_.end() || first_match->second.empty();
    // With no destination configured anywhere, the statement gets its own stdout logger, so a
    // message always has a target.
    if (loggers_.empty() && default_loggers_.empty() && use_defaults) {
        loggers_.push_back(KvDestination::Stdout());
    }

    // The pointers do not own the loggers; emit uses them at once, while loggers_ and the tables
    // still hold them.
    std::vector<KvDestination::KvLogger*> targets;
    if (!loggers_.empty()) {
        for (auto& logger : loggers_) targets.push_back(logger.get());
    } else if (use_defaults) {
        for (auto& logger : default_loggers_) targets.push_back(logger.get());
    } else {
        for (auto it = first_match; it != log_level_mask_default_loggers_.end(); ++it) {
            if (!(it->first & level_)) continue;
            for (auto& logger : it->second) targets.push_back(logger.get());
        }
    }
    return targets;
}

namespace {

// Error, Warning and Debug are the only levels with a colour; any other level, combined ones
// included, is written uncoloured.
const std::string* colour_of(KvLogLvl::Level level) {
    static const std::map<unsigned, std::string> level_to_color = {
        {KvLogLvl::Error, "\033[1;31m"},
        {KvLogLvl::Warning, "\033[1;33m"},
        {KvLogLvl::Debug, "\033[1;97m"},
    };
    auto found = level_to_color.find(level);
    return found == level_to_color.end() ? nullptr : &found->second;
}

// Coloured levels fill whole lines: whitespace runs shrink, every line is coloured and reset.
std::string coloured(std::string text, const std::string& colour) {
    // The trim drops the newline that std::endl adds, and the return puts back exactly one. For
    // example, "a\nb" plus endl in red becomes red "a \033[0m\n" red "b \033[0m\n".
    boost::algorithm::trim_all(text);
    boost::algorithm::replace_all(text, "\n", " \033[0m\n" + colour);
    return colour + text + " \033[0m" + "\n";
}

}  // namespace

void KvLogStream::emit() noexcept {
    try {
        // A statement passes when its level shares a bit with the mask: under 15, Warning (2)
        // passes and Debug1 (16) does not.
        if (!(level_ & global_log_level_) || !m_logging_enabled) return;
        const std::string* colour = colour_of(level_);
        // Uncoloured text is written as collected, so it ends with a newline only if the statement
        // added one.
        const std::string text = colour ? coloured(stream_.str(), *colour) : stream_.str();
        for (KvDestination::KvLogger* logger : target_loggers()) logger->write_log(text);
    } catch (...) {
        // A failing destination must never take the program down with a log statement.
    }
}

KvLogStream::~KvLogStream() {
    emit();
}
