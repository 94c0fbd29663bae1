#pragma once
// A limit on the nesting of JSON texts. The property tree's JSON parser and its destructor,
// and Boost.JSON's parser, recurse once per nested array or object, so a text of a few hundred
// kilobytes of "[" would overflow the stack: such a text is refused before it is parsed (and
// Boost.JSON's parsers take kMaxNesting as their max_depth).

#include <cstddef>
#include <string>

namespace kv_json {

// Far beyond any answer or file the module reads, far below what the stack takes.
inline constexpr std::size_t kMaxNesting = 512;

// Throws boost::property_tree::json_parser::json_parser_error, naming source and the line, when
// arrays and objects nest deeper than kMaxNesting in text; brackets inside strings do not count.
// Says nothing else about the text: the parser reports its other faults.
void check_nesting(const std::string& text, const std::string& source = std::string());

}  // namespace kv_json
