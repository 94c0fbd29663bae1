#pragma once
// The machine metadata file that a backup stores ("vm.config") as a restore reads it back: one
// JSON object, held twice, as a property tree for reading values by path and as a JSON object
// for adapting it to the restore and sending it back to the platform.

#include <boost/json/object.hpp>
#include <boost/property_tree/ptree.hpp>
#include <string>

namespace stored_metadata {

// Reads text into tree (the property tree's JSON reader, after kv_json::check_depth) and into
// object (Boost.JSON, at most 32 levels of nesting; no comments, trailing commas or invalid
// UTF-8). True with both filled; false when the text is JSON but not an object (object
// untouched). A text that either reader refuses throws: boost::property_tree::json_parser_error
// from the first (a nesting deeper than kv_json::kMaxDepth included), boost::system::
// system_error from the second (with boost::json::error::exponent_overflow for a number beyond
// the range of a double, which could not be written back as JSON). Called by the restore's
// deployment on the main flow.
bool read(const std::string& text, boost::property_tree::ptree& tree, boost::json::object& object);

}  // namespace stored_metadata
