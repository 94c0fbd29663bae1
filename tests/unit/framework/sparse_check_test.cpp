// The check of restored files for holes, on real sparse and dense files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "test_module.h"

namespace {

namespace fs = boost::filesystem;

// Every message from check_file_to_restore_for_sparse starts with this prefix, so the expectations
// below match on it.
const std::string kSignature =
    "int KvModuleUniversal::check_file_to_restore_for_sparse(const string&) const: ";

class SparseCheck : public ::testing::Test {
  protected:
    // The dense file holds 1 MiB of written data. The sparse file only gets its size from
    // truncate, 64 << 20 = 67108864 bytes, so it has no data blocks. Its name holds a space and
    // double quotes, to check how the message quotes it.
    void SetUp() override {
        record_logging(&log_);
        dir_ = fs::temp_directory_path() / fs::unique_path("sparse-check-%%%%%%%%");
        fs::create_directories(dir_);
        module_.options_.tmp_operation_directory = dir_.string();
        dense_ = (dir_ / "dense.img").string();
        std::ofstream(dense_) << std::string(1 << 20, 'd');
        sparse_ = (dir_ / "sparse \"disk\".img").string();
        { std::ofstream create(sparse_); }
        EXPECT_EQ(truncate(sparse_.c_str(), 64 << 20), 0);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        quiet_logging();
    }
    std::string log_text() const {
        std::string text;
        for (const auto& line : log_) text += line;
        return text;
    }

    TestModule module_;
    std::vector<std::string> log_;
    fs::path dir_;
    std::string dense_;
    std::string sparse_;
};

// 0 means the file passes. 7 is the result for a file with holes, which fails the restore.
TEST_F(SparseCheck, WholeFilesPassAndHolesFailTheRestore) {
    EXPECT_EQ(module_.check_file_to_restore_for_sparse(dense_), 0);
    EXPECT_TRUE(log_.empty()) << log_text();

    EXPECT_EQ(module_.check_file_to_restore_for_sparse(sparse_), 7);
    // Double quotes in the path appear backslash-escaped inside the quoted name in the message.
    const std::string quoted = (dir_ / "sparse \\\"disk\\\".img").string();
    const std::string expected = kSignature + "file \"" + quoted +
                                 "\" is a sparse file, i.e. it doesn't contain all the data "
                                 "required for restore. Probably it is not enough free space in a "
                                 "\"" +
                                 dir_.string() + "\" folder. Free space is: ";
    ASSERT_EQ(log_.size(), 1u);
    const auto at = log_[0].find(expected);
    ASSERT_NE(at, std::string::npos) << log_[0] << "\n" << expected;
    // a percentage with six decimals, then the end of the statement
    const std::string percent = log_[0].substr(at + expected.size());
    // The first non-digit must be the decimal point, so the value starts with an integer part. Six
    // digits follow the point, then "% ".
    EXPECT_EQ(percent.find_first_not_of("0123456789"), percent.find('.')) << log_[0];
    EXPECT_EQ(percent.substr(percent.find('.') + 7, 2), "% ") << log_[0];
}

TEST_F(SparseCheck, WhatCannotBeExaminedIsLetThrough) {
    const std::string missing = (dir_ / "missing").string();
    // A file that cannot be examined returns 0, so it is let through with a logged reason.
    EXPECT_EQ(module_.check_file_to_restore_for_sparse(missing), 0);
    EXPECT_TRUE(logged(log_, kSignature + "unable to check sparse status of \"" + missing +
                                 "\" file, error: No such file or directory"))
        << log_text();

    log_.clear();
    module_.options_.tmp_operation_directory = (dir_ / "gone").string();
    // When the free-space query fails, the sparse file still fails with 7, and the message shows
    // the free space as Unknown.
    EXPECT_EQ(module_.check_file_to_restore_for_sparse(sparse_), 7);
    EXPECT_TRUE(logged(log_, kSignature + "unable to get space info of \"" +
                                 (dir_ / "gone").string() + "\", error: No such file or directory"))
        << log_text();
    EXPECT_TRUE(logged(log_, "folder. Free space is: Unknown")) << log_text();
}

}  // namespace
