// Free space and sizes on real files: regular, sparse, symbolic links and a directory. (A block
// device would need a device of the host's own; it is not made here.)

#include "common/file_sizes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;
using namespace kv_utils_common;

// Each test gets a fresh directory holding a 5000-byte regular file and a symbolic link to it, and
// TearDown removes the whole directory.
class FileSizes : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("file-sizes-%%%%%%%%");
        fs::create_directories(dir_);
        file_ = (dir_ / "file").string();
        std::ofstream(file_) << std::string(5000, 'x');
        link_ = (dir_ / "link").string();
        // The link target is the relative text "file", which is why get_symlink_size expects 4
        // bytes.
        fs::create_symlink("file", link_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Free space as an unprivileged user sees it on the directory's file system: available blocks
    // times block size. It is used to build needs that exceed it.
    unsigned long long available() const {
        struct statfs info {};
        EXPECT_EQ(statfs(dir_.c_str(), &info), 0);
        return static_cast<unsigned long long>(info.f_bavail) * info.f_bsize;
    }

    fs::path dir_;
    std::string file_;
    std::string link_;
};

TEST_F(FileSizes, SizesByFileType) {
    EXPECT_EQ(get_file_size(file_), 5000);
    EXPECT_EQ(get_file_size(link_), 5000);  // followed
    EXPECT_EQ(get_symlink_size(link_), 4);  // the text "file"

    // The error cases print to stderr and return 0, and capturing keeps that output for the
    // message checks below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_file_size(dir_.string()), 0);
    EXPECT_EQ(get_file_size((dir_ / "missing").string()), 0);
    EXPECT_EQ(get_symlink_size(file_), 0);
    EXPECT_EQ(get_symlink_size((dir_ / "missing").string()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("get_file_size: wrong input file type" + dir_.string() + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("get_file_size: open input_file: " + (dir_ / "missing").string() +
                       ": : No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("get_symlink_size: wrong input file type" + file_ + " is not a link!\n"),
              std::string::npos)
        << err;
}

TEST_F(FileSizes, AFifoWithoutWriterHoldsNothing) {
    const std::string fifo = (dir_ / "fifo").string();
    // With no writer on the FIFO, get_file_size reports a wrong file type, and check_free_space
    // fails because lseek cannot seek on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_file_size(fifo), 0);
    EXPECT_FALSE(check_free_space(dir_.string(), fifo));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("get_file_size: wrong input file type" + fifo + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Can't lseek: " + fifo + ": Illegal seek\n"), std::string::npos) << err;
}

TEST_F(FileSizes, FreeSpaceAgainstNeedAndFile) {
    EXPECT_TRUE(check_free_space(dir_.string(), 0ull));
    EXPECT_TRUE(check_free_space(dir_.string(), file_));
    // Adding 2^40 bytes to the available space gives a need that cannot fit even if free space
    // shifts a little meanwhile.
    EXPECT_FALSE(check_free_space(dir_.string(), available() + (1ull << 40)));

    // a sparse file larger than the free space counts with its full size
    const std::string sparse = (dir_ / "sparse").string();
    { std::ofstream create(sparse); }
    // truncate extends the empty file past the free space without writing data, so only its
    // apparent size can make check_free_space refuse it.
    ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(available() + (1ull << 40))), 0);
    EXPECT_FALSE(check_free_space(dir_.string(), sparse));

    testing::internal::CaptureStderr();
    // A missing directory fails statfs and a missing file fails to open, and both make
    // check_free_space return false with the messages below.
    EXPECT_FALSE(check_free_space((dir_ / "missing").string(), 0ull));
    EXPECT_FALSE(check_free_space(dir_.string(), (dir_ / "missing").string()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't call statfs for: " + (dir_ / "missing").string() +
                       ": No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find("Can't open: " + (dir_ / "missing").string() + ": No such file or directory\n"),
        std::string::npos)
        << err;
}

}  // namespace
