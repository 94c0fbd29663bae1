/*
 * Checks how parce_param_string turns the comma-separated name:value list in
 * options_.module_params into the module's fields, and how names it does not handle are kept in
 * special_params_. Each case builds a fresh TestModule through parsed, so no state carries from
 * one case to the next. The expectations set the rules. A repeated name keeps its first or its
 * last value, depending on the setting. Switches only ever turn on. Bad framework numbers throw.
 * Entries without a colon are dropped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "test_module.h"

namespace {

class ParamsTest : public ::testing::Test {
  protected:
    void SetUp() override { quiet_logging(); }

    // Exceptions from parce_param_string leave this helper uncaught, so a bad value reaches the
    // caller as a throw. BadFrameworkNumberThrows depends on that.
    std::unique_ptr<TestModule> parsed(const std::string& params) {
        auto m = std::make_unique<TestModule>();
        m->options_.module_params = params;
        m->parce_param_string();
        return m;
    }
};

TEST_F(ParamsTest, FrameworkSettings) {
    // Short forms count as true here: "t" and "yes" both set their switches, just as "true" does.
    // worker_parallelism appears twice, and the later value 8 is the one kept in
    // kvfd_option_values_. Every name in this list is a framework setting, so special_params_
    // stays empty.
    auto m = parsed(
        "kvd_hash_algorithm:sha3,kvd_hash_length:512,kvd_block_size:65536,file_list:t,"
        "numeric_owner:true,tmp_catalog:/t,without_deployment_restore:yes,use_snapshot:t,"
        "ignore_errors_snapshot:false,snapshot_type:dattobd,worker_parallelism:4,"
        "worker_parallelism:8");
    EXPECT_EQ(m->hash_algorithm_, "sha3");
    EXPECT_EQ(m->hash_length_, 512);
    EXPECT_EQ(m->block_size_, 65536);
    EXPECT_TRUE(m->file_list_);
    EXPECT_TRUE(m->numeric_owner_);
    EXPECT_EQ(m->tmp_catalog_, "/t");
    EXPECT_TRUE(m->without_deployment_restore_);
    EXPECT_TRUE(m->use_snapshot_);
    EXPECT_FALSE(m->ignore_errors_snapshot_);
    EXPECT_EQ(m->snapshot_type_, "dattobd");
    EXPECT_EQ(m->kvfd_option_values_.at("worker_parallelism"), "8");
    EXPECT_TRUE(m->special_params_.empty());
}

// Only the exact text "true" sets last_file_, so "True", " true" and "t" leave it false. Empty
// entries from leading or trailing commas are skipped. When the name is repeated, the later
// "false" decides.
TEST_F(ParamsTest, LastFlagComparesExactly) {
    const struct {
        const char* params;
        bool last;
    } cases[] = {{",,last:true,", true}, {"last:True", false}, {"last: true", false},
                 {"last:t", false},      {"", false},          {"last:true,last:false", false}};
    for (const auto& c : cases) EXPECT_EQ(parsed(c.params)->last_file_, c.last) << c.params;
}

// A later "no" or "f" does not clear a switch that is already on. snapshot_type keeps its first
// value, lvm, rather than the later zfs.
TEST_F(ParamsTest, SwitchesOnlyEverTurnOneWay) {
    auto m = parsed(
        "without_deployment_restore:yes,without_deployment_restore:no,use_snapshot:t,"
        "use_snapshot:f,snapshot_type:lvm,snapshot_type:zfs");
    EXPECT_TRUE(m->without_deployment_restore_);
    EXPECT_TRUE(m->use_snapshot_);
    EXPECT_EQ(m->snapshot_type_, "lvm");
}

// The size stays at its default of 10 for zero, negative, non-numeric and int-overflowing values.
// "25%" reads as 25. lvm_snapshot_size also turns use_snapshot_ on with type lvm. A later invalid
// entry leaves an earlier valid 30 in place.
TEST_F(ParamsTest, SnapshotSizes) {
    const struct {
        const char* params;
        int size;
        bool use;
        const char* type;
    } cases[] = {
        {"snapshot_size:0", 10, false, ""},
        {"snapshot_size:25%", 25, false, ""},
        {"snapshot_size:-3", 10, false, ""},
        {"lvm_snapshot_size:20", 20, true, "lvm"},
        {"lvm_snapshot_size:x", 10, false, ""},
        {"snapshot_size:99999999999", 10, false, ""},
        {"snapshot_size:30,snapshot_size:x", 30, false, ""},
    };
    for (const auto& c : cases) {
        auto m = parsed(c.params);
        EXPECT_EQ(m->snapshot_size_, c.size) << c.params;
        EXPECT_EQ(m->use_snapshot_, c.use) << c.params;
        EXPECT_EQ(m->snapshot_type_, c.type) << c.params;
        EXPECT_TRUE(m->special_params_.empty()) << c.params;
    }
}

TEST_F(ParamsTest, SpecialParameters) {
    auto m = parsed(
        "backup_if_shutdown:yes,backup_if_shutdown:no,a:b:c,:x,abc,abc:,"
        "KVD_HASH_LENGTH:1,script_before_snapshot:/no/such/script,empty:");
    std::string value = "untouched";
    EXPECT_TRUE(m->find_special_param("backup_if_shutdown", value));
    EXPECT_EQ(value, "yes");
    EXPECT_TRUE(m->find_special_param("a", value));
    EXPECT_EQ(value, "b:c");
    EXPECT_TRUE(m->find_special_param("", value));
    EXPECT_EQ(value, "x");
    EXPECT_TRUE(m->find_special_param("KVD_HASH_LENGTH", value));
    EXPECT_EQ(m->hash_length_, 256);
    EXPECT_TRUE(m->find_special_param("script_before_snapshot", value));
    EXPECT_EQ(value, "/no/such/script");
    // A script path that does not exist is kept only as a special parameter and never reaches
    // script_before_snapshot_.
    EXPECT_TRUE(m->script_before_snapshot_.empty());
    value = "untouched";
    // A lookup that fails leaves value as it was. "abc:" is not found either, even though it has a
    // colon.
    EXPECT_FALSE(m->find_special_param("abc", value));
    EXPECT_FALSE(m->find_special_param("never", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(m->has_special_param_passed_from_client("abc"));
    EXPECT_TRUE(m->has_special_param_passed_from_client("a"));
}

TEST_F(ParamsTest, ExistingScriptIsKept) {
    auto m = parsed("script_before_snapshot:/bin/sh");
    EXPECT_EQ(m->script_before_snapshot_, "/bin/sh");
}

TEST_F(ParamsTest, BadFrameworkNumberThrows) {
    EXPECT_THROW(parsed("kvd_block_size:abc"), std::invalid_argument);
    EXPECT_THROW(parsed("kvd_hash_length:99999999999"), std::out_of_range);
    TestModule m;
    // Through parse with -e, the same bad number makes parsing return false instead of throwing.
    EXPECT_FALSE(m.parse({"-b", "1", "-e", "kvd_block_size:abc"}));
}

}  // namespace
