#include "isp_vmmanager/stored_metadata.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <utility>

#include "common/bounded_json.h"

namespace stored_metadata {

namespace {

// Boost.JSON reads a number beyond the range of a double as an infinity and would write it
// back as the text Infinity, which is no JSON: such a value cannot go back to the platform.
bool all_finite(const boost::json::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (value.is_array()) {
        for (const auto& item : value.get_array()) {
            if (!all_finite(item)) return false;
        }
    }
    if (value.is_object()) {
        for (const auto& member : value.get_object()) {
            if (!all_finite(member.value())) return false;
        }
    }
    return true;
}

}  // namespace

bool read(const std::string& text, boost::property_tree::ptree& tree, boost::json::object& object) {
    // The file comes back from an archive: a nesting too deep for the recursive reader is
    // refused before it is read.
    tree = kv_json::read_tree(text);
    boost::json::value value = boost::json::parse(text);
    if (!all_finite(value)) {
        throw boost::system::system_error(
            boost::json::make_error_code(boost::json::error::exponent_overflow));
    }
    if (!value.is_object()) return false;
    object = std::move(value.as_object());
    return true;
}

}  // namespace stored_metadata
