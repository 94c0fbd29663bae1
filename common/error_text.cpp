#include "common/error_text.h"

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

namespace korvessa {

namespace {

// The prefix that system_error put in front of the code's text, with its ": ", or "" when the
// text is the code's own.
std::string prefix_of(const boost::system::system_error& e) {
    // system_error's own what(): the prefix and the code's what(), location included.
    const std::string whole = e.boost::system::system_error::what();
    const std::string code = e.code().what();
    if (whole.size() < code.size() ||
        whole.compare(whole.size() - code.size(), code.size(), code) != 0) {
        return std::string();
    }
    return whole.substr(0, whole.size() - code.size());
}

std::string filesystem_text(const boost::filesystem::filesystem_error& e) {
    std::string text = prefix_of(e) + e.code().message();
    if (!e.path1().empty()) text += ": \"" + e.path1().string() + "\"";
    if (!e.path2().empty()) text += ", \"" + e.path2().string() + "\"";
    return text;
}

}  // namespace

std::string error_text(const std::exception& e) noexcept {
    try {
        if (const auto* fs = dynamic_cast<const boost::filesystem::filesystem_error*>(&e)) {
            return filesystem_text(*fs);
        }
        if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
            return prefix_of(*sys) + sys->code().message();
        }
        return e.what();
    } catch (...) {
        return "(the text of the error could not be formed)";
    }
}

}  // namespace korvessa
