/*
 * Checks kv_json::check_nesting, which throws a property_tree json_parser_error when arrays and
 * objects nest deeper than kv_json::kMaxNesting. It counts brackets only outside string literals
 * and names the source and line in the error. The texts need not be valid JSON for the count to
 * apply.
 */
#include "common/json_nesting.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser/error.hpp>
#include <string>

namespace {

std::string nested(std::size_t levels, const std::string& inner = "") {
    std::string text;
    // Openers alternate between "[" and an object with key k, and the closers run in reverse so
    // each one matches; for example, nested(2) gives [{"k":1}].
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner.empty() ? "1" : inner;
    for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 ? "}" : "]";
    return text;
}

TEST(JsonNesting, LimitCountsOnlyBracketsOutsideStrings) {
    const struct {
        const char* what;
        std::string text;
        bool refused;
    } cases[] = {
        {"at the limit", nested(kv_json::kMaxNesting), false},
        {"one level more", nested(kv_json::kMaxNesting + 1), true},
        {"siblings do not add up", nested(300) + nested(300), false},
        {"brackets in a string", "[\"" + std::string(2000, '[') + "\"]", false},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(2000, '{') + "\"]",
         false},
        {"an escaped backslash ends before the quote", "[\"\\\\\"" + std::string(600, '[') + "]",
         true},
        {"closing brackets alone", std::string(2000, ']'), false},
        {"unclosed, not valid, still refused", std::string(513, '['), true},
    };
    // In the escaped-backslash case the string ends at the quote right after it, so its 600
    // brackets count and exceed 512. The 513 unclosed brackets are refused although never closed.
    for (const auto& c : cases) {
        if (c.refused) {
            EXPECT_THROW(kv_json::check_nesting(c.text),
                         boost::property_tree::json_parser::json_parser_error)
                << c.what;
        } else {
            EXPECT_NO_THROW(kv_json::check_nesting(c.text)) << c.what;
        }
    }
}

TEST(JsonNesting, ErrorNamesSourceAndLine) {
    try {
        kv_json::check_nesting("\n\n" + std::string(600, '['), "list.json");
        FAIL() << "not refused";
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), "list.json(3): arrays and objects nested deeper than 512");
    }
}

}  // namespace
