/*
 * Tests SecretFile, which is expected to write its secret to a new file at the given path,
 * readable by its owner only, and to remove that file when the object ends. Each test runs in a
 * fresh, uniquely named temporary directory that TearDown removes. Any existing file or symlink at
 * the path, even a dangling one, must be refused with EEXIST and left as it was. A file that
 * cannot be created must raise std::system_error whose message names the path.
 */
#include "common/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = boost::filesystem;

namespace {

class SecretFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("secret-file-%%%%%%%%");
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string content(const std::string& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

// The secret alone, readable by its owner only, whatever the umask; gone with its owner.
TEST_F(SecretFileTest, OwnerOnlyFileHoldingTheSecretRemovedAtTheEnd) {
    // With umask 0 nothing is masked out, so a 0600 mode must come from SecretFile itself.
    const mode_t old_mask = ::umask(0);
    {
        const kv_files::SecretFile file(path("key"), "AQBkey+/==");
        struct stat st {};
        // lstat reports the path itself rather than a link's target, so a symlink would fail the
        // S_ISREG check.
        ASSERT_EQ(::lstat(path("key").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits and drops
        // the file type bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(content(path("key")), "AQBkey+/==");
    }
    ::umask(old_mask);
    EXPECT_FALSE(fs::exists(path("key")));
}

// What stands at the path already is another's: refused, neither followed nor removed.
TEST_F(SecretFileTest, ALinkOrFileAtThePathIsRefusedAndLeftAsItIs) {
    std::ofstream(path("target")) << "kept";
    fs::create_symlink(path("target"), path("link"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    std::ofstream(path("stale")) << "another run's key";
    // A symlink to a file, a dangling symlink and a plain file each must be refused.
    for (const char* name : {"link", "dangling", "stale"}) {
        try {
            const kv_files::SecretFile file(path(name), "s3cret");
            FAIL() << name << ": no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST) << name;
            EXPECT_NE(std::string(e.what()).find(path(name)), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    // The dangling link's target must not have been created, showing that the link was not
    // followed.
    EXPECT_FALSE(fs::exists(path("nowhere")));
    EXPECT_EQ(content(path("target")), "kept");
    EXPECT_EQ(content(path("stale")), "another run's key");
}

TEST_F(SecretFileTest, AFileThatCannotBeMadeThrowsNamingIt) {
    try {
        // The parent directory "none" does not exist, so the file cannot be created.
        const kv_files::SecretFile file(path("none/key"), "s");
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(path("none/key")), std::string::npos) << e.what();
    }
}

}  // namespace
