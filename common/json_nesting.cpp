/*
 * Scans the text once, tracking whether it is inside a string, whether the next character is
 * escaped, and the bracket depth, so that over-deep nesting is refused before any parser recurses.
 */
#include "common/json_nesting.h"

#include <boost/property_tree/json_parser/error.hpp>

namespace kv_json {

void check_nesting(const std::string& text, const std::string& source) {
    std::size_t depth = 0;
    unsigned long line = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Lines are counted before string handling, so line ends inside strings also count toward
        // the reported line.
        if (c == '\n') ++line;
        if (in_string) {
            // The character after a backslash is skipped, so \" does not end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 513 consecutive "[" throw at the 513th.
            if (++depth > kMaxNesting) {
                throw boost::property_tree::json_parser::json_parser_error(
                    "arrays and objects nested deeper than " + std::to_string(kMaxNesting), source,
                    line);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace kv_json
