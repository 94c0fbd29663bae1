/*
 * Serializes JSON keys and values to compact text and then drops every double-quote character, so
 * escape backslashes stay in the result.
 */
#include "framework/json_text.h"

#include <boost/json/serialize.hpp>

namespace {

// Quotes are removed wherever they occur, including escaped ones inside the text.
std::string without_double_quotes(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != '"') result += c;
    }
    return result;
}

}  // namespace

std::string unquoted_json_key(boost::json::string_view key) {
    return without_double_quotes(boost::json::serialize(key));
}

std::string unquoted_json_value(const boost::json::value& value) {
    return without_double_quotes(boost::json::serialize(value));
}
