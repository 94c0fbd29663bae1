#pragma once
// Log statements: a temporary KvLogStream collects one message and writes it, when it is
// destroyed, to the loggers that the level routing picks.
//
//   KvLogStream(KvLogLvl::Error) << "int main(int, char**)" << ": failed" << std::endl;

#include <boost/filesystem/path.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace KvLogLvl {

enum Level : unsigned {
    Error = 1,
    Warning = 2,
    Info = 4,
    Debug = 8,
    Debug1 = 16,
    Debug2 = 32,
    Debug3 = 64,
    Debug4 = 128,
    FuncBase = 0x100,
    FuncDetail = 0x200,
    FuncCycle = 0x400,
    FuncAny = 0x800,
    Measure = 0x10000,
    SqlReq = 0x20000,
};

enum MaskLevel : unsigned {
    ErrorMask = 1,
    WarningMask = 3,
    InfoMask = 7,
    DebugMask = 15,
    Debug1Mask = 31,
    Debug2Mask = 63,
    Debug3Mask = 127,
    Debug4Mask = 255,
    FuncAll = 0xF00,
};

// Value -> name; a value keeps the first name paired with it ("ErrorMask" has no entry).
extern const std::map<unsigned, std::string> log_levels_info_;

// The first cumulative mask sharing a bit with a single level; anything else unchanged.
unsigned get_mask(Level level);

// The value's name, or "Unknown".
std::string to_string(Level level);

// Exact, case-sensitive lookup by name in ascending value order; `out` unchanged on failure.
template <class T>
bool from_string(const std::string& name, T& out) {
    for (const auto& entry : log_levels_info_) {
        if (entry.second == name) {
            out = static_cast<T>(entry.first);
            return true;
        }
    }
    return false;
}

}  // namespace KvLogLvl

namespace KvDestination {

std::ostream& kv_unicout();
std::ostream& kv_unicerr();

class KvLogger {
  public:
    KvLogger() = default;
    KvLogger(const KvLogger&) = delete;
    KvLogger& operator=(const KvLogger&) = delete;
    virtual ~KvLogger() = default;

    // Prefixes the local time stamp and writes under this logger's mutex; 0 on success.
    int write_log(const std::string& text);

  protected:
    virtual int write_log_impl(const std::string& text) = 0;

    std::mutex mutex_;
    bool print_time_ = true;
};

class StdoutLogger : public KvLogger {
  protected:
    int write_log_impl(const std::string& text) override;
};

class StderrLogger : public KvLogger {
  protected:
    int write_log_impl(const std::string& text) override;
};

class FileLogger : public KvLogger {
  public:
    explicit FileLogger(std::string file_path) : file_path_(std::move(file_path)) {}
    const std::string& file_path() const { return file_path_; }

    // Rotation settings, read from the logger settings file (kv_logger_settings.cpp).
    static std::uint64_t max_size_;
    static std::uint64_t max_rotate_;
    static void set_max_size(std::uint64_t megabytes);
    static void set_max_rotate(std::uint64_t count);

    // Rotation (kv_file_logger.cpp): the size test, the move to a time-stamped name with the
    // removal of the oldest rotated files, and the listing of rotated files by mtime. Several
    // writers may share one log file (processes, and logger objects of one process on
    // different threads): they rotate under a lock on the file, and a writer that finds the
    // file rotated by another writes to the new file, so no text is lost.
    bool is_file_max_size_reached();
    int log_rotate();
    static std::multimap<std::time_t, boost::filesystem::path> get_files_by_mask(
        const boost::filesystem::path& directory, const std::string& mask);

  protected:
    int write_log_impl(const std::string& text) override;
    // Called after the file was created by a write; nothing to change on this platform.
    virtual int change_file_access_mod() { return 0; }

  private:
    std::string file_path_;
};

std::unique_ptr<KvLogger> Stdout();
std::unique_ptr<KvLogger> Stderr();
std::unique_ptr<KvLogger> File(const std::string& path);

}  // namespace KvDestination

// Size literals: n KiB and n MiB in bytes.
unsigned long long operator"" _KB(unsigned long long n);
unsigned long long operator"" _MB(unsigned long long n);

class KvLogStream {
  public:
    using LoggerPtr = std::unique_ptr<KvDestination::KvLogger>;

    template <class... Loggers>
    explicit KvLogStream(KvLogLvl::Level level, Loggers&&... loggers) : level_(level) {
        (loggers_.push_back(std::forward<Loggers>(loggers)), ...);
        begin_statement();
    }
    KvLogStream(const KvLogStream&) = delete;
    KvLogStream& operator=(const KvLogStream&) = delete;
    ~KvLogStream();

    KvLogStream& operator<<(const char* text);
    KvLogStream& operator<<(const std::string& text) { return *this << text.c_str(); }
    KvLogStream& operator<<(std::stringstream& text) { return *this << text.str(); }
    KvLogStream& operator<<(char c);
    KvLogStream& operator<<(bool value);
    KvLogStream& operator<<(int value);
    KvLogStream& operator<<(long value);
    KvLogStream& operator<<(long long value);
    KvLogStream& operator<<(unsigned int value);
    KvLogStream& operator<<(unsigned long value);
    KvLogStream& operator<<(unsigned long long value);
    KvLogStream& operator<<(double value);
    KvLogStream& operator<<(const boost::filesystem::path& path);
    KvLogStream& operator<<(const boost::json::object& object);
    KvLogStream& operator<<(std::ios_base& (*manip)(std::ios_base&));
    KvLogStream& operator<<(std::ostream& (*manip)(std::ostream&));

    template <class... Loggers>
    static void set_default_loggers(Loggers&&... loggers) {
        std::vector<LoggerPtr> list;
        (list.push_back(std::forward<Loggers>(loggers)), ...);
        default_loggers_ = std::move(list);
    }

    template <class... Loggers>
    static void set_log_level_logger(KvLogLvl::Level key, Loggers&&... loggers) {
        std::vector<LoggerPtr> list;
        (list.push_back(std::forward<Loggers>(loggers)), ...);
        log_level_mask_default_loggers_[static_cast<KvLogLvl::MaskLevel>(key)] = std::move(list);
    }

    // Reads the logger settings file and applies it; false when the file or a key is missing.
    static bool load_properties();
    // The same for the settings file at path.
    static bool load_properties(const std::string& path);
    // Applies the three settings and writes them to the logger settings file.
    static void set_properties(KvLogLvl::Level level, std::uint64_t max_size_mb,
                               std::uint64_t max_rotate);

    // Forgets every routing entry; for tests that install their own loggers.
    static void reset_routing();

    static std::uint32_t global_log_level_;
    static bool m_logging_enabled;
    static bool read_config_;
    static std::string tag_;
    static std::vector<LoggerPtr> default_loggers_;
    static std::map<KvLogLvl::MaskLevel, std::vector<LoggerPtr>> log_level_mask_default_loggers_;

  private:
    void begin_statement();
    void emit() noexcept;
    std::vector<KvDestination::KvLogger*> target_loggers();

    std::stringstream stream_;
    KvLogLvl::Level level_;
    std::vector<LoggerPtr> loggers_;
};
