// The archiver's command lines for backups, restores and replicas. The archiver is absent on
// the build host, so each run fails; the command line is read from the runner's log line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "framework/command_words.h"
#include "test_module.h"

namespace fs = boost::filesystem;

namespace {

// The key list that every backup command carries; the restriction tests append to it.
const std::string kKeys = " -x /opt/korvessa/keys/master-key,/opt/korvessa/keys/secret-key.pem";
// Task secret path prefix; the task id is appended, as TaskSecret checks.
const std::string kSecret = "/opt/korvessa/var/tasks//task_secret_";

class KvfdCommands : public ::testing::Test {
  protected:
    // The table tests call this again for each row, so every row gets a fresh module and a fresh
    // folder.
    void SetUp() override {
        record_logging(&log_);
        owned_ = std::make_unique<TestModule>();
        // table tests set up once per row: the folder of the row before goes first
        if (!dir_.empty()) fs::remove_all(dir_);
        // unique_path replaces each % with a random hex digit, giving a new folder on each call.
        dir_ = fs::temp_directory_path() / fs::unique_path("kvfd-commands-%%%%%%%%");
        fs::create_directories(dir_);
        list_ = (dir_ / "a.kvfd.list").string();
        // The list file must exist and be a regular file, or the backup is refused (see
        // RefusedBackupsRunNothing).
        std::ofstream(list_) << "KVFD file list:\n";
        // A full backup of resource 101; head() and destination() are built from these values.
        auto& o = owned_->options_;
        o.operation = KvModuleOperations::backup;
        o.resource = "101";
        o.resource_list_file = list_;
        o.tmp_operation_directory = "/tmp/w";
        o.archive_name = "a";
        o.media_server = "media";
        o.task_id = "42";
        o.record_id = "77";
        o.restriction_list_path = (dir_ / "restrictions").string();
    }
    void TearDown() override {
        fs::remove_all(dir_);
        quiet_logging();
    }

    // The command line the runner logged, or "" when nothing was run.
    std::string logged_command() const { return logged_after(log_, ":kvfd command: "); }
    // The log is cleared so that only this run's command line is found. The archiver is absent, so
    // the run fails, but its command is logged first.
    std::string backup() {
        log_.clear();
        module().make_backup_locally();
        return logged_command();
    }
    std::string restore(bool replica = false) {
        log_.clear();
        module().make_restore(replica);
        return logged_command();
    }
    // Default hash and block settings as they appear in the command; the double space is part of
    // the expected text, and -c names the list file.
    std::string head() const {
        return "cd / && /opt/korvessa/bin/kvfd -a sha2 -2  -b 16384 -c " + list_;
    }
    std::string destination() const {
        // The meta path joins the work directory with the archive name twice: /tmp/w +
        // /a.snap_dir/a.meta.
        return " -M media -N a -T 42 -s " + kSecret + "42 -m /tmp/w/a.snap_dir/a.meta";
    }

