// The logger settings file: level mask and rotation limits, read at the first statement.

#include <boost/algorithm/string/trim_all.hpp>
#include <cinttypes>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "common/config_file.h"
#include "common/kv_logger.h"

namespace {

// load_properties() and set_properties share this path, so defaults written after a failed read
// are what the next process reads.
const char* const kSettingsPath = "/opt/korvessa/etc/kv_logger.config";
const char* const kLevelKey = "log_level";
const char* const kMaxSizeKey = "log_file_max_size";
const char* const kMaxRotateKey = "log_file_max_rotate";

// Base 10: leading whitespace is skipped and trailing text ignored. Text without leading digits
// gives 0, and a value that is too large gives the largest value.
std::uint64_t to_unsigned(const std::string& text) {
    return std::strtoumax(text.c_str(), nullptr, 10);
}

}  // namespace

unsigned long long operator"" _KB(unsigned long long n) {
    return n << 10;
}
unsigned long long operator"" _MB(unsigned long long n) {
    return n * 1024_KB;
}

namespace KvDestination {

// A size too large to count in bytes means no limit, never the small rest of an overflow.
void FileLogger::set_max_size(std::uint64_t megabytes) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // 10 MB gives 10485760 bytes. From 2^44 MB on, the product would pass 2^64, so the largest
    // value is stored instead.
    max_size_ = megabytes > most / 1_MB ? most : megabytes * 1_MB;
}
void FileLogger::set_max_rotate(std::uint64_t count) {
    max_rotate_ = count;
}

}  // namespace KvDestination

bool KvLogStream::load_properties() {
    return load_properties(kSettingsPath);
}

bool KvLogStream::load_properties(const std::string& path) {
    kv_config::ConfigFile config;
    std::string values[3];
    try {
        // A file the loader rejects returns false before any setting changes.
        config.load(path);
    } catch (const kv_config::WrongConfigException& e) {
        std::cerr << "Warning: KvLogStream config file is absent: " << e.what() << std::endl;
        return false;
    }
    try {
        // All three keys are read before any is applied, so one missing key leaves every setting
        // as it was.
        values[0] = config[kLevelKey];
        values[1] = config[kMaxSizeKey];
        values[2] = config[kMaxRotateKey];
    } catch (const kv_config::VariableAbsentException& e) {
        std::cerr << "Warning: KvLogStream config variable is absent: " << e.what() << std::endl;
        return false;
    }
    KvLogLvl::Level level = KvLogLvl::Info;
    // An unknown name leaves Info. "Debug" is widened to 15, "InfoMask" matches 7 and stays 7, and
    // "ErrorMask" has no entry, so it falls back to Info.
    KvLogLvl::from_string(boost::algorithm::trim_all_copy(values[0]), level);
    global_log_level_ = KvLogLvl::get_mask(level);
    KvDestination::FileLogger::set_max_size(to_unsigned(values[1]));
    KvDestination::FileLogger::set_max_rotate(to_unsigned(values[2]));
    return true;
}

void KvLogStream::set_properties(KvLogLvl::Level level, std::uint64_t max_size_mb,
                                 std::uint64_t max_rotate) {
    global_log_level_ = KvLogLvl::get_mask(level);
    KvDestination::FileLogger::set_max_size(max_size_mb);
    KvDestination::FileLogger::set_max_rotate(max_rotate);

    kv_config::ConfigFile config;
    config.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
    // The level is written by name so that a later read finds it; a level without a name is
    // written as "Unknown", which reads back as Info.
    config.addVariable(kLevelKey, KvLogLvl::to_string(level));
    config.addComment("Maximum size of log file in Mb");
    config.addVariable(kMaxSizeKey, std::to_string(max_size_mb));
    config.addComment("Number of stored log file rotations, log file itself is not included");
    config.addVariable(kMaxRotateKey, std::to_string(max_rotate));
    config.save(kSettingsPath);  // a settings file that cannot be written warns again next run
}
