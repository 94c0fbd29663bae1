// Work files: names, snapshot packing with the real /bin/tar, the restore directory, the
// archiver's file list, the restriction list and the closing steps.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <fstream>
#include <sstream>

#include "framework/command_words.h"
#include "test_module.h"

namespace fs = boost::filesystem;

namespace {

// Reads the whole file into a string so it can be compared in one expectation.
std::string read(const fs::path& path) {
    std::ifstream file(path.string());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text) {
    // Parent directories are created first, so tests can place files inside work directories that
    // do not exist yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path.string()) << text;
}

class WorkFiles : public ::testing::Test {
  protected:
    // Each test gets its own randomly named root under the system temp directory. TearDown removes
    // it with everything inside.
    void SetUp() override {
        record_logging(&log_);
        root_ = fs::temp_directory_path() / fs::unique_path("work-files-%%%%%%%%");
        fs::create_directories(root_);
    }
    void TearDown() override {
        fs::remove_all(root_);
        quiet_logging();
    }

    // A module whose temporary directory is root/sub.
    std::unique_ptr<TestModule> module(const std::string& sub, const std::string& name = "a") {
        // The module's temporary directory is created here, so the work files the module names
        // under it have an existing place to go.
        auto m = std::make_unique<TestModule>();
        m->options_.tmp_operation_directory = (root_ / sub).string();
        m->options_.archive_name = name;
        fs::create_directories(root_ / sub);
        return m;
    }

    // A snapshot file name.snap in root/sub holding name.meta with the given text.
    fs::path make_snapshot(const std::string& sub, const std::string& name,
                           const std::string& meta) {
        // The meta file goes into the module's snapshot directory, root/sub/name.snap_dir, which
        // is then packed into root/sub/name.snap. That path is returned.
        auto m = module(sub, name);
        write(fs::path(m->snapshot_directory_path()) / (name + ".meta"), meta);
        EXPECT_EQ(m->pack_snapshot_file(), 0);
        return m->snapshot_filename();
    }

