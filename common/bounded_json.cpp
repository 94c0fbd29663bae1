/*
 * Checks bracket nesting before either JSON library descends into the text: read_tree runs
 * check_depth and then the property tree reader, and parse_options gives Boost.JSON the same
 * kMaxDepth limit.
 */
#include "common/bounded_json.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

namespace kv_json {

void check_depth(const std::string& text, const std::string& source) {
    std::size_t depth = 0;
    unsigned long line = 1;
    bool in_string = false;
    bool escaped = false;
    // One pass over the text: each bracket outside a string adds a level, so "[[1]]" peaks at 2,
    // and a quote escaped inside a string does not end it.
    for (const char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) {
                throw boost::property_tree::json_parser_error(
                    "nesting deeper than " + std::to_string(kMaxDepth) + " levels", source, line);
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            // A closer with nothing open is skipped rather than taking depth below zero; the
            // reader refuses that text later.
            --depth;
        }
    }
}

boost::property_tree::ptree read_tree(const std::string& text) {
    check_depth(text);
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

boost::json::parse_options parse_options() {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    return options;
}

}  // namespace kv_json
