/*
 * Tests the Version type: its text forms from to_string, the current-version constants and narrow
 * and wide stream output, and its is_accessible_from rule, checked against a table of cases.
 */
#include "common/kv_version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using korvessa::Version;

TEST(Version, TextForms) {
    EXPECT_EQ(korvessa::version_current.to_string(), "2.1.0");
    EXPECT_EQ(korvessa::version_current_string, "2.1.0");
    EXPECT_EQ(korvessa::version_current_wstring, L"2.1.0");
    std::ostringstream narrow;
    narrow << Version{10, 0, 7};
    EXPECT_EQ(narrow.str(), "10.0.7");
    std::wostringstream wide;
    wide << Version{1, 2, 3};
    EXPECT_EQ(wide.str(), L"1.2.3");
}

// The rows expect true only when self equals other, is other's next patch, or is the zeroed start
// of other's next minor or major; the last two rows expect those next numbers to wrap around at
// 2^32.
TEST(Version, AccessibleFrom) {
    const struct {
        Version self, other;
        bool accessible;
    } cases[] = {
        {{2, 1, 0}, {2, 1, 0}, true},           {{2, 1, 1}, {2, 1, 0}, true},
        {{2, 1, 2}, {2, 1, 0}, false},          {{2, 1, 0}, {2, 1, 1}, false},
        {{2, 1, 0}, {2, 0, 9}, true},           {{2, 1, 1}, {2, 0, 9}, false},
        {{2, 2, 0}, {2, 0, 9}, false},          {{3, 0, 0}, {2, 7, 5}, true},
        {{3, 0, 1}, {2, 7, 5}, false},          {{4, 0, 0}, {2, 7, 5}, false},
        {{0, 0, 0}, {4294967295u, 3, 3}, true}, {{1, 0, 0}, {1, 4294967295u, 7}, true},
    };
    // The streamed message names both versions, so a failing row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(c.self.is_accessible_from(c.other), c.accessible)
            << c.self.to_string() << " from " << c.other.to_string();
    }
}

}  // namespace
