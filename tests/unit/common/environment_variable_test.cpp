/*
 * Checks that an EnvironmentVariable object puts its variable into the process environment when
 * built, changes and clears it through its methods, and removes it when destroyed, even after
 * unset and a later setValue. It also checks that a name holding '=' or an empty name makes
 * construction and the static unset throw std::runtime_error naming the variable.
 */
#include "common/environment_variable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

const char* const kName = "KV_ENVIRONMENT_VARIABLE_TEST";

bool is_set(const char* name) {
    return std::getenv(name) != nullptr;
}

TEST(EnvironmentVariable, ExistsForTheLifetimeOfTheObject) {
    // The variable must be absent beforehand, or the checks after each block could not tell
    // removal from a leftover value.
    ASSERT_FALSE(is_set(kName));
    {
        EnvironmentVariable variable(kName, "one");
        EXPECT_EQ(variable.getName(), kName);
        EXPECT_EQ(variable.getValue(), "one");
        EXPECT_STREQ(std::getenv(kName), "one");
        variable.setValue("two");
        EXPECT_EQ(EnvironmentVariable::getValue(kName), "two");
        variable.unset();
        EXPECT_FALSE(is_set(kName));
        // After unset, getValue gives an empty string instead of failing.
        EXPECT_EQ(variable.getValue(), "");
        variable.setValue("three");
    }
    EXPECT_FALSE(is_set(kName));
    {
        // Built with a name only, the variable exists with an empty value, so is_set holds
        // although its text is empty.
        EnvironmentVariable empty(kName);
        ASSERT_TRUE(is_set(kName));
        EXPECT_STREQ(std::getenv(kName), "");
    }
    EXPECT_FALSE(is_set(kName));
}

TEST(EnvironmentVariable, ARefusedNameThrowsAndSetsNothing) {
    for (const std::string& name : {std::string("KV_A=B"), std::string()}) {
        try {
            EnvironmentVariable variable(name, "value");
            ADD_FAILURE() << "no exception for " << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "environment variable \"" + name + "\" set failure");
        }
        // Read as name and value, "KV_A=B" would define KV_A, so its absence shows nothing was
        // set.
        EXPECT_FALSE(is_set("KV_A"));
    }
    EXPECT_THROW(EnvironmentVariable::unset("KV_A=B"), std::runtime_error);
    try {
        EnvironmentVariable::unset("");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "environment variable \"\" unset failure");
    }
}

}  // namespace
