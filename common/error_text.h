#pragma once
// The text of a caught exception as an Error line shows it. A Boost error code that was set
// with a source location carries that location in its what() ("... [boost.json:5 at
// /usr/include/boost/json/...]"), and so do the boost::system::system_error exceptions made
// from it (Boost.JSON's parse errors, Boost.Filesystem's errors): a log names the problem, not
// the library's header of this host.

#include <exception>
#include <string>

namespace korvessa {

// For a boost::filesystem::filesystem_error: the operation's prefix, the code's message and
// the paths concerned in double quotes ("boost::filesystem::file_size: No such file or
// directory: "/a""). For any other boost::system::system_error: its prefix, if any, and the
// code's message ("syntax error"). For every other exception its what(). Never throws.
std::string error_text(const std::exception& e) noexcept;

}  // namespace korvessa
