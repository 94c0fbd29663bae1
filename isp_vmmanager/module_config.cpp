/*
 * Reads the module's line-based config file into conf. Each line is normalised, skipped when blank
 * or starting with '#', and otherwise matched by its leading keyword in apply_line. The first
 * failing or unknown line ends the whole read with false, so settings may be left partly filled.
 * load_module_config runs the read once per process and warns when certificate checking is off.
 */
#include "isp_vmmanager/module_config.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

namespace {

const char* const kSignature = "virtual bool KvModuleIspVmmanager::load_module_config()";
// Inclusive bounds shared by both retry settings.
const std::uint32_t kRetryMin = 1;
const std::uint32_t kRetryMax = 60;

// A prefix longer than text compares unequal rather than throwing.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Tabs become blanks, the ends are trimmed and inner runs collapse to one blank: " url\t  a  b "
// gives "url a b".
std::string normalised(std::string line) {
    boost::algorithm::replace_all(line, "\t", " ");
    boost::algorithm::trim_all(line);
    return line;
}

// The password as written: only the ends trimmed, its inner blanks kept.
std::string password_value(std::string raw) {
    boost::algorithm::trim(raw);
    // The search starts after the eight letters of the keyword, so "password  a  b " keeps "a  b"
    // with its inner blanks. A line holding only the keyword gives an empty password.
    const std::size_t value = raw.find_first_not_of(" \t", std::string("password").size());
    return value == std::string::npos ? std::string() : raw.substr(value);
}

// Parses an int value of line; false (logged) when it is not a number or out of int range.
bool parse_int(const std::string& value, const std::string& line, const char* name, int& out) {
    try {
        // stoi skips leading blanks and stops at the first non-digit, so "30s" reads as 30.
        out = std::stoi(value);
        return true;
    } catch (const std::invalid_argument&) {
        KvLogStream(KvLogLvl::Error)
            << kSignature << ": invalid_argument exception occurred while parsing " << name
            << " value: " << line << "\n";
    } catch (const std::out_of_range&) {
        KvLogStream(KvLogLvl::Error)
            << kSignature << ": out_of_range exception occurred while parsing " << name
            << " value:" << line << "\n";
    }
    return false;
}

// A retry setting: values outside [1, 60] give the default, with two Warnings.
bool parse_retry(const std::string& value, const std::string& line, const char* name,
                 const char* prefix, std::uint32_t fallback, std::uint32_t& out) {
    int parsed = 0;
    if (!parse_int(value, line, name, parsed)) return false;
    // A negative value becomes a large unsigned number, so -1 also falls outside [1, 60] and takes
    // the fallback.
    const auto number = static_cast<std::uint32_t>(parsed);
    if (number >= kRetryMin && number <= kRetryMax) {
        out = number;
        return true;
    }
    KvLogStream(KvLogLvl::Warning)
        << "Selected value " << korvessa::as_quoted(std::to_string(number), '"', '\\')
        << " for parameter " << prefix << " is out of range [" << kRetryMin << ", " << kRetryMax
        << "]" << std::endl;
    KvLogStream(KvLogLvl::Warning) << "The default value will be used: " << fallback << std::endl;
    out = fallback;
    return true;
}

// "yes"/"true" and "no"/"false"; false for any other word.
bool parse_switch(const std::string& value, bool& out) {
    if (value == "yes" || value == "true") {
        out = true;
        return true;
    }
    if (value == "no" || value == "false") {
        out = false;
        return true;
    }
    return false;
}

// The account goes into the JSON body of the login, which only UTF-8 text can be part of.
bool account_value_is_utf8(const char* key, const std::string& value) {
    // The escaped value is wrapped as a JSON string and parsed, and any parse error is reported as
    // non-UTF-8 text.
    boost::json::error_code error;
    boost::json::parse("\"" + json_escaped(value) + "\"", error);
    if (!error) return true;
    KvLogStream(KvLogLvl::Error) << kSignature << ": the value of " << key
                                 << " is not valid UTF-8 text, so it cannot be sent to the "
                                    "platform\n";
    return false;
}

enum class LineResult { Applied, Failed, Unknown };

// raw is the unnormalised line, used only for the password. Every other value comes from line,
// whose blanks are already collapsed, so inner runs of blanks in url or email become single
// blanks.
LineResult apply_line(const std::string& raw, const std::string& line, conf& settings) {
    auto value_after = [&line](const std::string& prefix) { return line.substr(prefix.size()); };
    if (starts_with(line, "url ")) {
        settings.url = value_after("url ");
        // Only one trailing slash is removed: a value ending in "//" keeps one.
        if (!settings.url.empty() && settings.url.back() == '/') settings.url.pop_back();
    } else if (starts_with(line, "email ")) {
        settings.email = value_after("email ");
        if (!account_value_is_utf8("email", settings.email)) return LineResult::Failed;
    } else if (starts_with(line, "password ")) {
        settings.password = password_value(raw);
        if (!account_value_is_utf8("password", settings.password)) return LineResult::Failed;
    } else if (starts_with(line, "timeout ")) {
        int timeout = 0;
        if (!parse_int(value_after("timeout "), line, "timeout", timeout))
            return LineResult::Failed;
        settings.timeout = timeout;
    } else if (starts_with(line, "ca_info ")) {
        settings.ca_info = value_after("ca_info ");
    } else if (starts_with(line, "enable_ssl ")) {
        if (!parse_switch(value_after("enable_ssl "), settings.enable_ssl)) {
            KvLogStream(KvLogLvl::Error) << kSignature << ": unrecognized value of "
                                         << "enable_ssl "
                                         << " option. "
                                         << "Set it to \"true\" or \"false\"\n";
            return LineResult::Failed;
        }
    } else if (starts_with(line, "curl_verbose")) {
        // An unknown word leaves the switch as it is.
        parse_switch(normalised(value_after("curl_verbose")), settings.curl_verbose);
    } else if (starts_with(line, "api_request_attempts_number ")) {
        // An out-of-range attempts count falls back to 5 and an out-of-range timeout falls back to
        // 1; only a non-number fails the line.
        if (!parse_retry(value_after("api_request_attempts_number "), line,
                         "api_request_attempts_number", "api_request_attempts_number ", 5,
                         settings.api_request_attempts_number)) {
            return LineResult::Failed;
        }
    } else if (starts_with(line, "api_request_attempts_timeout ")) {
        if (!parse_retry(value_after("api_request_attempts_timeout "), line,
                         "api_request_attempts_timeout", "api_request_attempts_timeout ", 1,
                         settings.api_request_attempts_timeout)) {
            return LineResult::Failed;
        }
    } else {
        return LineResult::Unknown;
    }
    return LineResult::Applied;
}

}  // namespace

