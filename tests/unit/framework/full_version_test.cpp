/*
 * Checks that split_full_version returns 0 and splits dotted text into major.minor, patch and
 * build for full, short, empty, over-long and empty-field versions.
 */
#include "framework/full_version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FullVersion, SplitsIntoMajorMinorPatchAndBuild) {
    const struct {
        std::string text, major_minor, patch, build;
    } cases[] = {
        {"2.1.0.45", "2.1", "0", "45"},
        {"2.1.0", "2.1", "0", ""},
        {"2", "2.", "", ""},
        {"", ".", "", ""},
        {"1.2.3.4.5", "1.2", "3", "4"},
        {"1..3.", "1.", "3", ""},
    };
    for (const auto& c : cases) {
        // Each output starts as "x", so a case expecting "" proves the function overwrites every
        // output even when that field is missing.
        std::string major_minor = "x", patch = "x", build = "x";
        EXPECT_EQ(split_full_version(c.text, major_minor, patch, build), 0);
        EXPECT_EQ(major_minor, c.major_minor) << c.text;
        EXPECT_EQ(patch, c.patch) << c.text;
        EXPECT_EQ(build, c.build) << c.text;
    }
}

}  // namespace
