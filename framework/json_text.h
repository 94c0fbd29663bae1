#pragma once
// The text forms of JSON keys and values that the client's JSON requests are read through:
// compact JSON text with every double-quote character removed.

#include <boost/json/string_view.hpp>
#include <boost/json/value.hpp>
#include <string>

// The key as JSON text without its double quotes ("a\"b" gives a\b).
std::string unquoted_json_key(boost::json::string_view key);

// The value as compact JSON text with every double-quote character removed.
std::string unquoted_json_value(const boost::json::value& value);
