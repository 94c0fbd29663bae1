#include "isp_vmmanager/backup/ceph_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_recorder.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class CephExport : public LogRecordingTest {};

std::string domain(const std::string& devices) {
    return "<domain type='qemu'><name>d</name><devices>" + devices + "</devices></domain>";
}

std::string rbd_disk(const std::string& target, const std::string& inner) {
    return "<disk type='network' device='disk'>" + inner + "<target dev='" + target +
           "' bus='virtio'/></disk>";
}

TEST_F(CephExport, UserAndHostOfTheRequestedDisk) {
    struct Row {
        std::string xml;
        std::string user;
        std::string host;
    };
    const std::string auth = "<auth username='vmuser'><secret type='ceph' uuid='u'/></auth>";
    const std::vector<Row> rows = {
        {domain(rbd_disk("vdc", auth + "<source protocol='rbd' name='p/i'><host name='10.0.0.1' "
                                       "port='6789'/></source>")),
         "vmuser", "10.0.0.1"},
        // with two monitors the last one counts
        {domain(rbd_disk("vdc", auth + "<source protocol='rbd' name='p/i'><host name='a'/><host "
                                       "name='b'/></source>")),
         "vmuser", "b"},
        // the user given only beneath backingStore
        {domain(rbd_disk("vdc",
                         "<source protocol='rbd' name='p/i'><host name='h'/></source>"
                         "<backingStore><source><auth username='deep'/></source>"
                         "</backingStore>")),
         "deep", "h"},
        // values of an earlier disk stay when the requested one has none
        {domain(rbd_disk("vdb", auth + "<source><host name='h1'/></source>") +
                rbd_disk("vdc", "<source protocol='rbd' name='p/i'/>")),
         "vmuser", "h1"},
    };
    for (const auto& row : rows) {
        std::string user;
        std::string host;
        EXPECT_TRUE(ceph_export::find_user_and_host("vdc", row.xml, user, host)) << row.xml;
        EXPECT_EQ(user, row.user);
        EXPECT_EQ(host, row.host);
    }
}

TEST_F(CephExport, XmlThatDoesNotServe) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"not xml <", "prepare_ceph_params: Document not parsed successfully"},
        {"<volume/>", "prepare_ceph_params: Document of the wrong type, root node != domain: "},
        {domain(rbd_disk("vda", "")), "prepare_ceph_params: can't find device target: vdc"},
        {domain(rbd_disk("vdc", "<source><host name='h'/></source>")),
         "prepare_ceph_params: can't find 'username' field in xml "},
        {domain(rbd_disk("vdc", "<auth username='u'/>")),
         "prepare_ceph_params: can't find 'host' field in xml "},
    };
    for (const auto& row : rows) {
        log_.clear();
        std::string user;
        std::string host;
        EXPECT_FALSE(ceph_export::find_user_and_host("vdc", row.first, user, host));
        ASSERT_FALSE(log_.empty());
        EXPECT_THAT(log_.front(), HasSubstr(row.second));
    }
    std::string user;
    std::string host;
    EXPECT_THROW(ceph_export::find_user_and_host(
                     "vdc", domain("<disk><target bus='virtio'/></disk>"), user, host),
                 std::runtime_error);
}

TEST_F(CephExport, KeyThroughVirshAndAMaskedExportCommand) {
    std::vector<std::string> commands;
    const std::map<std::string, std::string> answers = {
        {"LANG=C /usr/bin/virsh secret-list | grep vmuser | grep 127.0.0.1",
         "  3c94-aa   ceph client.vmuser 127.0.0.1 secret\n 77-bb  other\n"},
        {"LANG=C /usr/bin/virsh secret-get-value 3c94-aa", "AQBkey+/==\n"},
    };
    auto run = [&](const std::string& cmd, std::string& out) {
        commands.push_back(cmd);
        auto it = answers.find(cmd);
        if (it == answers.end()) return 1;
        out += it->second;
        return 0;
    };
    ceph_export::CephAccess access{"vmuser", "", "127.0.0.1"};
    ASSERT_TRUE(ceph_export::read_key(access, run));
    EXPECT_EQ(access.key, "AQBkey+/==");
    EXPECT_EQ(commands.size(), 2u);
}

// The device is read as raw bytes whatever they look like, the key reaches qemu-img through a
// file, never on a command line that every local user can read, and every single request to the
// cluster has a bound, so a cluster that stops answering fails the export instead of hanging it.
TEST_F(CephExport, ExportCommandReadsRawAndNamesTheKeyFile) {
    const ceph_export::CephAccess access{"vmuser", "AQBkey+/==", "127.0.0.1"};
    EXPECT_EQ(
        ceph_export::export_command("vmpool/31_ceph", access, "/w/a1.ceph.keyfile.vdc",
                                    "/w/a1.ceph.export.vdc"),
        "LANG=C /usr/bin/qemu-img dd -f raw if=rbd:vmpool/31_ceph:id=vmuser:keyfile=/w/"
        "a1.ceph.keyfile.vdc:mon_host=127.0.0.1:rados_osd_op_timeout=300:rados_mon_op_timeout=300 "
        "bs=1024k of=/w/a1.ceph.export.vdc");
    // the device's option separator and escape in the key file's path are escaped; a path
    // that needs it is quoted for the shell
    EXPECT_EQ(ceph_export::export_command("p/i", access, "/w:x\\y/k", "/w d/x"),
              "LANG=C /usr/bin/qemu-img dd -f raw 'if=rbd:p/i:id=vmuser:keyfile=/w\\:x\\\\y/"
              "k:mon_host=127.0.0.1:rados_osd_op_timeout=300:rados_mon_op_timeout=300' bs=1024k "
              "'of=/w d/x'");
    EXPECT_EQ(ceph_export::key_file_path("/w", "a1", "vdc"), "/w/a1.ceph.keyfile.vdc");
}

// The key is masked wherever it stands: as a key= value, bare in a tool's error text, or as
// the value of a key= whose key is not known.
TEST_F(CephExport, MaskKeyHidesTheKeyWhereverItStands) {
    const std::string key = "AQBkey+/==";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"rbd:p/i:id=u:key=AQBkey+/==:mon_host=h", "rbd:p/i:id=u:key=******:mon_host=h"},
        {"auth failure for AQBkey+/== (-13)", "auth failure for ****** (-13)"},
        {"AQBkey+/==\n", "******\n"},
        {"x 'rbd:p/i:key=ZZZ': y", "x 'rbd:p/i:key=******': y"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ceph_export::mask_key(row.first, key), row.second) << row.first;
    }
    EXPECT_EQ(ceph_export::mask_key("qemu-img: Could not open 'rbd:p/i:key=ZZZ': x", ""),
              "qemu-img: Could not open 'rbd:p/i:key=******': x");
}

TEST(CephExportText, FirstWordOfASecretListLine) {
    EXPECT_EQ(ceph_export::first_word("   3c94  ceph client.u h secret\n"), "3c94");
    EXPECT_EQ(ceph_export::first_word(""), "");
}

}  // namespace
