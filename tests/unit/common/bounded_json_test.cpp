/*
 * Checks that kv_json's nesting bound is applied the same way by read_tree and by Boost.JSON given
 * kv_json::parse_options(). Every case goes through both readers, and both must agree on whether
 * it is refused. A separate test checks that a refusal from check_depth names its source and the
 * line where the bound was crossed.
 */
#include "common/bounded_json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <string>
#include <vector>

namespace {

// Builds an array nested depth levels deep. brackets(3) gives "[[[]]]", which is 3 levels.
std::string brackets(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct DepthCase {
    const char* what;
    std::string text;
    bool refused;
};

// The bound counts arrays and objects outside strings; the ptree reader and Boost.JSON with
// parse_options() accept exactly what the check lets through.
TEST(BoundedJson, NestingBeyondTheBoundIsRefusedByEveryReader) {
    const std::size_t max = kv_json::kMaxDepth;
    // One object around max-1 arrays makes exactly max levels. The 5000 brackets inside a string
    // would far exceed the bound if they were counted. After the escaped quote the string stays
    // open, so the braces are still text. Two siblings of max-1 inside one array reach max, not
    // 2·max-2.
    const std::vector<DepthCase> cases = {
        {"at the bound", brackets(max), false},
        {"one level more", brackets(max + 1), true},
        {"objects count like arrays", "{\"a\":" + brackets(max - 1) + "}", false},
        {"brackets in strings do not count", "[\"" + std::string(5000, '[') + "\"]", false},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", false},
        {"siblings do not add up", "[" + brackets(max - 1) + "," + brackets(max - 1) + "]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refused) {
            EXPECT_THROW(kv_json::read_tree(c.text), boost::property_tree::json_parser_error);
        } else {
            EXPECT_NO_THROW(kv_json::read_tree(c.text));
        }
        boost::json::error_code error;
        // The error_code overload reports a refusal as a set error instead of a throw. The empty
        // braces pass the default storage.
        boost::json::parse(c.text, error, {}, kv_json::parse_options());
        EXPECT_EQ(static_cast<bool>(error), c.refused) << error.message();
    }
}

TEST(BoundedJson, RefusalNamesSourceAndLine) {
    try {
        kv_json::check_depth("{\n\"a\":\n" + std::string(100000, '['), "list.json");
        FAIL() << "no exception";
    } catch (const boost::property_tree::json_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), "list.json(3): nesting deeper than " +
                                             std::to_string(kv_json::kMaxDepth) + " levels");
    }
}

}  // namespace
