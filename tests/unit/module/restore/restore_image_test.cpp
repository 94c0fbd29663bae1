// The files a restore hands to the platform: a link of any kind, a file of another type or an
// image that is not what the backup recorded (another size, a backing file, an external data
// file, unreadable in its format) is refused; the image is read in its recorded format only.

#include "isp_vmmanager/restore/restore_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

// Each test gets its own temporary directory. Images go in "rest", and "outside" sits beside it as
// a target for links that leave the directory.
class RestoreImageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("restore-image-%%%%%%%%");
        fs::create_directories(dir_);
        outside_ = (dir_ / "outside").string();
        write(outside_, "bytes outside");
        fs::create_directories(dir_ / "rest");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / "rest" / name).string(); }
    static void write(const std::string& file, const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, before any
        // check reads the file.
        std::ofstream(file, std::ios::binary) << text;
    }

    fs::path dir_;
    std::string outside_;
};

TEST_F(RestoreImageFiles, OnlyAFileOfItsOwn) {
    write(path("vda"), "image of vda");
    ASSERT_EQ(::symlink(outside_.c_str(), path("to-outside").c_str()), 0);
    ASSERT_EQ(::symlink("vda", path("to-vda").c_str()), 0);
    ASSERT_EQ(::link(outside_.c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directories(path("dir"));
    const std::pair<const char*, const char*> cases[] = {
        {"vda", ""},
        {"to-outside", "is a symbolic link"},
        {"to-vda", "is a symbolic link"},
        {"hard", "has other names (hard links)"},
        {"fifo", "is not a regular file"},
        {"dir", "is not a regular file"},
        {"absent", "can't be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        // An empty string means the file is usable; any other text says why it is not. Even
        // "to-vda", a link to a usable image in the same directory, is refused. A missing file
        // reports the system's error text.
        EXPECT_EQ(restore_image::check_file(path(c.first)), c.second) << c.first;
    }
}

TEST_F(RestoreImageFiles, HardLinksOnlyAmongTheImagesOfTheDirectory) {
    // Two identical disks handed back as two names of one file are usable; a third name
    // elsewhere, or one that is no image's (the metadata), is not.
    write(path("vda"), "image of two identical disks");
    ASSERT_EQ(::link(path("vda").c_str(), path("vdb").c_str()), 0);
    EXPECT_EQ(restore_image::check_file(path("vda")), "");
    EXPECT_EQ(restore_image::check_file(path("vdb")), "");
    const std::pair<std::string, std::string> third_names[] = {
        {(dir_ / "elsewhere").string(), "outside the directory"},
        {path("vm.config"), "the metadata's name"},
    };
    for (const auto& name : third_names) {
        // Each third name is removed again before the next case, so vda and vdb go back to being
        // the only two names.
        ASSERT_EQ(::link(path("vda").c_str(), name.first.c_str()), 0);
        EXPECT_EQ(restore_image::check_file(path("vdb")), "has other names (hard links)")
            << name.second;
        ASSERT_EQ(::unlink(name.first.c_str()), 0);
    }
}

TEST_F(RestoreImageFiles, ReadNeverThroughALink) {
    write(path("record"), "{}");
    ASSERT_EQ(::symlink(outside_.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::link(outside_.c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::string text = "untouched";
    bool missing = true;
    // On success the content replaces text and missing is false. The 16 is the most bytes the file
    // may have.
    EXPECT_EQ(restore_image::read_file(path("record"), 16, text, missing), "");
    EXPECT_EQ(text, "{}");
    EXPECT_FALSE(missing);
    text = "untouched";
    EXPECT_EQ(restore_image::read_file(path("link"), 16, text, missing), "is a symbolic link");
    EXPECT_EQ(restore_image::read_file(path("hard"), 16, text, missing),
              "has other names (hard links)");
    // Opened for reading, a FIFO would wait for a writer for ever.
    EXPECT_EQ(restore_image::read_file(path("fifo"), 16, text, missing), "is not a regular file");
    // "{}" is 2 bytes, above the limit of 1. The file is refused and text keeps its old value.
    EXPECT_EQ(restore_image::read_file(path("record"), 1, text, missing), "is larger than 1 bytes");
    EXPECT_EQ(text, "untouched");
    // An absent file is not an error: it returns "" with missing set to true and leaves text
    // untouched.
    EXPECT_EQ(restore_image::read_file(path("absent"), 16, text, missing), "");
    EXPECT_TRUE(missing);
    EXPECT_EQ(text, "untouched");
}

struct ContentsCase {
    const char* name;
    int status;
    const char* answer;
    const char* problem;
};

TEST(RestoreImageContents, ReadInTheRecordedFormat) {
    const ContentsCase cases[] = {
        {"as recorded", 0, R"({"virtual-size":1048576,"format":"raw"})", ""},
        {"other size", 0, R"({"virtual-size":0,"format":"raw"})",
         "has the virtual size 0 bytes read as raw where the backup recorded 1048576"},
        {"negative size", 0, R"({"virtual-size":-1})",
         "has the virtual size -1 bytes read as raw where the backup recorded 1048576"},
        {"no size", 0, R"({"format":"raw"})", "has no virtual size in the answer of qemu-img"},
        {"size as text", 0, R"({"virtual-size":"1048576"})",
         "has no virtual size in the answer of qemu-img"},
        {"backing file", 0, R"({"virtual-size":1048576,"backing-filename":"/etc/shadow"})",
         "has a backing file"},
        {"data file", 0,
         R"({"virtual-size":1048576,"format-specific":{"type":"qcow2","data":{"data-file":"/x"}}})",
         "has an external data file"},
        {"no JSON", 0, "qemu-img: warning\n{}",
         "gets an answer from qemu-img that is no JSON object"},
        {"unreadable", 1, "qemu-img: Image is not in qcow2 format\n",
         "can't be read by qemu-img as raw: qemu-img: Image is not in qcow2 format"},
    };
    for (const auto& c : cases) {
        std::string command;
        // Stands in for running qemu-img: it records the command and appends the case's answer to
        // out.
        const auto run = [&](const std::string& cmd, std::string& out) {
            command = cmd;
            out += c.answer;
            return c.status;
        };
        // The image is read in the recorded format, "raw", and expected at 1048576 bytes. A size
        // given as text counts as no size. Output with a warning line before the JSON is refused.
        // A nonzero status reports the output without its final line end.
        EXPECT_EQ(restore_image::check_contents("/r/it's", "raw", 1048576, run), c.problem)
            << c.name;
        // The path is quoted in single quotes, with its own quote written as '\''. -f fixes the
        // format to the recorded one.
        EXPECT_EQ(command,
                  "/usr/bin/qemu-img info -f raw --force-share '/r/it'\\''s' --output=json")
            << c.name;
    }
}

}  // namespace