    std::vector<std::string> log_;
    fs::path root_;
};

// For tmp "/tmp/w" and name "a", every work file sits under /tmp/w. The snapshot directory
// a.snap_dir holds a.meta and leveldb. Autonomous mode adds ".kvfd" to the archive and signature
// names only.
TEST(WorkFileNames, FollowTheDirectoryAndName) {
    TestModule m;
    m.options_.tmp_operation_directory = "/tmp/w";
    m.options_.archive_name = "a";
    EXPECT_EQ(m.archive_filename(), "/tmp/w/a");
    EXPECT_EQ(m.snapshot_filename(), "/tmp/w/a.snap");
    EXPECT_EQ(m.snapshot_directory_path(), "/tmp/w/a.snap_dir");
    EXPECT_EQ(m.meta_filename(), "/tmp/w/a.snap_dir/a.meta");
    EXPECT_EQ(m.leveldb_directory_path(), "/tmp/w/a.snap_dir/leveldb");
    EXPECT_EQ(m.archive_sign_filename(), "/tmp/w/a.signature");
    m.options_.autonomous = true;
    EXPECT_EQ(m.archive_filename(), "/tmp/w/a.kvfd");
    EXPECT_EQ(m.archive_sign_filename(), "/tmp/w/a.kvfd.signature");
}

// Each listed special character gets exactly one backslash before it, and a backslash is doubled.
// "/-_=,", a tab and the empty string come out unchanged.
TEST(ShieldString, EscapesEachSpecialCharacterOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/my dir/a.b", "/tmp/my\\ dir/a\\.b"},
        {"a\\b", "a\\\\b"},
        {"/-_=,", "/-_=,"},
        {" \\'\"^*?[]{}><|;&$!()`~#:@.%",
         "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\:\\@\\.\\%"},
        {"tab\there", "tab\there"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.first;
        shield_string_for_command(text);
        EXPECT_EQ(text, c.second) << c.first;
    }
}

TEST(ShieldString, WordsWithControlCharactersOrEmptyAreQuoted) {
    // A plain word is backslash-escaped. A word with a control character, or an empty word, is
    // wrapped in single quotes instead. An inner single quote is then written as '\''.
    EXPECT_EQ(shielded_word("/tmp/a b"), "/tmp/a\\ b");
    EXPECT_EQ(shielded_word("/tmp/a\nb"), "'/tmp/a\nb'");
    EXPECT_EQ(shielded_word("it's\t"), "'it'\\''s\t'");
    EXPECT_EQ(shielded_word(""), "''");
}

// The snapshot unpacks into root/new/base.snap_dir, named after its meta file "base" and not after
// the module's name "next". reference_snapshot_directory_ and resolved_meta_file point there.
TEST_F(WorkFiles, PackAndUnpackRoundTrip) {
    const fs::path snap = make_snapshot("old", "base", "meta text");
    ASSERT_TRUE(fs::exists(snap));

    auto m = module("new", "next");
    ASSERT_EQ(m->unpack_snapshot_file(snap.string()), 0);
    const fs::path dir = root_ / "new" / "base.snap_dir";
    EXPECT_EQ(m->reference_snapshot_directory_, dir.string());
    EXPECT_EQ(m->options_.resolved_meta_file, (dir / "base.meta").string());
    EXPECT_EQ(read(dir / "base.meta"), "meta text");
    EXPECT_FALSE(fs::exists(snap)) << "the obsolete snapshot file is removed";
    EXPECT_TRUE(logged(log_, "Info: Removing obsolete snapshot file: " + snap.string()));
}

TEST_F(WorkFiles, AutonomousUnpackKeepsTheSnapshotFile) {
    const fs::path snap = make_snapshot("old", "base", "m");
    auto m = module("new");
    m->options_.autonomous = true;
    // In autonomous mode, unpacking does not remove the source .snap file.
    ASSERT_EQ(m->unpack_snapshot_file(snap.string()), 0);
    EXPECT_TRUE(fs::exists(snap));
}

TEST_F(WorkFiles, UnpackReplacesAnExistingDirectory) {
    const fs::path snap = make_snapshot("old", "base", "fresh");
    auto m = module("new");
    write(root_ / "new" / "base.snap_dir" / "stale.meta", "stale");
    // Before extraction, the existing base.snap_dir is removed whole, so the stale file disappears
    // and a warning is logged.
    ASSERT_EQ(m->unpack_snapshot_file(snap.string()), 0);
    EXPECT_FALSE(fs::exists(root_ / "new" / "base.snap_dir" / "stale.meta"));
    EXPECT_EQ(read(m->options_.resolved_meta_file), "fresh");
    EXPECT_TRUE(logged(log_,
                       "Warning: int KvModuleUniversal::unpack_snapshot_file(const string&): "
                       "Removing already existing directory "));
}

TEST_F(WorkFiles, UnpackFailures) {
    auto m = module("w");
    // A meta file is only recorded, whether it exists or not.
    EXPECT_EQ(m->unpack_snapshot_file("/no/such/x.meta"), 0);
    EXPECT_EQ(m->options_.resolved_meta_file, "/no/such/x.meta");

    // 12 is the failure result. ".tar" is not an accepted extension, and the logged path escapes
    // its inner quote.
    EXPECT_EQ(m->unpack_snapshot_file("/tmp/x\"y.tar"), 12);
    EXPECT_TRUE(logged(log_, "Error: Invalid snapshot file extension: \"/tmp/x\\\"y.tar\""));

    write(root_ / "bad.snap", "not a tar file");
    // A file with the right extension that tar cannot read also gives 12, and the logged line
    // shows the tar command.
    EXPECT_EQ(m->unpack_snapshot_file((root_ / "bad.snap").string()), 12);
    EXPECT_TRUE(logged(log_, "unpack_snapshot_file(const string&): command: '/bin/tar xzf "));

    // A snapshot without a meta file.
    auto empty = module("empty", "e");
    write(fs::path(empty->snapshot_directory_path()) / "other.txt", "x");
    // Packing accepts a directory without a meta file. The missing meta only surfaces when the
    // snapshot is unpacked.
    ASSERT_EQ(empty->pack_snapshot_file(), 0);
    EXPECT_EQ(m->unpack_snapshot_file(empty->snapshot_filename()), 12);
    EXPECT_TRUE(logged(log_,
                       "int KvModuleUniversal::unpack_snapshot_file(const string&)Snapshot "
                       "doesn't contain any metafile!"));
}

TEST_F(WorkFiles, PackWithoutSnapshotDirectoryFails) {
    auto m = module("w");
    // With no snapshot directory to pack, the result is 12.
    EXPECT_EQ(m->pack_snapshot_file(), 12);
    EXPECT_TRUE(logged(log_, "Error: Unable to pack snapshot file: "));
}

// Paths that a shell would split or expand still pack and unpack, and run nothing.
TEST_F(WorkFiles, HostilePathsStayPaths) {
    // The name mixes spaces, single quotes, $( ) and a semicolon. If a shell interpreted it, touch
    // would create "pwned" in the working directory or under root, and both are checked.
    const std::string odd = "dir with 'q' $(touch pwned) ;x";
    const fs::path snap = make_snapshot(odd, "na me", "m");
    ASSERT_TRUE(fs::exists(snap));
    auto m = module(odd + " next", "b");
    ASSERT_EQ(m->unpack_snapshot_file(snap.string()), 0);
    EXPECT_EQ(read(m->options_.resolved_meta_file), "m");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(WorkFiles, RestoreDirectory) {
    auto m = module("w");
    m->options_.record_id = "77";
    // For a non-autonomous module, the restore directory is record_id + ".rest" under the temp
    // directory. It is created, and tmp_operation_directory is replaced by it.
    EXPECT_EQ(m->define_restore_directory(), 0);
    EXPECT_EQ(m->options_.tmp_operation_directory, (root_ / "w" / "77.rest").string());
    EXPECT_TRUE(fs::is_directory(root_ / "w" / "77.rest"));

    // In these rows, the text after the first _full_ (either case) up to the next underscore or
    // ".kvfd" names the directory. A name without it uses its stem, so "/store/vm7.kvfd" gives
    // vm7.
    const std::pair<const char*, const char*> autonomous[] = {
        {"vm7_full_2024_full_x.kvfd", "2024"},
        {"/store/vm7.kvfd", "vm7"},
        {"vm7_FULL_2025.kvfd", "2025"},
    };
    for (const auto& c : autonomous) {
        auto a = module("w");
        a->options_.autonomous = true;
        a->options_.archive_name = c.first;
        EXPECT_EQ(a->define_restore_directory(), 0);
        EXPECT_EQ(a->options_.tmp_operation_directory,
                  (root_ / "w" / (std::string(c.second) + ".rest")).string());
    }

    auto patch = module("w");
    patch->options_.archive_to_patch = "missing";
    // A missing archive_to_patch catalog returns 1 and creates no restore directory.
    EXPECT_EQ(patch->define_restore_directory(), 1);
    EXPECT_FALSE(fs::exists(root_ / "w" / "missing.rest"));
    EXPECT_TRUE(logged(log_, "catalog 'archive to patch' doesn't exist: "));
}

TEST_F(WorkFiles, FileListIsWrittenInKeyOrder) {
    auto m = module("w");
    const std::string list = (root_ / "w" / "a.kvfd.list").string();
    // Records come from a std::map, so /a is written before /b whatever the initializer order. The
    // header is written once, and each record becomes "   key : value".
    ASSERT_TRUE(m->add_to_kvfd_list_file(list, {{"/b", "vdb.img"}, {"/a", "vm.config"}}, false));
    EXPECT_EQ(read(list), "KVFD file list:\n   /a : vm.config\n   /b : vdb.img\n");
    // With append set, the new record is added after the existing ones without another header.
    ASSERT_TRUE(m->add_to_kvfd_list_file(list, {{"/c", "vdc.img"}}, true));
    EXPECT_EQ(read(list), "KVFD file list:\n   /a : vm.config\n   /b : vdb.img\n   /c : vdc.img\n");
    EXPECT_TRUE(logged(log_, "Info: Adding record to kvfd file list: /b : vdb.img"));
}

TEST_F(WorkFiles, FileListFailures) {
    auto m = module("w");
    // A missing parent directory makes creation fail, with "can't create" logged.
    EXPECT_FALSE(m->add_to_kvfd_list_file((root_ / "no" / "dir" / "l").string(), {}, false));
    EXPECT_TRUE(logged(log_, ": can't create kvfd list file"));
    // A device at the path is not written into either: the list is made new or not at all.
    std::map<std::string, std::string> records;
    for (int i = 0; i < 2000; ++i) records["/disk/" + std::to_string(i)] = "name";
    EXPECT_FALSE(m->add_to_kvfd_list_file("/dev/full", records, false));
}

// The list is made new: a link or another run's file at its path is refused and left as it
// is, and an append never follows a link either.
TEST_F(WorkFiles, FileListIsNeverWrittenThroughWhatStandsThere) {
    auto m = module("w");
    const fs::path outside = root_ / "outside";
    write(outside, "kept");
    const fs::path link = root_ / "w" / "l.kvfd.list";
    fs::create_symlink(outside, link);
    const fs::path other = root_ / "w" / "o.kvfd.list";
    write(other, "another run's list");
    for (const fs::path& path : {link, other}) {
        // made starts true so that the expectation sees the call set it to false. That shows the
        // call did not create the file at either path.
        bool made = true;
        EXPECT_FALSE(m->add_to_kvfd_list_file(path.string(), {{"/a", "vm.config"}}, false, &made))
            << path;
        EXPECT_FALSE(made) << path;
    }
    // Appending through the link is refused too, and both targets keep their text.
    EXPECT_FALSE(m->add_to_kvfd_list_file(link.string(), {{"/a", "vm.config"}}, true));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(outside), "kept");
    EXPECT_EQ(read(other), "another run's list");
    EXPECT_TRUE(logged(log_, "File exists; the file there is left as it is"));
}

// A list that a full disk cuts short is reported, and as made by the call, so that its caller
// removes it.
TEST_F(WorkFiles, AListCutShortIsReportedAsMadeHere) {
    auto m = module("w");
    const std::string list = (root_ / "w" / "a.kvfd.list").string();
    std::map<std::string, std::string> records;
    for (int i = 0; i < 200; ++i) records["/disk/" + std::to_string(i)] = "name";
    // Saved so the file-size limit can be restored right after the call, before later output could
    // hit it.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored, because its default action would end the process once a write passes the
    // limit. With it ignored, the write fails with EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Each record line takes at least 18 bytes ("   /disk/0 : name\n"), so 200 records need at
    // least 3600 bytes. The file is cut at the 1000-byte limit.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool made = false;
    const bool written = m->add_to_kvfd_list_file(list, records, false, &made);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_TRUE(made);
    EXPECT_EQ(fs::file_size(list), 1000u);
    EXPECT_TRUE(logged(log_, "can't write kvfd list file: " + list + ": File too large"));
}

TEST_F(WorkFiles, RestrictionListEntriesAreKeptExactly) {
    auto m = module("w");
    m->options_.restriction_list_path = (root_ / "restrictions").string();
    // A missing restriction file yields an empty list.
    EXPECT_TRUE(m->read_local_restrictions().empty());
    write(root_ / "restrictions", "vm1\r\n\nvm 2\nlast");
    // Lines are kept exactly, so "\r" and empty lines stay. "vm1" therefore does not match the
    // entry "vm1\r" and passes, while "last" matches and is refused.
    EXPECT_EQ(m->read_local_restrictions(),
              (std::vector<std::string>{"vm1\r", "", "vm 2", "last"}));
    m->options_.resource = "vm1";
    EXPECT_TRUE(m->check_local_restrictions());
    m->options_.resource = "last";
    EXPECT_FALSE(m->check_local_restrictions());
}

TEST_F(WorkFiles, CloseBackupPrintsResultsAndCleansUp) {
    auto m = module("w");
    m->options_.resource = "vm1";
    // backup_type 2 is what makes the final message read "incremental".
    m->options_.backup_type = 2;
    write(m->meta_filename(), "meta");
    fs::create_directories(m->leveldb_directory_path());
    m->reference_snapshot_directory_ = (root_ / "w" / "old.snap_dir").string();
    fs::create_directories(m->reference_snapshot_directory_);

    testing::internal::CaptureStdout();
    // close_backup packs the snapshot directory into a.snap, removes that directory and the
    // reference snapshot directory, and prints three result lines.
    EXPECT_TRUE(m->close_backup(false));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string t = (root_ / "w").string();
    EXPECT_EQ(out, "MAIN ARCHIVE FILENAME:" + t + "/a.snap\nMAIN SNAPSHOT FILENAME:" + t +
                       "/a.snap\nMAIN ARCHIVE SIGN FILENAME:" + t + "/a.signature\n");
    EXPECT_TRUE(fs::exists(m->snapshot_filename()));
    EXPECT_FALSE(fs::exists(m->snapshot_directory_path()));
    EXPECT_FALSE(fs::exists(root_ / "w" / "old.snap_dir"));
    EXPECT_TRUE(logged(log_,
                       "Info: The task to make an incremental backup of resource 'vm1' "
                       "completed successfully\n\n"));
}

TEST_F(WorkFiles, CloseBackupFailsWhenTheSnapshotCannotBePacked) {
    auto m = module("w");
    testing::internal::CaptureStdout();
    // With no snapshot directory, packing fails, close_backup returns false and nothing is
    // printed.
    EXPECT_FALSE(m->close_backup(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logged(log_,
                       "bool KvModuleUniversal::close_backup(const bool&): can't create the "
                       "main snapshot file: "));
}

TEST_F(WorkFiles, CloseRestoreRemovesTheDirectoryOnlyForTheLastStep) {
    for (bool last : {false, true}) {
        auto m = module("w");
        m->options_.operation = KvModuleOperations::restore;
        m->options_.record_id = "9";
        ASSERT_EQ(m->define_restore_directory(), 0);
        write(fs::path(m->options_.tmp_operation_directory) / "disk.img", "x");
        m->last_file_ = last;
        // close_restore removes the restore directory 9.rest only when last_file_ is set.
        m->close_restore();
        EXPECT_EQ(fs::exists(root_ / "w" / "9.rest"), !last);
        EXPECT_TRUE(fs::exists(root_ / "w")) << "the -d directory itself stays";
    }
}

}  // namespace
