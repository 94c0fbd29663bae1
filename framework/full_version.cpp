/*
 * Splits a dotted version string into its major.minor pair, patch and build fields.
 */
#include "framework/full_version.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <exception>
#include <vector>

int split_full_version(const std::string& text, std::string& major_minor, std::string& patch,
                       std::string& build) {
    try {
        std::vector<std::string> pieces;
        boost::split(pieces, text, boost::is_any_of("."));
        // Missing fields become empty strings: 1.2 gives major_minor 1.2 with empty patch and
        // build. Fields past the fourth are ignored. The function returns 1 only if an exception
        // is caught.
        pieces.resize(std::max<std::size_t>(pieces.size(), 4));
        major_minor = pieces[0] + "." + pieces[1];
        patch = pieces[2];
        build = pieces[3];
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}
