#pragma once
// Checks of texts that users type: numbers, times, host names, e-mail addresses, URLs, IP
// addresses, UUIDs and passwords. None of them reports anything or throws; false means refused,
// also for a text too long to be examined.

#include <string>

namespace kv_utils_common {

// Plain decimal digits without sign, blank or leading zero ("0" itself is fine), at most
// 18446744073709551615.
bool is_uint(const std::string& s);

// is_uint and at most 4294967295: out receives the value; otherwise false and out unchanged.
bool string_to_uint(const std::string& s, unsigned& out);

// The text begins with a time of day HH:MM:SS (00:00:00 to 23:59:59; more may follow).
bool is_time(const std::string& s);

// A host name of at most 253 characters: dot-separated labels of letters, digits and inner
// hyphens, 1 to 63 characters each.
bool is_hostname(const std::string& s);

// name@domain.tld with a top-level domain of 2 to 6 letters.
bool is_email(const std::string& s);

// A loose URL with an optional "https://" and a dotted name ending in 2 to 6 lowercase
// letters.
bool is_https_url_strict(const std::string& s);

// Exactly "https://" and an IPv4 address in dotted decimal or a full (eight-group) IPv6
// address; no port, no path.
bool is_https_ip_strict(const std::string& s);

// An IPv4 or IPv6 address in any form that Boost.Asio reads.
bool is_ip_address(const std::string& s);

// A UUID text that Boost.Uuid reads and whose version it knows.
bool is_valid_uuid(const std::string& s);

// True when password has at least 12 characters with at least one upper-case letter, one
// punctuation character and one digit. Otherwise, and always when only_describe is set,
// false with message set to the rule; message is left alone on success.
bool check_password_complexity(const std::string& password, std::string& message,
                               bool only_describe);

}  // namespace kv_utils_common
