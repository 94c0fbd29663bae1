#pragma once
// JSON reading with a bound on nesting. The property tree's JSON reader and Boost.JSON's parser
// descend one stack frame per level of arrays and objects, so a hostile document nested deep
// enough ends the process by stack overflow. Every JSON reader of the program goes through
// here and refuses such a document with an ordinary parse error instead; below the bound the
// two libraries accept the same documents.

#include <boost/json/parse_options.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <string>

namespace kv_json {

// The deepest nesting of arrays and objects that is read: far beyond any document the program
// exchanges, and far within the stack of its threads, also under the sanitizers.
constexpr std::size_t kMaxDepth = 1000;

// Throws boost::property_tree::json_parser_error ("nesting deeper than 1000 levels", with
// source as its file name and the line of the offending bracket) when text nests arrays and
// objects deeper than kMaxDepth. Brackets inside strings do not count; text that is no JSON at
// all is left for the reader to refuse.
void check_depth(const std::string& text, const std::string& source = std::string());

// The property tree of text, read by the property tree's JSON reader after check_depth; throws
// the reader's json_parser_error.
boost::property_tree::ptree read_tree(const std::string& text);

// Options for Boost.JSON that refuse the same nesting as check_depth.
boost::json::parse_options parse_options();

}  // namespace kv_json
