/*
 * Runs TestModule::parse over argument lists and checks the operation and KvModuleOptions fields
 * each option sets. It covers record defaults, the compression range, operation selection, two
 * options sharing one field, the JSON resource list file, and the error text for tokens holding
 * Boost message placeholders. Logging is silenced before each test; tests that read the log record
 * it themselves and silence it again.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "test_module.h"

namespace {

class OptionsTest : public ::testing::Test {
  protected:
    void SetUp() override { quiet_logging(); }
};

TEST_F(OptionsTest, DefaultsOfTheRecord) {
    // A default-constructed record, with no parsing involved.
    const KvModuleOptions o;
    EXPECT_EQ(o.operation, KvModuleOperations::none);
    EXPECT_EQ(o.backup_type, 1u);
    EXPECT_EQ(o.compress, 1);
    EXPECT_EQ(o.crypto, "nocrypt");
    EXPECT_EQ(o.parallelism, 1u);
    EXPECT_EQ(o.remote_user, "root");
}

TEST_F(OptionsTest, FieldsFilledByOptions) {
    TestModule m;
    // -b selects a backup of resource 101 and -2 sets backup type 2; the other options each fill
    // one field.
    ASSERT_TRUE(m.parse({"-2",   "-b", "101",   "-s", "ref.snap", "-d", "/tmp/w", "-n",
                         "arch", "-m", "media", "-T", "77",       "-C", "kuz",    "-k",
                         "key",  "-p", "4",     "-z", "9",        "-j", "--dgst", "-G",
                         "512",  "-i", "patch", "-M", "m.meta",   "-g", "ent"}));
    const auto& o = m.options_;
    EXPECT_EQ(o.operation, KvModuleOperations::backup);
    EXPECT_EQ(o.backup_type, 2u);
    EXPECT_EQ(o.resource, "101");
    EXPECT_EQ(o.reference_snapshot, "ref.snap");
    EXPECT_EQ(o.tmp_operation_directory, "/tmp/w");
    EXPECT_EQ(o.archive_name, "arch");
    EXPECT_EQ(o.media_server, "media");
    EXPECT_EQ(o.task_id, "77");
    EXPECT_EQ(o.crypto, "kuz");
    EXPECT_EQ(o.key_file, "key");
    EXPECT_EQ(o.parallelism, 4u);
    EXPECT_EQ(o.compress, 1);  // out of 1..4
    EXPECT_TRUE(o.local_restrictions);
    EXPECT_TRUE(o.sign_backup);
    EXPECT_EQ(o.memory_threshold, 512u);
    EXPECT_EQ(o.archive_to_patch, "patch");
    EXPECT_EQ(o.meta_file, "m.meta");
    EXPECT_EQ(o.granular_entities, "ent");
    // program_path is "prog" although no argument names it.
    EXPECT_EQ(o.program_path, "prog");
}

TEST_F(OptionsTest, CompressionOutsideOneToFourBecomesOne) {
    const struct {
        const char* given;
        int kept;
    } cases[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"4", 4}, {"5", 1}, {"9", 1}};
    for (const auto& c : cases) {
        TestModule m;
        ASSERT_TRUE(m.parse({"-b", "101", "-z", c.given})) << c.given;
        EXPECT_EQ(m.options_.compress, c.kept) << c.given;
    }
}

TEST_F(OptionsTest, OperationSelection) {
    const struct {
        std::vector<std::string> args;
        KvModuleOperations operation;
        unsigned backup_type;
    } cases[] = {
        {{"-V"}, KvModuleOperations::show_version, 1},
        {{"-t"}, KvModuleOperations::check_client, 1},
        {{"-l"}, KvModuleOperations::list_all_resources, 1},
        {{"-L"}, KvModuleOperations::list_all_resources_with_headers, 1},
        {{"-c"}, KvModuleOperations::list_header_labels, 1},
        {{"-u", "a:b:c"}, KvModuleOperations::update_config, 1},
        {{"-3"}, KvModuleOperations::backup_type_supported, 3},
        {{"-D"}, KvModuleOperations::dedup_supported, 1},
        {{"-a"}, KvModuleOperations::archiving_supported, 1},
        {{"-b", "1", "-3"}, KvModuleOperations::backup, 3},
        {{"-A", "1"}, KvModuleOperations::create_replica, 1},
        {{"-r", "5"}, KvModuleOperations::restore, 1},
        {{"-R", "5"}, KvModuleOperations::apply_replica, 1},
        {{"--show-backup-options"}, KvModuleOperations::show_backup_options, 1},
        {{"--autonomous"}, KvModuleOperations::autonomous_supported, 1},
        {{"--show-module-properties"}, KvModuleOperations::show_module_properties, 1},
        {{"-o"}, KvModuleOperations::list_restore_parameters, 1},
        {{"--delete_from_client_defined_storage", "{}"},
         KvModuleOperations::delete_from_client_defined_storage,
         1},
        {{"--verify_in_client_defined_storage"},
         KvModuleOperations::verify_in_client_defined_storage,
         1},
        {{"-h"}, KvModuleOperations::none, 1},
    };
    for (const auto& c : cases) {
        TestModule m;
        // Stdout is captured so that the output of options such as -V or -h stays out of the test
        // log.
        testing::internal::CaptureStdout();
        const bool ok = m.parse(c.args);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << c.args[0];
        EXPECT_EQ(m.options_.operation, c.operation) << c.args[0];
        // -3 alone selects backup_type_supported, while together with -b it selects a backup;
        // either way the backup type becomes 3. -h parses successfully but leaves the operation as
        // none.
        EXPECT_EQ(m.options_.backup_type, c.backup_type) << c.args[0];
    }
}

TEST_F(OptionsTest, LaterLongNameWinsForASharedField) {
    TestModule m;
    ASSERT_TRUE(m.parse({"-b", "1", "-n", "from-n", "--client-archive", "from-client"}));
    // "client-archive" sorts before "archive-name"? No: notify visits in name order, so the
    // option whose long name sorts later ("client-archive") is stored last.
    EXPECT_EQ(m.options_.archive_name, "from-client");
}

TEST_F(OptionsTest, ReplicaDestinationAndAutonomous) {
    TestModule m;
    ASSERT_TRUE(m.parse({"-R", "5", "-d", "/dest"}));
    // With -R, -d fills replica_destination.
    EXPECT_EQ(m.options_.replica_destination, "/dest");
    TestModule r;
    ASSERT_TRUE(r.parse({"-r", "5", "--autonomous"}));
    EXPECT_TRUE(r.options_.autonomous);
    TestModule d;
    ASSERT_TRUE(d.parse({"-r", "5", "--dgst", "--need_esign"}));
    // With -r, --dgst leaves sign_backup unset, while --need_esign sets need_esign.
    EXPECT_FALSE(d.options_.sign_backup);
    EXPECT_TRUE(d.options_.need_esign);
}

TEST_F(OptionsTest, BackupListFile) {
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(dir);
    const std::string list = (dir / "list.json").string();
    std::ofstream(list) << R"([{"path": "/a", "other": 1}, {"path": "/b"}, {"x": {"path": "/c"}}])";
    TestModule m;
    ASSERT_TRUE(m.parse({"-B", list}));
    // Only the "path" member of each top-level object becomes a resource; other members and nested
    // objects are ignored.
    EXPECT_EQ(m.options_.resource_list.resources_, (std::list<std::string>{"/a", "/b"}));
    // A list holding a path that is not among the resources ("/x") fails the check; an empty list
    // passes.
    EXPECT_FALSE(m.options_.resource_list.check_local_restrictions({"/x", "/b"}));
    EXPECT_TRUE(m.options_.resource_list.check_local_restrictions({}));
    std::ofstream(list, std::ios::trunc) << "{not json";
    TestModule bad;
    // Text that is not valid JSON makes parsing fail.
    EXPECT_FALSE(bad.parse({"-B", list}));
    // Nesting that would overflow the parser's stack is refused as a parse error.
    std::ofstream(list, std::ios::trunc) << std::string(1000000, '[');
    std::vector<std::string> lines;
    record_logging(&lines);
    TestModule deep;
    EXPECT_FALSE(deep.parse({"-B", list}));
    // The error names the file, the position "(1)" and the nesting limit of 1000 levels.
    EXPECT_TRUE(logged(
        lines, "bool ResourceList::parse_json_file(const string&): json parser error: " + list +
                   "(1): nesting deeper than 1000 levels"));
    quiet_logging();
    boost::filesystem::remove_all(dir);
}

// Boost fills its error message by replacing placeholders until none is left: a token that
// holds one must neither hang the parser nor grow its message without end.
TEST_F(OptionsTest, TokensHoldingAPlaceholderOfTheErrorMessage) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-%original_token%"}, "unrecognised option '-%25original_token%25'"},
        {{"--%canonical_option%"}, "unrecognised option '--%25canonical_option%25'"},
        {{"-p", "%value%"}, "the argument ('%25value%25') for option '--parallelism' is invalid"},
        {{"-p", "1%prefix%"},
         "the argument ('1%25prefix%25') for option '--parallelism' is "
         "invalid"},
        // Any other '%' stays as it was given.
        {{"-p", "5%"}, "the argument ('5%') for option '--parallelism' is invalid"},
        {{"-%x"}, "unrecognised option '-%x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> lines;
        record_logging(&lines);
        TestModule m;
        EXPECT_FALSE(m.parse(c.args));
        EXPECT_TRUE(logged(lines, std::string("bool KvModuleUniversal::parse_module_options(int, "
                                              "char**, KvModuleOptions&): ") +
                                      c.message))
            << (lines.empty() ? "" : lines.back());
        quiet_logging();
    }
}

}  // namespace
