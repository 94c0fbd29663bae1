// The record of which archived image holds which disk: what a backup writes reads back equal,
// and a record that a restore could be misled by (a shared image, a path for a name, a format
// that is no plain name, no size, a member of another type or twice) is refused with the disk
// named.

#include "isp_vmmanager/disk_record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using disk_record::Entry;

// Two valid entries with different ids, images and formats. The size 21474836480 (20 times 1024
// cubed) is larger than 4294967296, so it only round-trips if sizes keep more than 32 bits.
std::vector<Entry> two_disks() {
    return {{"51", "system", "vda", "qcow2", 21474836480ULL},
            {"52", "data", "vdb", "raw", 1048576}};
}

// Wraps the given disk entries in a version 1 record.
std::string record(const std::string& disks) {
    return "{\"version\":1,\"disks\":[" + disks + "]}";
}

// One valid entry whose id is a string, in the form older archives wrote.
const char* const kGood =
    R"({"id":"51","name":"system","image":"vda","format":"qcow2","virtual_size":1024})";

// read gives back an empty text on success and a description of the problem otherwise.
TEST(DiskRecord, WhatIsWrittenReadsBackEqual) {
    const std::vector<Entry> written = two_disks();
    const std::string text = disk_record::write(written);
    std::vector<Entry> read;
    EXPECT_EQ(disk_record::read(text, read), "");
    EXPECT_EQ(read, written);
    // The empty record of a machine without disks is a record too.
    EXPECT_EQ(disk_record::read(disk_record::write({}), read), "");
    EXPECT_TRUE(read.empty());
}

// The ids are written as the platform writes them, whole numbers; an id that no number gives
// back as the same text stays a string. Each reads back as the same id.
TEST(DiskRecord, IdsAreWrittenAsThePlatformWritesThem) {
    // Each pair is an id and the form it must take in the written text. 18446744073709551615 is 2
    // to the 64th minus 1 and stays a number. One more does not fit and is quoted, as are "007" (a
    // number would read back as 7), "-3" and "a1".
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"71", "71"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "\"18446744073709551616\""},
        {"007", "\"007\""},
        {"-3", "\"-3\""},
        {"a1", "\"a1\""},
    };
    std::vector<Entry> written;
    for (const auto& id : ids) {
        // The images are named vd0, vd1 and so on, so none is shared and write does not refuse the
        // entries.
        written.push_back({id.first, "disk", "vd" + std::to_string(written.size()), "raw", 1});
    }
    const std::string text = disk_record::write(written);
    for (const auto& id : ids) {
        // The comma after the id makes the match exact: a number must not be quoted, and a quoted
        // id must keep its quotes.
        EXPECT_NE(text.find("{\"id\":" + id.second + ","), std::string::npos) << text;
    }
    std::vector<Entry> read;
    EXPECT_EQ(disk_record::read(text, read), "");
    EXPECT_EQ(read, written);
}

// Archives made while the record wrote every id as a string are restored as before.
TEST(DiskRecord, IdsWrittenAsStringsAreRead) {
    std::vector<Entry> read;
    // A trailing newline after the object is accepted.
    EXPECT_EQ(disk_record::read(record(kGood) + "\n", read), "");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].id, "51");
}

// Two disks on the same image: write throws invalid_argument instead of producing a record that
// read would refuse.
TEST(DiskRecord, WritingRefusesWhatCouldNotBeReadBack) {
    std::vector<Entry> entries = two_disks();
    entries[1].image = "vda";
    EXPECT_THROW(disk_record::write(entries), std::invalid_argument);
}

struct BadRecord {
    const char* name;
    std::string text;
    // Only part of the expected message is given, so each case is matched by substring.
    const char* problem;  // a part of the problem text
};