namespace module_config {

// Returns false, logged, when the path is a directory, cannot be opened, hits a read error, or
// holds a failing or unrecognised line. Settings applied before such a line stay in settings.
bool read(const std::string& path, conf& settings) {
    const auto failed_to_open = [&path] {
        KvLogStream(KvLogLvl::Error)
            << kSignature << ": failed to open config file located " << path << std::endl;
        return false;
    };
    // A directory opens as a stream that reads nothing: it would load as an empty file.
    boost::system::error_code ec;
    if (boost::filesystem::is_directory(path, ec)) return failed_to_open();
    std::ifstream file(path);
    if (!file.is_open()) return failed_to_open();
    // Counts every physical line, comments and blanks included, so the number logged for an
    // unknown line matches its place in the file.
    std::uint32_t number = 0;
    std::string raw;
    while (std::getline(file, raw)) {
        ++number;
        const std::string line = normalised(raw);
        if (line.empty() || line.front() == '#') continue;
        switch (apply_line(raw, line, settings)) {
            case LineResult::Applied:
                break;
            case LineResult::Failed:
                return false;
            case LineResult::Unknown:
                KvLogStream(KvLogLvl::Error)
                    << kSignature << ": wrong definition in the config file: " << path
                    << ", line: " << number << std::endl;
                return false;
        }
    }
    // A read error ends the lines early: what was read is not the whole file.
    if (file.bad()) return failed_to_open();
    return true;
}

}  // namespace module_config

// The static flag makes the read happen once per process, across all instances. A failed read
// leaves the flag unset, so a later call reads again and re-applies lines over conf.
bool KvModuleIspVmmanager::load_module_config() {
    static bool is_loaded = false;
    if (is_loaded) return true;
    if (!module_config::read(module_config::kPath, conf)) return false;
    is_loaded = true;
    if (!conf.enable_ssl) {
        KvLogStream(KvLogLvl::Warning)
            << kSignature
            << ": enable_ssl is off, so the certificate of the platform is not verified"
            << std::endl;
    }
    return true;
}
