#pragma once
// Quoting of names for messages: the delimiter, the text with every delimiter and escape
// character preceded by the escape, then the delimiter again.

#include <iomanip>
#include <sstream>
#include <string>

namespace korvessa {

template <class CharT, class Traits, class Alloc>
std::basic_string<CharT, Traits, Alloc> make_quoted_std(
    const std::basic_string<CharT, Traits, Alloc>& text, CharT delimiter, CharT escape) {
    std::basic_ostringstream<CharT, Traits, Alloc> stream;
    stream << std::quoted(text, delimiter, escape);
    return stream.str();
}

template <class CharT, class Traits, class Alloc>
std::basic_string<CharT, Traits, Alloc> as_quoted(
    const std::basic_string<CharT, Traits, Alloc>& text, CharT delimiter, CharT escape) {
    return make_quoted_std(text, delimiter, escape);
}

// Single quotes, backslash as escape.
template <class CharT, class Traits, class Alloc>
std::basic_string<CharT, Traits, Alloc> as_quoted_single(
    const std::basic_string<CharT, Traits, Alloc>& text) {
    return as_quoted(text, CharT('\''), CharT('\\'));
}

}  // namespace korvessa

namespace korvessa_common {

// The text in single quotes, each single quote and backslash preceded by a backslash.
std::string single_quoted(const std::string& text);

}  // namespace korvessa_common
