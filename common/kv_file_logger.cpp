// File destination: appends each text to the log file, rotating the file first when it has
// grown beyond the size limit.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file_descriptor.h"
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

// The number that a clash within one second appends (".1", ".2"...); 0 for the first name.
unsigned long clash_number(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return 0;
    const std::string tail = name.substr(dot + 1);
    if (tail.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtoul(tail.c_str(), nullptr, 10);
}

struct RotatedFile {
    struct timespec written;
    unsigned long clash;
    fs::path path;
};

bool older(const RotatedFile& a, const RotatedFile& b) {
    return std::tie(a.written.tv_sec, a.written.tv_nsec, a.clash) <
           std::tie(b.written.tv_sec, b.written.tv_nsec, b.clash);
}

// Keeps the newest keep files. Files rotated within one second share the second of their
// last write: the sub-second time of the write and then the clash number tell them apart, and
// only files that agree in both keep the order of the listing.
void remove_oldest(const std::multimap<std::time_t, fs::path>& listed, std::uint64_t keep) {
    if (listed.size() <= keep) return;
    std::vector<RotatedFile> files;
    for (const auto& entry : listed) {
        struct stat info {};
        RotatedFile file{
            {entry.first, 0}, clash_number(entry.second.filename().string()), entry.second};
        if (::stat(entry.second.c_str(), &info) == 0) file.written = info.st_mtim;
        files.push_back(file);
    }
    std::stable_sort(files.begin(), files.end(), older);
    const std::size_t doomed = files.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < doomed; ++i) {
        boost::system::error_code ec;
        fs::remove(files[i].path, ec);
    }
}

// An open log file, closed (and so unlocked) on every path.
class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens path for appending, creating it when it is missing; created tells which happened.
    bool open(const std::string& path, bool& created) {
        for (;;) {
            fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            created = false;
            if (fd_.valid() || errno != ENOENT) return fd_.valid();
            fd_.reset(
                ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            created = true;
            if (fd_.valid() || errno != EEXIST) return fd_.valid();
        }
    }

    // Every writer of the log (other processes, and other logger objects of this process,
    // since each open has its own lock) rotates under this lock. The holder only renames and
    // prunes, so a writer that cannot get it within two seconds goes on without it.
    void lock_for_rotation() {
        for (int waited_ms = 0; waited_ms < 2000; ++waited_ms) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
            // A log write is never a service point: it may run while the module shuts down.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Whether path still names the file this object has open (no other writer rotated it).
    bool still_at(const std::string& path) const {
        struct stat open_file {};
        struct stat named {};
        if (::fstat(fd_.get(), &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
        return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
    }

    // One write per text where the system allows, so that texts of several writers never mix.
    int append(const std::string& text) { return kv_files::write_fully(fd_.get(), text); }

  private:
    kv_files::FileDescriptor fd_;
};

// Tries to rotate before a write; a writer that keeps losing the race writes without it.
constexpr int kWriteAttempts = 100;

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
    for (int attempt = 1;; ++attempt) {
        LogFile file;
        bool created = false;
        if (!file.open(file_path_, created)) return errno;
        if (!created && attempt < kWriteAttempts && is_file_max_size_reached()) {
            file.lock_for_rotation();
            // Another writer rotated the file first: the text goes to the file that replaced it.
            if (!file.still_at(file_path_)) continue;
            if (is_file_max_size_reached()) {
                const int error = log_rotate();
                // ENOENT: a writer that does not take the lock moved the file away first.
                if (error != 0 && error != ENOENT) return error;
                continue;
            }
        }
        const int error = file.append(text);
        if (error != 0) return error;
        return created ? change_file_access_mod() : 0;
    }
}

}  // namespace KvDestination
