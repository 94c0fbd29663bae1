// A process's own temporary directory: made under TMPDIR, private, removed with its content
// exactly once, by whichever object holds it last.

#include "common/temporary_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <utility>

namespace {

namespace fs = boost::filesystem;
using kv_files::TemporaryDirectory;

class TemporaryDirectories : public ::testing::Test {
  protected:
    // Points TMPDIR at a new directory for each test, so every directory the class creates can be
    // found and counted there. The old value is saved because the environment is shared by the
    // whole process and TearDown must restore it or unset it.
    void SetUp() override {
        tmpdir_ = fs::temp_directory_path() / fs::unique_path("temporary-directory-%%%%%%%%");
        fs::create_directories(tmpdir_);
        const char* old = ::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        if (had_tmpdir_) old_tmpdir_ = old;
        ASSERT_EQ(::setenv("TMPDIR", tmpdir_.c_str(), 1), 0);
    }
    void TearDown() override {
        if (had_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // Also clears whatever a failed test left behind.
        fs::remove_all(tmpdir_);
    }

    // A directory with a file and a subdirectory inside.
    static TemporaryDirectory filled(const std::string& prefix) {
        TemporaryDirectory directory = TemporaryDirectory::create(prefix);
        fs::create_directories(fs::path(directory.path()) / "sub");
        std::ofstream((fs::path(directory.path()) / "sub" / "file").string()) << "x";
        return directory;
    }

    bool tmpdir_empty() const { return fs::is_empty(tmpdir_); }

    fs::path tmpdir_;
    bool had_tmpdir_ = false;
    std::string old_tmpdir_;
};

TEST_F(TemporaryDirectories, AreMadeUnderTmpdirForTheOwnerAlone) {
    const TemporaryDirectory first = TemporaryDirectory::create("work.");
    const TemporaryDirectory second = TemporaryDirectory::create("work.");
    for (const TemporaryDirectory* d : {&first, &second}) {
        EXPECT_EQ(fs::path(d->path()).parent_path(), tmpdir_);
        EXPECT_EQ(fs::path(d->path()).filename().string().substr(0, 5), "work.");
        struct stat info {};
        ASSERT_EQ(::stat(d->path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Only the permission bits are compared, and 0700 gives the owner alone read, write and
        // search access.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_NE(first.path(), second.path());
}

TEST_F(TemporaryDirectories, GoWithTheirContentOnceTheLastHolderGoes) {
    {
        TemporaryDirectory outer;
        {
            TemporaryDirectory inner = filled("moved.");
            // Move-assigning into an empty holder leaves the source holding no path, so its
            // destructor at the end of the block must remove nothing.
            outer = std::move(inner);
            EXPECT_EQ(inner.path(), "");
        }
        // the moved-from object removed nothing
        ASSERT_TRUE(fs::is_directory(fs::path(outer.path()) / "sub"));
        TemporaryDirectory constructed(std::move(outer));
        EXPECT_TRUE(fs::exists(fs::path(constructed.path()) / "sub" / "file"));
    }
    // Only constructed, the last holder, was left to remove the directory when the outer block
    // ended.
    EXPECT_TRUE(tmpdir_empty());

    TemporaryDirectory replaced = filled("replaced.");
    // Assigning over a holder must remove the directory it held, or "replaced." would still be
    // under TMPDIR at the final check.
    replaced = filled("replacement.");
    EXPECT_EQ(fs::path(replaced.path()).filename().string().substr(0, 12), "replacement.");
    replaced.remove();
    EXPECT_EQ(replaced.path(), "");
    // A second remove on a holder with no path does nothing and does not throw.
    replaced.remove();
    EXPECT_TRUE(tmpdir_empty());
}

TEST_F(TemporaryDirectories, AMissingTmpdirIsAFilesystemError) {
    ASSERT_EQ(::setenv("TMPDIR", (tmpdir_ / "missing").c_str(), 1), 0);
    // When TMPDIR names a directory that does not exist, create reports it by throwing
    // fs::filesystem_error.
    EXPECT_THROW(TemporaryDirectory::create("x."), fs::filesystem_error);
}

}  // namespace
