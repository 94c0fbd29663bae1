/*
 * Formats a Version as dotted text, narrow or wide, decides which older versions' data this one
 * can read, and fixes the current version's text forms at startup.
 */
#include "common/kv_version.h"

namespace korvessa {

std::string Version::to_string() const {
    return std_string_from<char>(*this);
}

std::wstring Version::to_wstring() const {
    return std_string_from<wchar_t>(*this);
}

bool Version::is_accessible_from(const Version& other) const {
    // Unsigned arithmetic: the differences wrap modulo 2^32 on purpose.
    if (major == other.major && minor == other.minor) {
        const std::uint32_t diff = patch - other.patch;
        // Same major and minor: only an equal patch or one a step higher. Example: this 2.1.5 from
        // 2.1.4 gives diff 1, so true; from 2.1.6 the diff wraps to 4294967295, so false.
        return (diff == 0 || diff == 1) && patch >= other.patch;
    }
    if (major == other.major) {
        return static_cast<std::uint32_t>(minor - other.minor) == 1 && patch == 0;
    }
    // Example: 3.0.0 from 2.7.4 is true; 3.1.0 from 2.7.4 is false, because minor is not 0.
    return static_cast<std::uint32_t>(major - other.major) == 1 && minor == 0 && patch == 0;
}

std::ostringstream& operator<<(std::ostringstream& out, const Version& version) {
    static_cast<std::ostream&>(out) << std_string_from<char>(version);
    return out;
}

std::wostringstream& operator<<(std::wostringstream& out, const Version& version) {
    static_cast<std::wostream&>(out) << std_string_from<wchar_t>(version);
    return out;
}

const std::string version_current_string = version_current.to_string();
const std::wstring version_current_wstring = version_current.to_wstring();

}  // namespace korvessa
