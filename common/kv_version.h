#pragma once
// The version of the module runtime and its text forms.

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace korvessa {

struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;

    std::string to_string() const;
    std::wstring to_wstring() const;
    // Whether data written by `other` can be read by this version (same or previous patch,
    // previous minor when this is x.y.0, previous major when this is x.0.0).
    bool is_accessible_from(const Version& other) const;
};

template <class CharT>
std::basic_string<CharT> std_string_from(const Version& version) {
    std::basic_ostringstream<CharT> out;
    out << version.major << CharT('.') << version.minor << CharT('.') << version.patch;
    return out.str();
}

std::ostringstream& operator<<(std::ostringstream& out, const Version& version);
std::wostringstream& operator<<(std::wostringstream& out, const Version& version);
template <class CharT, class Traits>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& out,
                                              const Version& version) {
    out << std_string_from<CharT>(version);
    return out;
}

constexpr Version version_current{2, 1, 0};
constexpr Version version_unknown{0, 0, 0};
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

}  // namespace korvessa
