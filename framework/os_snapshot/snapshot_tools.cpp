/*
 * Small helpers for the snapshot code: running a tool and logging its failure, comparing JSON
 * values as text, wording by-hand removal steps, and making a token per call.
 */
#include "framework/os_snapshot/snapshot_tools.h"

#include <sys/random.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"

namespace snapshot_tools {

bool run(const char* signature, const std::string& cmd, std::string& out) {
    if (kv_utils_common::execute_command(cmd, out) == 0) return true;
    KvLogStream(KvLogLvl::Error) << signature << ": command: " << cmd << std::endl;
    KvLogStream(KvLogLvl::Error) << out << std::endl;
    return false;
}

std::string unquoted_text(const boost::json::value& value) {
    std::string result;
    // Every quote is dropped, not only the outer pair: the string "42" serializes with quotes and
    // yields 42, the same as the number 42.
    for (char c : boost::json::serialize(value)) {
        if (c != '"') result += c;
    }
    return result;
}

std::string by_hand_steps(const std::string& whose, const std::string& device,
                          const std::string& command) {
    return "when no run of " + whose + " works any more, unmount it wherever it is mounted " +
           "(findmnt -n -o TARGET " + device +
           "), remove each directory it was mounted at (rmdir), then remove it: " + command;
}

std::string unique_token() {
    // Counts only the calls that fall back to the clock, set apart in the top 16 bits.
    static std::uint64_t calls = 0;
    std::uint64_t bits = 0;
    ssize_t got = -1;
    do {
        got = ::getrandom(&bits, sizeof bits, 0);
    } while (got < 0 && errno == EINTR);
    // An error other than EINTR, or a short read, leaves bits unused and takes the fallback.
    if (got != static_cast<ssize_t>(sizeof bits)) {
        // No random bits: the clock and a count of the calls keep the token unique all the same.
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (++calls << 48);
    }
    char text[64];
    // For example, pid 1234 with bits 0x1f gives "1234-000000000000001f".
    std::snprintf(text, sizeof text, "%ld-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace snapshot_tools
