// Sizes for people; the expected numbers are those of
// `numfmt --to=iec --round=nearest --format=%.2f` (units renamed, an all-zero fraction dropped).

#include "common/human_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using kv_utils_common::size_to_human;

TEST(HumanSize, Table) {
    const struct {
        float bytes;
        unsigned precision;
        std::string text;
    } cases[] = {
        {0, 1, "0 B"},
        {0, 0, "0 B"},
        {3, 2, "3 B"},
        {1023, 2, "1023 B"},
        {1024, 2, "1 kB"},
        {1536, 2, "1.50 kB"},
        {1536, 0, "2 kB"},
        {5000000, 2, "4.77 MB"},
        {1099511627776.0f, 2, "1 TB"},
        {1.5f * 1099511627776.0f * 1024, 3, "1.500 PB"},
        {1180591620717411303424.0f, 2, "1 ZB"},
        {1208925819614629174706176.0f, 2, "1 YB"},
        // beyond the largest unit
        {1237940039285380274899124224.0f, 2, "1 Unknown"},
        {1237940039285380274899124224.0f * 1536, 2, "1.50 Unknown"},
        {std::numeric_limits<float>::infinity(), 2, "inf Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_to_human(c.bytes, c.precision), c.text) << c.bytes << " " << c.precision;
    }
}

}  // namespace
