#include "common/validators.h"

#include <boost/asio/ip/address.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <climits>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace kv_utils_common {
namespace {

constexpr std::size_t kPasswordMinimum = 12;
constexpr int kPasswordUpper = 1;
constexpr int kPasswordSpecial = 1;
constexpr int kPasswordDigits = 1;
// The longest host name that DNS carries, in its written form without a final dot.
constexpr std::size_t kHostnameMaximum = 253;

// The whole of s matches pattern, read in the ECMAScript grammar. A text that the engine
// cannot decide on (it runs out of match stack or of its step budget on long input) does not
// match.
bool matches(const std::string& s, const char* pattern) {
    try {
        const boost::regex expression(pattern, boost::regex::ECMAScript);
        return boost::regex_match(s, expression);
    } catch (const std::exception&) {
        return false;
    }
}

const char* const kHostname =
    R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*$)";
const char* const kEmail = R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,6}$)";
const char* const kUrl =
    R"((https://)?[a-zA-Z0-9@:%._\-\+~#?&//=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@%._\-\//=]*))";
const char* const kIpv4Url =
    R"(https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]))";
const char* const kIpv6Url = R"(https://((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4})";

std::string password_rule() {
    return "Password minimum length must be no shorter than " + std::to_string(kPasswordMinimum) +
           " symbols and must contain at least " + std::to_string(kPasswordUpper) +
           " upper case letter, " + std::to_string(kPasswordSpecial) + " special character, " +
           std::to_string(kPasswordDigits) + " digit";
}

}  // namespace

bool is_uint(const std::string& s) {
    try {
        return !s.empty() && std::to_string(std::stoul(s, nullptr, 10)) == s;
    } catch (const std::exception&) {
        return false;
    }
}

bool string_to_uint(const std::string& s, unsigned& out) {
    if (!is_uint(s)) return false;
    const unsigned long value = std::stoul(s, nullptr, 10);
    if (value > UINT_MAX) return false;
    out = static_cast<unsigned>(value);
    return true;
}

bool is_time(const std::string& s) {
    // The end of the text must not come before the seconds: get_time lets a text that stops
    // early pass, so one character more stands behind it.
    std::istringstream text(s + "\n");
    std::tm time{};
    text >> std::get_time(&time, "%H:%M:%S");
    return !text.fail() && !text.eof();
}

bool is_hostname(const std::string& s) {
    return s.size() <= kHostnameMaximum && matches(s, kHostname);
}

bool is_email(const std::string& s) {
    return matches(s, kEmail);
}

bool is_https_url_strict(const std::string& s) {
    return matches(s, kUrl);
}

bool is_https_ip_strict(const std::string& s) {
    return matches(s, kIpv4Url) || matches(s, kIpv6Url);
}

bool is_ip_address(const std::string& s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(s, ec);
    return !ec;
}

bool is_valid_uuid(const std::string& s) {
    try {
        const boost::uuids::uuid uuid = boost::uuids::string_generator()(s);
        return uuid.version() != boost::uuids::uuid::version_unknown;
    } catch (const std::exception&) {
        return false;
    }
}

bool check_password_complexity(const std::string& password, std::string& message,
                               bool only_describe) {
    int upper = 0;
    int special = 0;
    int digits = 0;
    for (unsigned char c : password) {
        if (std::isupper(c)) ++upper;
        if (std::ispunct(c)) ++special;
        if (std::isdigit(c)) ++digits;
    }
    if (only_describe || password.size() < kPasswordMinimum || upper < kPasswordUpper ||
        special < kPasswordSpecial || digits < kPasswordDigits) {
        message = password_rule();
        return false;
    }
    return true;
}

}  // namespace kv_utils_common
