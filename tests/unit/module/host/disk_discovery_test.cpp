/*
 * Tests the disk_discovery functions: the shell commands they build and how they quote them,
 * whole-word matching of a disk's id_name inside a source, parsing of virsh domblklist lines,
 * choosing a disk's line or explaining from the domain XML why none fits, and walking raw/qcow2
 * backing chains. FakeShell stands between the code and the shell. It answers scripted commands,
 * runs the rest for real and records them all, so fake virsh output can be mixed with real
 * qemu-img runs on images made in a temporary directory. The fixture creates that directory in
 * SetUp and removes it in TearDown, and it captures every log message into log_ so tests can check
 * the wording.
 */
#include "isp_vmmanager/host/disk_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "log_recorder.h"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Records every command; answers those it knows, runs the others for real.
struct FakeShell {
    // Keyed by the exact command text, with the exit status and the output to hand back. A command
    // that differs by one byte is not found and runs for real, so any change to the command
    // builders must be matched here.
    std::map<std::string, std::pair<int, std::string>> answers;
    // Every command asked for, in order, including those passed through to the real shell; tests
    // compare it against the expected sequence.
    std::vector<std::string> commands;

    // The lambda captures this, so the FakeShell must outlive every call of the runner it
    // returned; each test keeps both in the same scope.
    disk_discovery::CommandRunner runner() {
        return [this](const std::string& cmd, std::string& out) {
            commands.push_back(cmd);
            auto it = answers.find(cmd);
            // Unknown commands fall through to the real shell, which lets a test fake virsh while
            // qemu-img still reads real image files.
            if (it == answers.end()) return kv_utils_common::execute_command(cmd, out);
            // The scripted text is appended to whatever out already holds rather than replacing
            // it.
            out += it->second.second;
            // A nonzero scripted status fakes a failing command, for example grep finding no line.
            return it->second.first;
        };
    }
};

class DiskDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Together with the next two lines, this routes all logging to a LogRecorder, which
        // appends each message to log_.
        KvLogStream::read_config_ = false;
        // Routing is reset before the recorder is installed, and again in TearDown, so no logger
        // is left pointing at this fixture's log_ once the fixture is destroyed.
        KvLogStream::reset_routing();
        KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(&log_));
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/disk_discovery_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        KvLogStream::reset_routing();
        // Removes every image, link and data file the test made, whether or not the test passed.
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs the real qemu-img. A fatal failure here returns only from this helper, so the calling
    // test goes on and fails in its own later checks.
    void qemu_img(const std::string& args) {
        std::string out;
        ASSERT_EQ(kv_utils_common::execute_command("qemu-img " + args, out), 0) << out;
    }
    std::string make_raw(const std::string& name) {
        // The path is wrapped in single quotes so blanks, commas and double quotes in test names
        // reach qemu-img as one argument.
        qemu_img("create -q -f raw '" + path(name) + "' 1M");
        return path(name);
    }
    // The backing file is not opened (-u), so that chains may loop.
    std::string make_qcow2(const std::string& name, const std::string& backing = "",
                           const std::string& backing_fmt = "raw") {
        if (backing.empty()) {
            qemu_img("create -q -f qcow2 '" + path(name) + "' 1M");
        } else {
            // -F writes the backing format into the header, which later tests depend on. -u skips
            // opening the backing file, so it may be missing or point back to the image itself.
            qemu_img("create -q -f qcow2 -u -b '" + backing + "' -F " + backing_fmt + " '" +
                     path(name) + "' 1M");
        }
        return path(name);
    }
    // Makes top's backing file point elsewhere without looking at it.
    void rebase(const std::string& top, const std::string& backing) {
        // Only the header is rewritten. The backing format is always recorded as qcow2, so the
        // images of a loop are all read as qcow2.
        qemu_img("rebase -u -f qcow2 -b '" + backing + "' -F qcow2 '" + top + "'");
    }

    // Renames the header extension that records the backing file's format, as in an image
    // written before formats were recorded: qemu-img then reports no backing format.
    void forget_backing_format(const std::string& image) {
        // Opened for both reading and writing without truncating, so the header can be patched in
        // place.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        std::string head(4096, '\0');
        // The marker is expected within the first 4096 bytes of the image.
        file.read(&head[0], static_cast<std::streamsize>(head.size()));
        // The length is passed explicitly so the pattern holds exactly these four bytes.
        const std::size_t at = head.find(std::string("\xe2\x79\x2a\xca", 4));
        ASSERT_NE(at, std::string::npos) << image;
        // A file shorter than the buffer leaves end-of-file and fail flags set after the read;
        // without clearing them, the seek and the write below would do nothing.
        file.clear();
        file.seekp(static_cast<std::streamoff>(at));
        // The replacement has the same length as the marker, so no other byte of the header moves.
        file.write("\x12\x34\x56\x78", 4);
        ASSERT_TRUE(file.good());
    }

    // True if any captured message contains the text; messages are not split or anchored.
    bool logged(const std::string& text) const {
        for (const auto& line : log_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Joins the messages without separators; it is used only to make failure output readable.
    std::string log_text() const {
        std::string all;
        for (const auto& line : log_) all += line;
        return all;
    }

    // Builds a device that holds only a source and walks it with a FakeShell that has no answers,
    // so every command runs for real. The format defaults to qcow2 and stands for the format the
    // domain declares for the top image.
    kvm_device_info walk(const std::string& source, bool expect_ok,
                         const std::string& format = "qcow2") {
        kvm_device_info dev;
        dev.source = source;
        FakeShell shell;
        // EXPECT rather than ASSERT, so the device is still returned for the caller's checks when
        // the result is unexpected.
        EXPECT_EQ(disk_discovery::walk_backing_chain(dev, format, shell.runner()), expect_ok)
            << log_text();
        return dev;
    }

    std::string dir_;
    std::vector<std::string> log_;
};

// The text is compared exactly, so any change to spacing, paths or options fails here and in every
// FakeShell key built from these strings.
TEST(DiskCommands, PlainNamesGiveTheExactText) {
    EXPECT_EQ(disk_discovery::block_list_command("vm7", "21_sys"),
              "LANG=C /usr/bin/virsh domblklist vm7 --details | grep 21_sys");
    // Paths are single-quoted even when plain, while a plain format or domain name is left bare.
    EXPECT_EQ(disk_discovery::backing_file_command("/vm/21_sys.qcow2", "qcow2"),
              "/usr/bin/qemu-img info -f qcow2 --force-share '/vm/21_sys.qcow2' --output=json | "
              "/bin/grep 'full-backing-filename'");
    EXPECT_EQ(disk_discovery::image_info_command("/vm/21_sys.base.raw", "raw"),
              "/usr/bin/qemu-img info -f raw --force-share '/vm/21_sys.base.raw' --output=json");
    EXPECT_EQ(disk_discovery::domain_xml_command("vm"), "LANG=C /usr/bin/virsh dumpxml vm");
}

// A single quote inside a quoted word becomes '\'' (close the quote, add an escaped quote,
// reopen). grep gets -F -e, so brackets and $(x) are matched as fixed text and never expanded by
// the shell or read as a pattern.
TEST(DiskCommands, OtherNamesAreQuotedAndMatchedAsFixedText) {
    EXPECT_EQ(disk_discovery::block_list_command("my vm", "3_a[1]"),
              "LANG=C /usr/bin/virsh domblklist 'my vm' --details | grep -F -e '3_a[1]'");
    EXPECT_EQ(disk_discovery::block_list_command("it's", "4_$(x)"),
              "LANG=C /usr/bin/virsh domblklist 'it'\\''s' --details | grep -F -e '4_$(x)'");
    EXPECT_EQ(disk_discovery::backing_file_command("/vm/it's.qcow2", "a b"),
              "/usr/bin/qemu-img info -f 'a b' --force-share '/vm/it'\\''s.qcow2' --output=json | "
              "/bin/grep 'full-backing-filename'");
    EXPECT_EQ(disk_discovery::domain_xml_command("v m"), "LANG=C /usr/bin/virsh dumpxml 'v m'");
}

// A match needs a character other than a letter or digit, or the end of the string, on both sides.
// So "_", ".", "-" and "/" end a word, and the non-ASCII é counts as a non-letter. Any one
// whole-word occurrence is enough, as in the two-path source. "12_sys", "x2_sys" and "2_system"
// fail, and "-", an empty source or an empty id_name never match.
TEST(DiskSourceMatch, WholeWordAnywhereInTheSource) {
    struct Case {
        const char* source;
        const char* id_name;
        bool names;
    } cases[] = {
        {"/vm/2_sys.qcow2", "2_sys", true},
        {"/vm/2_sys", "2_sys", true},
        {"/vm/2_sys.base.raw", "2_sys", true},
        {"/vm/2_sys-old", "2_sys", true},
        {"2_sys.qcow2", "2_sys", true},
        {"vmpool/31_ceph", "31_ceph", true},
        {"/vm/vm-57_pre.qcow2", "57_pre", true},
        {"/vm/58_dir/disk.qcow2", "58_dir", true},
        {"/vm/2_sys_b.qcow2", "2_sys", true},
        {"/vm/12_sys.qcow2 /vm/2_sys.qcow2", "2_sys", true},
        {"/vm/12_sys.qcow2", "2_sys", false},
        {"/vm/2_system.qcow2", "2_sys", false},
        {"/vm/12_data/2_database.qcow2", "2_data", false},
        {"/vm/x2_sys", "2_sys", false},
        {"/vm/2_sysé", "2_sys", true},
        {"-", "2_sys", false},
        {"", "2_sys", false},
        {"/vm/2_sys", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(disk_discovery::source_names_disk(c.source, c.id_name), c.names)
            << c.source << " / " << c.id_name;
    }
}

// Disk 2 must never take disk 12's line, and two lines naming one disk are an error.
TEST_F(DiskDiscovery, PicksTheOneLineThatNamesTheDisk) {
    // The grep pattern is id and name joined by an underscore (2 and data give 2_data). grep
    // matches a plain substring, so the 12_data line also comes back and discover_disk has to
    // refuse it.
    const std::string cmd = "LANG=C /usr/bin/virsh domblklist vm --details | grep 2_data";
    FakeShell shell;
    shell.answers[cmd] = {0,
                          " file      disk     vdb      /nonexistent/12_data.qcow2\n"
                          " network   disk     vdc      pool/2_data\n"};
    disk_info disk;
    disk.id = "2";
    disk.name = "data";
    // discover_disk returns 1 when it picks a disk and 0 when it refuses.
    EXPECT_EQ(disk_discovery::discover_disk("vm", disk, shell.runner()), 1) << log_text();
    // For a network source the type is 4, and a disk device is 2, the same numbering
    // BlockLineWords pins.
    EXPECT_EQ(disk.device.source_type, 4);
    EXPECT_EQ(disk.device.device_type, 2);
    EXPECT_EQ(disk.device.target_dev, "vdc");
    EXPECT_EQ(disk.device.source, "pool/2_data");
    EXPECT_THAT(disk.device.backing_chain, IsEmpty());
    // No backing-chain walk is done for a network source, so virsh's line is the only command.
    EXPECT_THAT(shell.commands, ElementsAre(cmd));  // qemu-img never runs for a network disk

    // A second line whose source names 2_data as a whole word (set off by ".") makes the choice
    // ambiguous, so the disk is refused.
    shell.answers[cmd].second += " network   disk     vdd      pool/2_data.copy\n";
    disk_info again;
    again.id = "2";
    again.name = "data";
    EXPECT_EQ(disk_discovery::discover_disk("vm", again, shell.runner()), 0);
    EXPECT_TRUE(
        logged("curlAPI::get_real_disk_path: 2 disks of vm have a source named 2_data, "
               "command: " +
               cmd))
        << log_text();
}

// Three cases: grep finds nothing and prints nothing, grep succeeds with only a 12_data line, and
// grep fails with an error text.
TEST_F(DiskDiscovery, NoLineNamingTheDiskLogsCommandAndOutput) {
    const std::string cmd = "LANG=C /usr/bin/virsh domblklist vm --details | grep 2_data";
    struct Case {
        int status;
        std::string out;
    } cases[] = {{1, ""}, {0, " file disk vdb /vm/12_data.qcow2\n"}, {1, "error: no domain\n"}};
    for (const auto& c : cases) {
        log_.clear();
        FakeShell shell;
        shell.answers[cmd] = {c.status, c.out};
        // Reading the domain XML fails, so no message about overlays is added and only the
        // messages counted below remain.
        shell.answers["LANG=C /usr/bin/virsh dumpxml vm"] = {1, "error: no domain\n"};
        disk_info disk;
        disk.id = "2";
        disk.name = "data";
        EXPECT_EQ(disk_discovery::discover_disk("vm", disk, shell.runner()), 0);
        // A line grep found but the match refused says why; an empty output is no line.
        const std::size_t reasons = c.status == 0 ? 1 : 0;
        ASSERT_EQ(log_.size(), reasons + (c.out.empty() ? 1 : 2)) << log_text();
        if (reasons != 0) {
            EXPECT_THAT(log_[0], HasSubstr("curlAPI::get_real_disk_path: the source of this line "
                                           "does not name 2_data as a whole word (set off by a "
                                           "character other than a letter or digit, or by the "
                                           "path's ends): file disk vdb /vm/12_data.qcow2"));
        }
        EXPECT_THAT(log_[reasons], HasSubstr("curlAPI::get_real_disk_path: command: " + cmd));
        if (!c.out.empty()) {
            // The output is logged trimmed, so the trailing newline of the scripted text is not
            // part of the match.
            EXPECT_THAT(log_[reasons + 1], HasSubstr(boost::trim_copy(c.out)));
        }
    }
}

// A disk whose own file lies under an overlay (a snapshot that an earlier backup left
// uncommitted) is not in the block list by its name: the domain's XML tells where it is and
// the refusal says what to do, with a command that finds the disk's own image in the chain:
// by the index libvirt gives it (the only name virsh takes for a Ceph image), else by its
// file, and a Ceph image without an index as the bottom of the chain (no --base).
TEST_F(DiskDiscovery, ADiskUnderAnOverlayIsNamedWithItsOverlayAndTheWayBack) {
    const std::string cmd = "LANG=C /usr/bin/virsh domblklist vm --details | grep 2_data";
    // One image of a chain: a file (a path) or a Ceph image (pool/image), with the index that
    // libvirt gives it in a running domain's XML (empty: none).
    struct Image {
        std::string source;
        std::string index;
    };
    // A leading "/" marks a file and anything else is a Ceph image, so an empty source here would
    // be read out of range.
    const auto source_xml = [](const Image& image) {
        return image.source[0] == '/' ? "<source file='" + image.source + "'/>"
                                      : "<source protocol='rbd' name='" + image.source +
                                            "'><host name='127.0.0.1' port='6789'/></source>";
    };
    const auto index_xml = [](const Image& image) {
        return image.index.empty() ? std::string() : " index='" + image.index + "'";
    };
    const auto disk_xml = [&](const std::string& target, const std::vector<Image>& chain) {
        // chain[0] is the image the guest writes to, so it is the <source> of the disk itself; the
        // chain must not be empty.
        std::string xml = "<disk type='file' device='disk'>" + source_xml(chain[0]);
        for (std::size_t i = 1; i < chain.size(); ++i) {
            // Each deeper image is a backingStore nested inside the one above it, as libvirt
            // writes a chain.
            const char* type = chain[i].source[0] == '/' ? "file" : "network";
            xml += std::string("<backingStore type='") + type + "'" + index_xml(chain[i]) +
                   "><format type='qcow2'/>" + source_xml(chain[i]);
        }
        xml += "<backingStore/>";  // as libvirt ends the chain
        // One closing tag for each backingStore opened in the loop above; the empty terminator
        // closes itself.
        for (std::size_t i = 1; i < chain.size(); ++i) xml += "</backingStore>";
        return xml + "<target dev='" + target + "' bus='virtio'/></disk>";
    };
    // The middle of the refusal, shared by the rows that are checked in full.
    const std::string not_on_own =
        ", a snapshot that was not committed (an earlier backup that did not finish leaves one): "
        "commit it into the disk (";
    // Rows: a first unrelated disk (vda) must not be taken. With two overlays the topmost one is
    // named. An image named 12_data does not name 2_data, so only the command is logged. With
    // indexes, --base takes the target and the index of the disk's own image (vdb[2]). A Ceph
    // image without an index gets no --base, so the commit goes down to the bottom of the chain.
    struct Row {
        const char* name;
        std::string disks;
        std::string said;  // empty: nothing beyond the command
    } rows[] = {
        {"one overlay",
         disk_xml("vda", {{"/v/1_sys.qcow2", ""}}) +
             disk_xml("vdb",
                      {{"/w/vdb.a1.qcow2", ""}, {"/v/2_data.qcow2", ""}, {"/v/base.raw", ""}}),
         "the disk 2_data (target vdb) of vm is not on its own file /v/2_data.qcow2 but on the "
         "overlay /w/vdb.a1.qcow2, a snapshot that was not committed (an earlier backup that did "
         "not finish leaves one): commit it into the disk (virsh blockcommit vm vdb --base "
         "/v/2_data.qcow2 --active --pivot), remove the overlay files, then back up again"},
        {"two overlays",
         disk_xml("vdb",
                  {{"/w/vdb.a2.qcow2", ""}, {"/w/vdb.a1.qcow2", ""}, {"/v/2_data.qcow2", ""}}),
         "the disk 2_data (target vdb) of vm is not on its own file /v/2_data.qcow2 but on the "
         "overlay /w/vdb.a2.qcow2"},
        {"no image under it names the disk",
         disk_xml("vdb", {{"/w/vdb.a1.qcow2", ""}, {"/v/12_data.qcow2", ""}}), ""},
        {"a file with its index",
         disk_xml("vda", {{"/w/vda.a1.qcow2", "5"}, {"/v/1_sys.qcow2", "4"}}) +
             disk_xml("vdb",
                      {{"/w/vdb.a1.qcow2", "3"}, {"/v/2_data.qcow2", "2"}, {"/v/base.raw", "1"}}),
         "the disk 2_data (target vdb) of vm is not on its own file /v/2_data.qcow2 but on the "
         "overlay /w/vdb.a1.qcow2" +
             not_on_own +
             "virsh blockcommit vm vdb --base 'vdb[2]' --active --pivot), remove the overlay "
             "files, then back up again"},
        {"a Ceph image with its index",
         disk_xml("vdc",
                  {{"/w/vdc.a2.qcow2", "7"}, {"/w/vdc.a1.qcow2", "4"}, {"vmpool/2_data", "1"}}),
         "the disk 2_data (target vdc) of vm is not on its own file vmpool/2_data but on the "
         "overlay /w/vdc.a2.qcow2" +
             not_on_own +
             "virsh blockcommit vm vdc --base 'vdc[1]' --active --pivot), remove the overlay "
             "files, then back up again"},
        {"a Ceph image without an index",
         disk_xml("vdc", {{"/w/vdc.a1.qcow2", ""}, {"vmpool/2_data", ""}}),
         "the disk 2_data (target vdc) of vm is not on its own file vmpool/2_data but on the "
         "overlay /w/vdc.a1.qcow2" +
             not_on_own +
             "virsh blockcommit vm vdc --active --pivot), remove the overlay files, then back "
             "up again"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        FakeShell shell;
        // grep finds no line, which sends discover_disk to the domain XML for an explanation.
        shell.answers[cmd] = {1, ""};
        shell.answers["LANG=C /usr/bin/virsh dumpxml vm"] = {
            0, "<domain type='kvm'><name>vm</name><devices>" + row.disks + "</devices></domain>"};
        disk_info disk;
        disk.id = "2";
        disk.name = "data";
        EXPECT_EQ(disk_discovery::discover_disk("vm", disk, shell.runner()), 0);
        // The command message always comes first; a second message appears only when an overlay
        // explanation was found.
        ASSERT_EQ(log_.size(), row.said.empty() ? 1U : 2U) << log_text();
        EXPECT_THAT(log_[0], HasSubstr("curlAPI::get_real_disk_path: command: " + cmd));
        if (!row.said.empty()) {
            EXPECT_THAT(log_[1], HasSubstr(row.said));
        }
    }
}

// The cases pin the numbering. Source types are file 1, block 2, dir 3, volume 5 and nvme 6;
// devices are floppy 1, disk 2, cdrom 3 and lun 4. Missing words leave the target or source empty.
// The source is the rest of the line with its outer blanks trimmed, inner blanks kept.
TEST_F(DiskDiscovery, BlockLineWords) {
    struct Case {
        std::string line;
        bool ok;
        int source_type, device_type;
        std::string target, source, message;
    } cases[] = {
        {" file  cdrom  hdc  -  ", true, 1, 3, "hdc", "-", ""},
        // the source is the rest of the line: a path may hold blanks
        {"block lun sda - extra words", true, 2, 4, "sda", "- extra words", ""},
        {" file  disk  vdb   /vm/my disks/2_data  x.qcow2  ", true, 1, 2, "vdb",
         "/vm/my disks/2_data  x.qcow2", ""},
        {"volume floppy fda", true, 5, 1, "fda", "", ""},
        {"nvme disk", true, 6, 2, "", "", ""},
        {"dir disk vdz -", true, 3, 2, "vdz", "-", ""},
        {"tape disk vda /x", false, 1, 2, "", "", "/usr/bin/virsh returned wrong type: tape"},
        {"file tape vda /x", false, 1, 2, "", "",
         "curlAPI::get_real_disk_path: /usr/bin/virsh returned wrong device: tape"},
    };
    for (const auto& c : cases) {
        log_.clear();
        kvm_device_info dev;
        EXPECT_EQ(disk_discovery::read_block_line(c.line, dev), c.ok) << c.line;
        EXPECT_EQ(dev.source_type, c.source_type) << c.line;
        EXPECT_EQ(dev.device_type, c.device_type) << c.line;
        EXPECT_EQ(dev.target_dev, c.target) << c.line;
        EXPECT_EQ(dev.source, c.source) << c.line;
        EXPECT_THAT(dev.backing_chain, IsEmpty());
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(c.message)) << log_text();
        }
    }
    // The wrong-type line has no prefix of its own.
    EXPECT_FALSE(logged("curlAPI::get_real_disk_path: /usr/bin/virsh returned wrong type"));
}

// The chain lists the top image first and its base after it; a raw image with nothing under it is
// a chain of itself.
TEST_F(DiskDiscovery, ChainOfOverlayAndBase) {
    const std::string base = make_raw("21_sys.base.raw");
    const std::string top = make_qcow2("21_sys.qcow2", base);
    EXPECT_THAT(walk(top, true).backing_chain, ElementsAre(top, base));
    EXPECT_THAT(walk(base, true, "raw").backing_chain, ElementsAre(base));
}

// The record of a backup names each disk's format and size: those of the top image, read in
// the domain's format, whatever the base images are.
TEST_F(DiskDiscovery, TheTopImageGivesFormatAndVirtualSize) {
    const std::string base = make_raw("23_sys.base.raw");
    std::string out;
    ASSERT_EQ(kv_utils_common::execute_command("qemu-img create -q -f qcow2 -b '" + base +
                                                   "' -F raw '" + path("23_sys.qcow2") + "' 3M",
                                               out),
              0)
        << out;
    // The top was made at 3M over a 1M base, so the size is read from the top: 3 << 20 = 3145728
    // bytes.
    const kvm_device_info top = walk(path("23_sys.qcow2"), true);
    EXPECT_EQ(top.format, "qcow2");
    EXPECT_EQ(top.virtual_size, 3u << 20);
    const kvm_device_info raw = walk(base, true, "raw");
    EXPECT_EQ(raw.format, "raw");
    EXPECT_EQ(raw.virtual_size, 1u << 20);

    // An answer without a size is no answer to record.
    kvm_device_info dev;
    dev.source = base;
    FakeShell shell;
    // Only the info query is scripted, returning a format but no virtual-size; any other command
    // runs for real.
    shell.answers[disk_discovery::image_info_command(base, "raw")] = {0, "{\"format\":\"raw\"}"};
    EXPECT_FALSE(disk_discovery::walk_backing_chain(dev, "raw", shell.runner()));
    EXPECT_TRUE(logged("qemu-img gives no virtual size for image: " + base)) << log_text();
    // A failed read leaves the size at zero rather than storing a partial answer.
    EXPECT_EQ(dev.virtual_size, 0u);
}

// An image whose guest data lies in an external data file is noted with its data file, at
// whatever depth of the chain; the walk goes on, and the backup decides.
TEST_F(DiskDiscovery, ExternalDataFilesAreNoted) {
    const std::string data = path("24_ext.data");
    // This image keeps its guest data in the separate file named by data_file.
    qemu_img("create -q -f qcow2 -o data_file='" + data + "' '" + path("24_ext.qcow2") + "' 1M");
    const std::string ext = path("24_ext.qcow2");
    const std::string top = make_qcow2("24_top.qcow2", ext, "qcow2");
    using Noted = std::pair<std::string, std::string>;
    const kvm_device_info alone = walk(ext, true);
    EXPECT_THAT(alone.backing_chain, ElementsAre(ext));
    // Each note pairs the image with its data file.
    EXPECT_THAT(alone.data_files, ElementsAre(Noted(ext, data)));
    const kvm_device_info over = walk(top, true);
    EXPECT_THAT(over.backing_chain, ElementsAre(top, ext));
    // The note comes from the image one level down; the top image adds none.
    EXPECT_THAT(over.data_files, ElementsAre(Noted(ext, data)));
    EXPECT_THAT(walk(make_qcow2("24_plain.qcow2"), true).data_files, IsEmpty());
}

TEST_F(DiskDiscovery, ThreeLevelsWithARelativeBackingPath) {
    const std::string base = make_raw("5_a.base.raw");
    const std::string mid = make_qcow2("5_a.mid.qcow2", base);
    std::string out;
    // Created from inside dir_, so the header holds the bare name 5_a.mid.qcow2. The walk must
    // resolve it against the directory of the image that names it, and the chain holds full paths.
    ASSERT_EQ(kv_utils_common::execute_command("cd '" + dir_ +
                                                   "' && qemu-img create -q -f qcow2 -b "
                                                   "5_a.mid.qcow2 -F qcow2 5_a.qcow2",
                                               out),
              0)
        << out;
    EXPECT_THAT(walk(path("5_a.qcow2"), true).backing_chain,
                ElementsAre(path("5_a.qcow2"), mid, base));
}

TEST_F(DiskDiscovery, SymbolicLinksResolvedOnlyWhenThePathIsOne) {
    const std::string base = make_raw("real.base.raw");
    const std::string top = make_qcow2("real.qcow2", base);
    fs::create_symlink(top, path("6_link.qcow2"));
    fs::create_directory_symlink(dir_, path("dirlink"));

    // A link as the last component is resolved in the chain, while dev.source keeps the link as
    // given.
    kvm_device_info dev = walk(path("6_link.qcow2"), true);
    EXPECT_EQ(dev.source, path("6_link.qcow2"));
    EXPECT_THAT(dev.backing_chain, ElementsAre(top, base));

    // A link above the last component stays as written.
    EXPECT_THAT(walk(path("dirlink/real.qcow2"), true).backing_chain,
                ElementsAre(path("dirlink/real.qcow2"), base));
}

// A missing file, a dangling link and a missing base all fail. The chain keeps the images already
// found before the missing one.
TEST_F(DiskDiscovery, MissingFilesFail) {
    EXPECT_THAT(walk(path("none.qcow2"), false).backing_chain, IsEmpty());
    EXPECT_TRUE(logged("curlAPI::get_real_disk_path: Can't find file: " + path("none.qcow2")));

    fs::create_symlink(path("gone"), path("dangling"));
    walk(path("dangling"), false);
    EXPECT_TRUE(logged("curlAPI::get_real_disk_path: Can't find file: " + path("dangling")));

    const std::string base = make_raw("b.raw");
    const std::string top = make_qcow2("t.qcow2", base);
    fs::remove(base);
    EXPECT_THAT(walk(top, false).backing_chain, ElementsAre(top));
    EXPECT_TRUE(logged("curlAPI::get_real_disk_path: Can't find file: " + base));
}

TEST_F(DiskDiscovery, AnImageQemuImgCannotReadFailsInsteadOfEndingTheChain) {
    // A qcow2 header with a version no qemu-img knows: the filtered query finds no backing
    // line, which must not pass for "no backing file".
    const std::string bad = path("7_bad.qcow2");
    // A 512-byte file: the 8 header bytes given here followed by zeros.
    std::ofstream(bad, std::ios::binary)
        << std::string("QFI\xfb\0\0\0\x63", 8) << std::string(504, '\0');
    EXPECT_THAT(walk(bad, false).backing_chain, ElementsAre(bad));
    EXPECT_TRUE(logged("curlAPI::get_real_disk_path: qemu-img can't read image: " + bad +
                       " command: " + disk_discovery::image_info_command(bad, "qcow2")))
        << log_text();

    // An image without a backing file costs exactly two commands, the backing query and then the
    // info query, in that order.
    const std::string good = make_qcow2("8_good.qcow2");
    kvm_device_info dev;
    dev.source = good;
    FakeShell shell;
    EXPECT_TRUE(disk_discovery::walk_backing_chain(dev, "qcow2", shell.runner())) << log_text();
    EXPECT_THAT(shell.commands, ElementsAre(disk_discovery::backing_file_command(good, "qcow2"),
                                            disk_discovery::image_info_command(good, "qcow2")));
}

TEST_F(DiskDiscovery, NoSourceEndsAtOnce) {
    // "-" means no source: the walk succeeds with an empty chain.
    EXPECT_THAT(walk("-", true).backing_chain, IsEmpty());
}

TEST_F(DiskDiscovery, ALoopingChainFails) {
    const std::string a = make_qcow2("a.qcow2");
    // The image names itself as backing, so the loop is found at the second step with only a in
    // the chain.
    rebase(a, a);
    EXPECT_THAT(walk(a, false).backing_chain, ElementsAre(a));
    EXPECT_TRUE(logged("curlAPI::get_real_disk_path: backing chain loops back to: " + a))
        << log_text();

    log_.clear();
    const std::string b = make_qcow2("b.qcow2", a, "qcow2");
    rebase(a, b);
    fs::create_symlink(b, path("b.link"));
    // Now b's backing is a and a's backing is b.link. The loop check treats the link as b, so the
    // walk stops after b, a.
    rebase(a, path("b.link"));  // the loop closes through a link: still the same image
    EXPECT_THAT(walk(b, false).backing_chain, ElementsAre(b, a));
    EXPECT_TRUE(logged("backing chain loops back to: " + b)) << log_text();
}

// The backing file's name comes whole from qemu-img's parsed answer, blanks and all.
TEST_F(DiskDiscovery, BlanksInPathsAreKeptWhole) {
    // The name has two blanks, a comma and double quotes, which qemu-img escapes in its JSON, so
    // the walk must parse the answer instead of splitting the grep line.
    const std::string base = make_raw("with  blank , \"quoted\".raw");
    const std::string top = make_qcow2("top two.qcow2", base);
    EXPECT_THAT(walk(top, true).backing_chain, ElementsAre(top, base));
}

TEST_F(DiskDiscovery, BackingLineWithoutAPath) {
    const std::string top = make_qcow2("x.qcow2");
    FakeShell shell;
    // The scripted backing line has the key but no value, which must fail rather than be read as
    // an empty path.
    shell.answers[disk_discovery::backing_file_command(top, "qcow2")] = {
        0, "full-backing-filename,\n"};
    kvm_device_info dev;
    dev.source = top;
    EXPECT_FALSE(disk_discovery::walk_backing_chain(dev, "qcow2", shell.runner()));
    EXPECT_TRUE(logged("Can't find backing filename. Command: " +
                       disk_discovery::backing_file_command(top, "qcow2") +
                       " Result: full-backing-filename"))
        << log_text();
}

// What a guest controls must never be read as an image format: each image is read in the format
// the domain (for the top) or its parent image (for a backing file) declares, and a backing file
// whose format nobody recorded is not followed. The guest's bytes here are a qcow2 header naming
// a host file, written at the start of a disk that is raw.
TEST_F(DiskDiscovery, FormatsComeFromTheDomainAndTheParentNeverFromTheContent) {
    const std::string host_file = make_raw("host-secret.raw");
    // header is a real qcow2 whose backing file is host_file; its bytes are the guest content
    // planted below.
    const std::string header = make_qcow2("header.qcow2", host_file);
    const auto disguised = [&](const std::string& name) {
        make_raw(name);
        std::string out;
        EXPECT_EQ(
            kv_utils_common::execute_command(
                "dd if='" + header + "' of='" + path(name) + "' conv=notrunc status=none", out),
            0)
            << out;
        return path(name);
    };
    const std::string raw_disk = disguised("7_raw.raw");
    const std::string raw_base = disguised("8_top.base.raw");
    // The top records its base as raw, so the disguised base is read as raw and the walk ends
    // there without reaching host_file.
    const std::string top = make_qcow2("8_top.qcow2", raw_base, "raw");
    const std::string unrecorded_base = make_raw("9_top.base.raw");
    const std::string unrecorded_top = make_qcow2("9_top.qcow2", unrecorded_base, "raw");
    // The top's header no longer records the base's format, so the walk must refuse to follow the
    // base.
    forget_backing_format(unrecorded_top);

    struct Row {
        std::string id_name, source, driver;
        bool ok;
        std::vector<std::string> chain;
        std::string message;
    } rows[] = {
        {"7_raw", raw_disk, "<driver name='qemu' type='raw'/>", true, {raw_disk}, ""},
        {"8_top", top, "<driver name='qemu' type='qcow2'/>", true, {top, raw_base}, ""},
        {"9_top",
         unrecorded_top,
         "<driver name='qemu' type='qcow2'/>",
         false,
         {unrecorded_top},
         "curlAPI::get_real_disk_path: the format of the backing file " + unrecorded_base + " of " +
             unrecorded_top + " is not recorded; the file is not followed"},
        {"7_raw",
         raw_disk,
         "<driver name='qemu'/>",
         false,
         {},
         "curlAPI::get_real_disk_path: the domain vm gives no format for its disk vda: " +
             raw_disk},
    };
    for (const auto& row : rows) {
        log_.clear();
        FakeShell shell;
        shell.answers["LANG=C /usr/bin/virsh domblklist vm --details | grep " + row.id_name] = {
            0, " file disk vda " + row.source + "\n"};
        // The driver type in the domain XML is the format used for the top image; the last row
        // omits it and the disk is refused with an empty chain.
        shell.answers["LANG=C /usr/bin/virsh dumpxml vm"] = {
            0, "<domain type='qemu'><name>vm</name><devices><disk type='file' device='disk'>" +
                   row.driver + "<source file='" + row.source +
                   "'/><target dev='vda' bus='virtio'/></disk></devices></domain>\n"};
        disk_info disk;
        // id_name is split as one digit, an underscore and the name (7_raw gives 7 and raw), which
        // suits only these one-digit ids.
        disk.id = row.id_name.substr(0, 1);
        disk.name = row.id_name.substr(2);
        EXPECT_EQ(disk_discovery::discover_disk("vm", disk, shell.runner()), row.ok ? 1 : 0)
            << row.id_name << log_text();
        EXPECT_EQ(disk.device.backing_chain, row.chain) << row.id_name;
        if (!row.message.empty()) {
            EXPECT_TRUE(logged(row.message)) << log_text();
        }
        // Every qemu-img command must name raw or qcow2 explicitly with -f, never leaving the
        // format to be guessed from the content.
        for (const auto& cmd : shell.commands) {
            if (cmd.find("qemu-img") != std::string::npos) {
                EXPECT_THAT(cmd, ::testing::ContainsRegex(" info -f (raw|qcow2) ")) << cmd;
            }
        }
    }
}

}  // namespace