// Each case breaks exactly one rule. The deep nesting case is refused as no JSON rather than
// parsed.
TEST(DiskRecord, RefusesRecordsThatCouldMislead) {
    const BadRecord cases[] = {
        {"no JSON", "{\"version\":1,", "no JSON"},
        {"an array", "[]", "not a JSON object"},
        {"another version", "{\"version\":2,\"disks\":[]}", "unknown version"},
        {"version as text", "{\"version\":\"1\",\"disks\":[]}", "unknown version"},
        {"a member more", "{\"version\":1,\"disks\":[],\"x\":1}", "members other"},
        {"disks an object", "{\"version\":1,\"disks\":{}}", "not an array"},
        {"a key twice", "{\"version\":1,\"disks\":[],\"disks\":[]}", "appears twice"},
        {"a disk no object", record("\"vda\""), "disk entry 1 of the disk record is not"},
        {"a negative id",
         record(R"({"id":-51,"name":"s","image":"vda","format":"raw","virtual_size":1})"),
         "disk entry 1"},
        {"a fractional id",
         record(R"({"id":51.5,"name":"s","image":"vda","format":"raw","virtual_size":1})"),
         "disk entry 1"},
        {"an id of another type",
         record(R"({"id":true,"name":"s","image":"vda","format":"raw","virtual_size":1})"),
         "disk entry 1"},
        {"no format", record(R"({"id":"51","name":"s","image":"vda","virtual_size":1})"),
         "disk entry 1"},
        {"an unknown member",
         record(R"({"id":"51","name":"s","image":"vda","format":"raw","virtual_size":1,"x":0})"),
         "unknown member"},
        {"size zero",
         record(R"({"id":"51","name":"s","image":"vda","format":"raw","virtual_size":0})"),
         "disk entry 1 of the disk record has no virtual size"},
        {"size negative",
         record(R"({"id":"51","name":"s","image":"vda","format":"raw","virtual_size":-5})"),
         "no virtual size"},
        {"size as text",
         record(R"({"id":"51","name":"s","image":"vda","format":"raw","virtual_size":"1"})"),
         "no virtual size"},
        {"size fraction",
         record(R"({"id":"51","name":"s","image":"vda","format":"raw","virtual_size":1.5})"),
         "no virtual size"},
        {"an image path",
         record(R"({"id":"51","name":"s","image":"../vda","format":"raw","virtual_size":1})"),
         "disk ID: 51 has an image name that is no plain file name: ../vda"},
        {"the metadata as image",
         record(R"({"id":"51","name":"s","image":"vm.config","format":"raw","virtual_size":1})"),
         "no plain file name"},
        {"the record as image",
         record(R"({"id":"51","name":"s","image":"vm.disks","format":"raw","virtual_size":1})"),
         "no plain file name"},
        {"a format with a blank",
         record(R"({"id":"51","name":"s","image":"vda","format":"raw -o x","virtual_size":1})"),
         "disk ID: 51 has no usable image format"},
        {"an empty name",
         record(R"({"id":"51","name":"","image":"vda","format":"raw","virtual_size":1})"),
         "disk ID: 51 has no name"},
        {"one id twice",
         record(std::string(kGood) + "," +
                R"({"id":"51","name":"d","image":"vdb","format":"raw","virtual_size":1})"),
         "disk ID: 51 appears twice"},
        {"one image twice",
         record(std::string(kGood) + "," +
                R"({"id":"52","name":"d","image":"vda","format":"raw","virtual_size":1})"),
         "disks share the image name vda"},
        {"a format whose files a restore does not look for",
         record(R"({"id":"51","name":"s","image":"vda","format":"vmdk","virtual_size":1})"),
         "disk ID: 51 has an image format that a restore does not accept: vmdk (only raw and "
         "qcow2 are)"},
        {"nested too deep", std::string(2000, '[') + std::string(2000, ']'), "no JSON"},
    };
    for (const auto& c : cases) {
        // The entries start filled. A refused record must leave them as they were, so read changes
        // them only on success.
        std::vector<Entry> entries = two_disks();
        const std::string problem = disk_record::read(c.text, entries);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        // The problem text must not contain a system header path.
        EXPECT_EQ(problem.find("/usr/include"), std::string::npos) << c.name << ": " << problem;
        EXPECT_EQ(entries, two_disks()) << c.name << ": entries changed";
    }
}

}  // namespace