    // Held by pointer so that SetUp can replace the module for each table row.
    std::unique_ptr<TestModule> owned_;
    TestModule& module() { return *owned_; }
    std::vector<std::string> log_;
    fs::path dir_;
    std::string list_;
};

TEST_F(KvfdCommands, DefaultBackup) {
    EXPECT_EQ(backup(), head() + kKeys + " -z None" + destination() + " 2>&1");
}

TEST_F(KvfdCommands, BackupPieces) {
    struct Case {
        const char* name;
        void (*set)(TestModule&);
        std::string expected_tail;  // everything after the head
    };
    const std::string plain_tail = kKeys + " -z None";
    const Case cases[] = {
        {"parallelism 0", [](TestModule& m) { m.options_.parallelism = 0; }, " -p 0" + plain_tail},
        {"pass-through in fixed order",
         [](TestModule& m) {
             // The pass-through pairs come out in a fixed order, worker_parallelism before
             // enable_flexible_dedup, whatever order they were set in.
             m.kvfd_option_values_["enable_flexible_dedup"] = "1";
             m.kvfd_option_values_["worker_parallelism"] = "8";
         },
         " -e worker_parallelism:8,enable_flexible_dedup:1" + plain_tail},
        {"numeric owner, compression, memory threshold",
         [](TestModule& m) {
             m.numeric_owner_ = true;
             // Compression 3 prints as "optimal", the same text compress_mode_str(3) gives.
             m.options_.compress = 3;
             m.options_.memory_threshold = 512;
         },
         kKeys + " --numeric-owner -z optimal --memory-threshold 512"},
        {"incremental",
         [](TestModule& m) {
             // Types 2 and 3 both add -S with the resolved meta file before the compression flag.
             m.options_.backup_type = 2;
             m.options_.resolved_meta_file = "/r/old.meta";
         },
         kKeys + " -S /r/old.meta -z None"},
        {"differential",
         [](TestModule& m) {
             m.options_.backup_type = 3;
             m.options_.resolved_meta_file = "/r/old.meta";
         },
         kKeys + " -S /r/old.meta -z None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row resets the fixture itself and tears it down afterwards, so settings from one
        // row never reach the next.
        SetUp();
        c.set(module());
        EXPECT_EQ(backup(), head() + c.expected_tail + destination() + " 2>&1");
        TearDown();
    }
}

TEST_F(KvfdCommands, HashSettingsInTheHead) {
    module().hash_algorithm_ = "blake";
    module().hash_length_ = 512;
    // -1 shows up as 4294967295, the value -1 takes as a 32-bit unsigned number; hash length 512
    // prints as -5.
    module().block_size_ = -1;
    EXPECT_EQ(backup(), "cd / && /opt/korvessa/bin/kvfd -a blake -5  -b 4294967295 -c " + list_ +
                            kKeys + " -z None" + destination() + " 2>&1");
}

TEST_F(KvfdCommands, LocalRestrictionsExtendTheKeyList) {
    module().options_.local_restrictions = true;
    // With no restriction file, local restrictions add only a trailing comma and no -X.
    EXPECT_EQ(backup(), head() + kKeys + "," + " -z None" + destination() + " 2>&1");

    // The lines vm7, an empty line and vm9 are joined by commas, and the empty line keeps an empty
    // element. -X with the file's path follows the destination.
    std::ofstream(module().options_.restriction_list_path) << "vm7\n\nvm9";
    const std::string& path = module().options_.restriction_list_path;
    EXPECT_EQ(backup(),
              head() + kKeys + ",vm7,,vm9 -z None" + destination() + " -X " + path + " 2>&1");
}

TEST_F(KvfdCommands, AutonomousSignedEncrypted) {
    const std::string key = (dir_ / "key").string();
    // The key file must exist whenever crypto is not "nocrypt".
    std::ofstream(key) << "k";
    module().options_.autonomous = true;
    module().options_.sign_backup = true;
    module().options_.crypto = "aes256";
    module().options_.key_file = key;
    // Autonomous mode replaces the media/task destination with -n (the archive file in the work
    // directory) and the meta path. Signing adds -g, --passin and --sign with the same two key
    // paths as kKeys, and crypto adds -C and -k.
    EXPECT_EQ(backup(), head() + kKeys +
                            " -z None -n /tmp/w/a.kvfd -m /tmp/w/a.snap_dir/a.meta"
                            " -g /tmp/w/a.kvfd.signature --passin /opt/korvessa/keys/master-key"
                            " --sign /opt/korvessa/keys/secret-key.pem -C aes256 -k " +
                            key + " 2>&1");
}

TEST_F(KvfdCommands, NocryptIgnoresTheKeyFile) {
    // With the default crypto "nocrypt", the key file is never checked, so a missing path still
    // gives the plain command.
    module().options_.key_file = "/no/such/key";
    EXPECT_EQ(backup(), head() + kKeys + " -z None" + destination() + " 2>&1");
}

TEST_F(KvfdCommands, RefusedBackupsRunNothing) {
    struct Case {
        const char* name;
        void (*set)(TestModule&);
        const char* error;
    };
    const Case cases[] = {
        {"incremental without reference", [](TestModule& m) { m.options_.backup_type = 2; },
         "bool KvModuleUniversal::make_backup_cmd_common(std::string&): you must define "
         "reference snapshot name (-s option)"},
        {"unknown type", [](TestModule& m) { m.options_.backup_type = 7; },
         "make_backup_cmd_common(std::string&): wrong backup type: 7"},
        {"no key file", [](TestModule& m) { m.options_.crypto = "aes"; },
         "Error: you must define key file"},
        {"missing key file",
         [](TestModule& m) {
             m.options_.crypto = "aes";
             m.options_.key_file = "/no/such/key";
         },
         "Error: there is no key file: /no/such/key"},
        {"missing list file",
         [](TestModule& m) { m.options_.resource_list_file = "/no/such/list"; },
         "make_backup_cmd_common(std::string&): resource list file doesn't exist: /no/such/list"},
        {"list is a directory", [](TestModule& m) { m.options_.resource_list_file = "/tmp"; },
         "make_backup_cmd_common(std::string&): resource list file is not a regular file: /tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.set(module());
        // umask returns the previous mask, so setting 033 here and restoring it afterwards reveals
        // any change made during the run.
        const mode_t before = ::umask(033);
        EXPECT_EQ(backup(), "");
        EXPECT_TRUE(logged(log_, c.error));
        EXPECT_EQ(::umask(before), 033u) << "the mask changes only when the archiver runs";
        TearDown();
    }
}

TEST_F(KvfdCommands, BackupRunLeavesMask077) {
    // umask(before) returns the mask the run left behind, which must be 077.
    const mode_t before = ::umask(0);
    backup();
    EXPECT_EQ(::umask(before), 077u);
}

TEST_F(KvfdCommands, FailedRunLogsCommandAndOutput) {
    // Without the archiver the run fails; the log holds the command line prefixed with the
    // function's signature, and the archiver's output under its own label.
    EXPECT_NE(backup(), "");
    EXPECT_TRUE(logged(log_, "bool KvModuleUniversal::make_backup_locally(): cd / && "));
    EXPECT_TRUE(logged(log_, "kvfd out: "));
}

// Values that the shell would split or run reach the archiver as one word each; ordinary
// values stay bare.
TEST_F(KvfdCommands, HostileValuesBecomeSingleWords) {
    // Values with a space, a separator, a command substitution and option-like text.
    module().options_.media_server = "m s";
    module().options_.archive_name = "a;touch x";
    module().options_.task_id = "$(id)";
    module().kvfd_option_values_["worker_parallelism"] = "1 -d /";
    const std::string cmd = backup();
    // Only values that need it are quoted; the secret path is quoted as one word together with the
    // task id it contains.
    EXPECT_NE(cmd.find(" -M 'm s' -N 'a;touch x' -T '$(id)' -s '" + kSecret + "$(id)'"),
              std::string::npos)
        << cmd;
    EXPECT_NE(cmd.find(" -e 'worker_parallelism:1 -d /'"), std::string::npos) << cmd;
    // The meta path is derived from the archive name, so it is quoted as a whole too.
    EXPECT_NE(cmd.find(" -m '/tmp/w/a;touch x.snap_dir/a;touch x.meta'"), std::string::npos);

    module().options_.media_server = "";
    // An empty value becomes '' so that the option keeps an argument.
    EXPECT_NE(backup().find(" -M '' -N "), std::string::npos);
}

TEST_F(KvfdCommands, Restore) {
    module().options_.operation = KvModuleOperations::restore;
    module().options_.tmp_operation_directory = "/tmp/w/77.rest";
    module().options_.resolved_meta_file = "/tmp/w/77.rest/old backup.snap_dir/x.meta";
    // The restore head has no "cd /" and no -c list file.
    const std::string head = "/opt/korvessa/bin/kvfd -a sha2 -2  -b 16384";
    EXPECT_EQ(restore(), head + " -R 77 -M media -T 42 -s " + kSecret +
                             "42 -m /tmp/w/77\\.rest/old\\ backup\\.snap_dir/x\\.meta"
                             " -d /tmp/w/77\\.rest 2>&1");

    module().options_.autonomous = true;
    module().options_.parallelism = 3;
    module().options_.granular_list = "/g/list";
    module().options_.restore_set_to_numeric = true;
    module().kvfd_option_values_["network_parallelism"] = "2";
    // An autonomous replica restore drops the media, task and secret options and uses -r with the
    // archive name, followed by -E, -p, -f, --set-to-numeric and -e.
    EXPECT_EQ(restore(true), head +
                                 " -r a -d /tmp/w/77\\.rest -E  -p 3 -f /g/list"
                                 " --set-to-numeric -e network_parallelism:2 2>&1");
}

TEST_F(KvfdCommands, RestoreDirectoryWithAControlCharacterIsQuoted) {
    module().options_.autonomous = true;
    module().options_.tmp_operation_directory = "/tmp/a\nb";
    // A newline cannot be escaped with a backslash, so the directory is single-quoted instead; an
    // empty directory also becomes ''.
    EXPECT_NE(restore().find(" -d '/tmp/a\nb' 2>&1"), std::string::npos);
    module().options_.tmp_operation_directory = "";
    EXPECT_NE(restore().find(" -d '' 2>&1"), std::string::npos);
}

TEST_F(KvfdCommands, RestoreKeyFileErrorsCarryTheSignature) {
    module().options_.crypto = "aes";
    // Restore refuses to run without a usable key file, and the errors name make_restore.
    EXPECT_EQ(restore(), "");
    EXPECT_TRUE(logged(log_,
                       "bool KvModuleUniversal::make_restore(const bool&): you must define "
                       "key file"));
    module().options_.key_file = "/no/key";
    EXPECT_EQ(restore(), "");
    EXPECT_TRUE(logged(log_, "make_restore(const bool&): there is no key file: /no/key"));
}

TEST(KvfdCommandParts, CompressionTexts) {
    EXPECT_EQ(TestModule::compress_mode_str(1), "None");
    EXPECT_EQ(TestModule::compress_mode_str(2), "fast");
    EXPECT_EQ(TestModule::compress_mode_str(3), "optimal");
    EXPECT_EQ(TestModule::compress_mode_str(4), "best");
    // Values outside 1..4 give an error text that includes the number.
    EXPECT_EQ(TestModule::compress_mode_str(0), "Wrong or deprecated compression type: 0");
}

TEST(KvfdCommandParts, TaskSecret) {
    std::vector<std::string> log;
    record_logging(&log);
    TestModule module;
    module.options_.task_id = "42";
    EXPECT_EQ(module.get_task_secret(), "/opt/korvessa/var/tasks//task_secret_42");
    EXPECT_TRUE(log.empty());
    module.options_.task_id.clear();
    // An empty task id still yields the prefix, but it logs an error.
    EXPECT_EQ(module.get_task_secret(), "/opt/korvessa/var/tasks//task_secret_");
    EXPECT_TRUE(logged(log, "Error: Task ID is empty"));
    quiet_logging();
}

}  // namespace
