// Adding special files to an existing archive: the file list written and the archiver's command
// line. The command is run in a directory that does not exist, so the archiver never starts.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "test_module.h"

namespace {

namespace fs = boost::filesystem;

// Prefix of the operation's own log lines, used to find them in log_.
const std::string kSignature = "bool KvModuleUniversal::append_some_special(): ";
// Fixed start of every expected command, with the double blank written as the command line holds
// it.
const std::string kKvfd = "/opt/korvessa/bin/kvfd -a sha2 -2  -b 16384";

class AppendSpecial : public ::testing::Test {
  protected:
    void SetUp() override {
        // Log messages are collected into log_ for the checks.
        record_logging(&log_);
        dir_ = fs::temp_directory_path() / fs::unique_path("append-special-%%%%%%%%");
        fs::create_directories(dir_);
        // This directory inside dir_ is never created.
        tmp_ = (dir_ / "no such dir").string();
        list_ = (dir_ / "a.kvfd.list").string();
        auto& o = module_.options_;
        o.tmp_operation_directory = tmp_;
        o.archive_name = "a";
        o.media_server = "media";
        o.task_id = "42";
        o.resource_list_file = list_;
        // Given out of path order; the written list is expected sorted, with /x/a first.
        module_.special_files_ = {{"/x/b", "b1"}, {"/x/a", "a1"}};
    }
    void TearDown() override {
        fs::remove_all(dir_);
        quiet_logging();
    }
    // The command line the operation logged before running it, or "".
    std::string logged_command() const {
        return logged_after(log_, kSignature + "Execute command:");
    }
    std::string list_text() const {
        std::ifstream file(list_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TestModule module_;
    std::vector<std::string> log_;
    fs::path dir_;
    std::string tmp_;
    std::string list_;
};

TEST_F(AppendSpecial, CommandLines) {
    // Every command begins by changing into tmp_.
    const std::string cd = "cd '" + tmp_ + "' && " + kKvfd;
    const std::string meta = "'" + tmp_ + "/a.snap_dir/a.meta'";
    const std::string key = (dir_ / "key").string();
    // The key file must exist, or the operation stops before building the command, as
    // MissingKeyFileStopsBeforeTheArchiver shows.
    std::ofstream(key) << "key";
    const struct {
        const char* name;
        void (*setup)(KvModuleOptions&, const std::string& key);
        std::string command;
    } cases[] = {
        {"defaults", [](KvModuleOptions&, const std::string&) {},
         cd + " -U a --add " + list_ +
             " -M media -T 42 -s /opt/korvessa/var/tasks//task_secret_42 -m " + meta + " -z None"},
        {"autonomous",
         [](KvModuleOptions& o, const std::string&) {
             o.autonomous = true;
             o.compress = 0;
         },
         cd + " -u '" + tmp_ + "/a.kvfd' --add " + list_},
        {"every option",
         [](KvModuleOptions& o, const std::string& key) {
             o.sign_backup = true;
             o.parallelism = 4;
             o.crypto = "kuznyechik";
             o.key_file = key;
             o.compress = 3;
             o.memory_threshold = 100;
         },
         cd + " -U a --add " + list_ +
             " -M media -T 42 -s /opt/korvessa/var/tasks//task_secret_42 -m " + meta + " -g '" +
             tmp_ +
             "/a.signature' --passin /opt/korvessa/keys/master-key --sign "
             "/opt/korvessa/keys/secret-key.pem -p 4 -C kuznyechik -k " +
             key + " -z optimal --memory-threshold 100"},
    };
    for (const auto& c : cases) {
        // A fresh module per case copies the fixture's options, so one case's setup cannot leak
        // into the next.
        TestModule module(module_.options_);
        module.special_files_ = module_.special_files_;
        c.setup(module.options_, key);
        log_.clear();
        // The list file is removed first, so list_text shows what this case's run wrote.
        fs::remove(list_);  // each case makes the list anew
        // The cd into the missing directory fails, so the operation reports failure.
        EXPECT_FALSE(module.append_some_special()) << c.name;
        EXPECT_EQ(logged_command(), c.command) << c.name;
        // the Error line shrinks runs of blanks to one
        std::string shrunk = c.command;
        // "-2  -b" is 6 characters and becomes the 5-character "-2 -b".
        shrunk.replace(shrunk.find("-2  -b"), 6, "-2 -b");
        EXPECT_TRUE(logged(log_, "Error: base_backup command: " + shrunk)) << c.name;
        EXPECT_TRUE(logged(log_, "Error: base_backup command result: ")) << c.name;
        // Entries appear in path order, whatever the order of special_files_.
        EXPECT_EQ(list_text(), "KVFD file list:\n   /x/a : a1\n   /x/b : b1\n") << c.name;
    }
}

TEST_F(AppendSpecial, NothingToAddOrNowhereToListIt) {
    TestModule empty(module_.options_);
    // With no special files the operation succeeds, logs nothing and writes no list.
    EXPECT_TRUE(empty.append_some_special());
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(fs::exists(list_));

    // With files but no list path it fails before logging any command.
    module_.options_.resource_list_file.clear();
    EXPECT_FALSE(module_.append_some_special());
    EXPECT_TRUE(logged(log_, kSignature + "options_.resource_list_file is empty"));
    EXPECT_EQ(logged_command(), "");
}

TEST_F(AppendSpecial, MissingKeyFileStopsBeforeTheArchiver) {
    module_.options_.crypto = "kuznyechik";
    module_.options_.key_file = (dir_ / "missing-key").string();
    EXPECT_FALSE(module_.append_some_special());
    // The missing key is reported and no command line is logged.
    EXPECT_TRUE(logged(log_, "Error: there is no key file: " + (dir_ / "missing-key").string()));
    EXPECT_EQ(logged_command(), "");
}

}  // namespace
