// Whether a machine's disks can be archived so that a restore gives each one back: every chain
// file belongs to one disk only (whatever name it is reached by), and no image keeps its data
// in an external data file.

#include "isp_vmmanager/backup/disk_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Each test gets a fresh temporary directory that holds real files, so the layout check can
// examine them on disk; TearDown removes the whole tree.
class DiskLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/disk_layout_test.XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so dir_ takes the created path only once
        // the assert has passed.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        // Writes the file's own name as its content, so each file exists and is not empty; the
        // returned path is what a chain lists.
        std::ofstream(path) << name;
        return path;
    }
    // The chain lists the top image first and its bases after it; an empty chain suits a network
    // disk, which has no chain files.
    static disk_info disk(const std::string& id, const std::string& name,
                          std::vector<std::string> chain) {
        disk_info d;
        d.id = id;
        d.name = name;
        d.device.backing_chain = std::move(chain);
        d.device.format = "qcow2";
        return d;
    }

    std::string dir_;
};

TEST_F(DiskLayout, ChainsOfTheirOwnPass) {
    const std::string base_a = file("a.base.raw");
    const std::string base_b = file("b.base.raw");
    // A network disk has no chain files to share, so it must not make the result non-empty.
    disk_info ceph = disk("3", "ceph", {});
    ceph.device.source_type = disk_codes::Network;
    EXPECT_EQ(disk_layout::problem({disk("1", "sys", {file("a.qcow2"), base_a}),
                                    disk("2", "data", {file("b.qcow2"), base_b}), ceph}),
              "");
    // An empty disk list gives no problem either.
    EXPECT_EQ(disk_layout::problem({}), "");
}

TEST_F(DiskLayout, AFileInTwoChainsIsNamedWithBothDisks) {
    const std::string base = file("shared.base.raw");
    const std::string linked = dir_ + "/linked.base.raw";
    // A hard link is a second name for the same inode, so the check has to compare the files
    // themselves, not their path strings.
    ASSERT_EQ(::link(base.c_str(), linked.c_str()), 0);
    const std::string top = file("top.qcow2");
    const std::string symlinked = dir_ + "/symlinked.base.raw";
    ASSERT_EQ(::symlink(base.c_str(), symlinked.c_str()), 0);
    // two nodes of one block device (a loop device's numbers; the device need not exist)
    const std::string node_a = dir_ + "/node-a";
    const std::string node_b = dir_ + "/node-b";
    // Both nodes carry the same major and minor numbers, so they reach one block device although
    // their paths and inodes differ.
    ASSERT_EQ(::mknod(node_a.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    ASSERT_EQ(::mknod(node_b.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    struct Case {
        const char* name;
        std::vector<disk_info> disks;
        std::string problem;
    };
    // Each expected problem is this text followed by the shared file's path, given as the second
    // disk reaches it.
    const std::string left =
        "disk ID: 81, name: left and disk ID: 82, name: right share the "
        "image file ";
    const Case cases[] = {
        {"one base file",
         {disk("81", "left", {file("l.qcow2"), base}),
          disk("82", "right", {file("r.qcow2"), base})},
         left + base},
        {"the base by another name",
         {disk("81", "left", {file("l.qcow2"), base}),
          disk("82", "right", {file("r.qcow2"), linked})},
         left + linked},
        {"one disk's top is the other's base",
         {disk("81", "left", {top, base}), disk("82", "right", {top})},
         left + top},
        {"the base through a symbolic link",
         {disk("81", "left", {file("l.qcow2"), base}),
          disk("82", "right", {file("r.qcow2"), symlinked})},
         left + symlinked},
        {"one block device by two device nodes",
         {disk("81", "left", {file("l.qcow2"), node_a}),
          disk("82", "right", {file("r.qcow2"), node_b})},
         left + node_b},
    };
    for (const auto& c : cases) {
        const std::string problem = disk_layout::problem(c.disks);
        // rfind from position 0 tests only whether the problem starts with the expected text; the
        // next expectation checks the rest of the message.
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.name << ": " << problem;
        // Each of the five ways of sharing must also bring the same closing explanation.
        EXPECT_NE(problem.find("no restore could give both disks back"), std::string::npos)
            << c.name << ": " << problem;
    }
}

TEST_F(DiskLayout, AnExternalDataFileIsNamedWithItsDisk) {
    const std::string image = file("83_ext.qcow2");
    disk_info ext = disk("83", "ext", {file("83_top.qcow2"), image});
    // Maps the image to its external data file; that data file is never created in this test.
    ext.device.data_files = {{image, dir_ + "/83_ext.data"}};
    EXPECT_EQ(disk_layout::problem({disk("1", "sys", {file("1_sys.qcow2")}), ext}),
              "disk ID: 83, name: ext: its image " + image +
                  " keeps the disk's data in the external data file " + dir_ +
                  "/83_ext.data, which no archive holds; the disk can't be backed up");
}

// Only raw and qcow2 images are written back by a restore; a network disk is exported as raw.
TEST_F(DiskLayout, AnImageInAnotherFormatIsNamedWithItsDisk) {
    // Only the format field makes this disk vmdk; the expected message names that format and the
    // image path.
    const std::string image = file("84_old.vmdk");
    disk_info vmdk = disk("84", "old", {image});
    vmdk.device.format = "vmdk";
    disk_info raw = disk("1", "sys", {file("1_sys.raw")});
    raw.device.format = "raw";
    disk_info ceph = disk("3", "ceph", {});
    ceph.device.source_type = disk_codes::Network;
    // A network disk with an empty format passes, in line with its export as raw.
    ceph.device.format = "";
    EXPECT_EQ(disk_layout::problem({raw, ceph}), "");
    EXPECT_EQ(disk_layout::problem({raw, vmdk, ceph}),
              "disk ID: 84, name: old: its image " + image +
                  " is in the vmdk format, which no restore writes back (only raw and qcow2 "
                  "are); the disk can't be backed up");
}

TEST_F(DiskLayout, AChainFileThatIsGoneIsAProblem) {
    const std::string gone = dir_ + "/gone.qcow2";
    // The message ends with the system's text for the failed look at the missing file.
    EXPECT_EQ(disk_layout::problem({disk("5", "sys", {gone})}),
              "disk ID: 5, name: sys: can't examine the image file " + gone +
                  ": No such file or directory");
}

}  // namespace
