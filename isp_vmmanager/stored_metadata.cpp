#include "isp_vmmanager/stored_metadata.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "common/bounded_json.h"

namespace stored_metadata {

bool read(const std::string& text, boost::property_tree::ptree& tree,
          boost::json::object& object) {
    // The file comes back from an archive: a nesting too deep for the recursive reader is
    // refused before it is read.
    tree = kv_json::read_tree(text);
    boost::json::value value = boost::json::parse(text);
    if (!value.is_object()) return false;
    object = std::move(value.as_object());
    return true;
}

}  // namespace stored_metadata
