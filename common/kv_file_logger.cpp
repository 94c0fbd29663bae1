// File destination: appends each text to the log file, rotating the file first when it has
// grown beyond the size limit.

#include <fcntl.h>
#include <stdio.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <fstream>

#include "common/kv_logger.h"

namespace fs = boost::filesystem;

namespace KvDestination {

std::uint64_t FileLogger::max_size_ = 1048576;
std::uint64_t FileLogger::max_rotate_ = 10;

namespace {

// The time part of a rotated name, and the suffix that only a clash within one second adds.
const char* const kRotatedTimePattern = R"(\.[0-9]+\-[0-9]+\-[0-9]+H[0-9]+\-[0-9]+\-[0-9]+)";
const char* const kClashSuffixPattern = R"((\.[0-9]+)?)";

// path + ".Y-M-DHh-m-s" in local time, numbers without leading zeros.
std::string rotated_name(const std::string& path) {
    const auto now = boost::posix_time::second_clock::local_time();
    const auto date = now.date();
    const auto time = now.time_of_day();
    return path + "." + std::to_string(static_cast<int>(date.year())) + "-" +
           std::to_string(static_cast<int>(date.month())) + "-" +
           std::to_string(static_cast<int>(date.day())) + "H" + std::to_string(time.hours()) + "-" +
           std::to_string(time.minutes()) + "-" + std::to_string(time.seconds());
}

// The characters of the pattern syntax are taken literally. Only these are escaped: a backslash
// before some other characters ('<', '>', '`', '\'') makes a word or buffer boundary.
std::string regex_escaped(const std::string& text) {
    static const std::string kSpecial = ".[]{}()\\*+?|^$";
    std::string escaped;
    for (char c : text) {
        if (kSpecial.find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Moves from to to without replacing an existing file; 0, or the error number.
int move_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot refuse to replace: test first, then rename.
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
    fs::rename(from, to, ec);
    return ec.value();
}

// The rotated name of this second, with ".1", ".2"... only when an earlier rotation of the
// same second holds it.
int move_to_rotated_name(const std::string& path) {
    const std::string base = rotated_name(path);
    for (unsigned clash = 0;; ++clash) {
        const std::string target = clash == 0 ? base : base + "." + std::to_string(clash);
        const int error = move_without_replacing(path, target);
        if (error != EEXIST) return error;
    }
}

void remove_oldest(const std::multimap<std::time_t, fs::path>& rotated, std::uint64_t keep) {
    if (rotated.size() <= keep) return;
    std::uint64_t kept = 0;
    for (auto it = rotated.rbegin(); it != rotated.rend(); ++it) {
        if (kept < keep) {
            ++kept;
            continue;
        }
        boost::system::error_code ec;
        fs::remove(it->second, ec);
    }
}

}  // namespace

bool FileLogger::is_file_max_size_reached() {
    boost::system::error_code ec;
    const std::uintmax_t size = fs::file_size(file_path_, ec);  // unreadable: the largest value
    return size > max_size_;
}

int FileLogger::log_rotate() {
    const int error = move_to_rotated_name(file_path_);
    if (error != 0) return error;
    try {
        const fs::path log(file_path_);
        const std::string mask =
            regex_escaped(log.filename().string()) + kRotatedTimePattern + kClashSuffixPattern;
        remove_oldest(get_files_by_mask(log.parent_path(), mask), max_rotate_);
    } catch (const std::exception&) {
        // The log itself has rotated; old files are removed again at the next rotation.
    }
    return 0;
}

std::multimap<std::time_t, fs::path> FileLogger::get_files_by_mask(const fs::path& directory,
                                                                   const std::string& mask) {
    std::multimap<std::time_t, fs::path> files;
    boost::system::error_code ec;
    if (!fs::is_directory(directory, ec)) return files;
    const boost::regex pattern(mask);
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entry_ec;
        if (!fs::is_regular_file(it->status(entry_ec))) continue;
        if (!boost::regex_match(it->path().filename().string(), pattern)) continue;
        const std::time_t written = fs::last_write_time(it->path(), entry_ec);
        if (!entry_ec) files.emplace(written, it->path());
    }
    return files;
}

int FileLogger::write_log_impl(const std::string& text) {
    boost::system::error_code ec;
    bool new_file = !fs::exists(file_path_, ec);
    if (!new_file && is_file_max_size_reached()) {
        const int error = log_rotate();
        if (error != 0) return error;
        new_file = true;
    }
    std::ofstream out(file_path_, std::ios::app | std::ios::binary);
    if (!out) return 1;
    out << text;
    out.close();
    return new_file ? change_file_access_mod() : 0;
}

}  // namespace KvDestination
