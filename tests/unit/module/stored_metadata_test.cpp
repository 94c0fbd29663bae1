// The reading of a stored metadata file back for a restore: an object read, a value that is no
// object refused, texts the reader refuses raised as their errors, a key twice in one object,
// numbers that could not be written back refused, and a nesting far too deep refused before the
// recursive reader meets it; then what a restore requires of the object.

#include "isp_vmmanager/stored_metadata.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

namespace json = boost::json;
namespace pt = boost::property_tree;

// Builds an object whose "deep" key holds depth empty arrays nested inside each other. For
// example, nested(2) gives {"id":5,"deep":[[]]}. Its id of 5 never reaches the check for 101,
// because no read of it is expected to succeed.
std::string nested(std::size_t depth) {
    return "{\"id\":5,\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// kRead means read returns true and fills the object. kNotObject means it returns false.
// kJsonRefuses means Boost.JSON's error escapes as system_error. kDuplicateKey means read throws
// runtime_error.
enum class Outcome { kRead, kNotObject, kJsonRefuses, kDuplicateKey };

struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
};

TEST(StoredMetadata, ReadsObjectsAndRefusesTheRest) {
    const Case cases[] = {
        {"compact", "{\"id\":101,\"disks\":[{\"id\":1001}]}", Outcome::kRead},
        {"blank before", " {\"id\":101}", Outcome::kRead},
        {"array", "[{\"id\":101}]", Outcome::kNotObject},
        {"number", "101", Outcome::kNotObject},
        {"cut short", "{\"id\":101", Outcome::kJsonRefuses},
        {"empty", "", Outcome::kJsonRefuses},
        {"trailing text", "{\"id\":101} x", Outcome::kJsonRefuses},
        {"trailing comma", "{\"id\":101,}", Outcome::kJsonRefuses},
        {"key twice", "{\"id\":101,\"disks\":[],\"disks\":{}}", Outcome::kDuplicateKey},
        {"key twice in a disk", "{\"id\":101,\"disks\":[{\"id\":1,\"id\":2}]}",
         Outcome::kDuplicateKey},
        {"key twice, escaped once", "{\"id\":101,\"d\\u0069sks\":1,\"disks\":2}",
         Outcome::kDuplicateKey},
        {"same key in two objects", "{\"id\":101,\"a\":{\"id\":1},\"b\":{\"id\":1}}",
         Outcome::kRead},
        {"deeper than Boost.JSON reads", nested(40), Outcome::kJsonRefuses},
        {"number beyond a double", "{\"id\":101,\"ram_mib\":2041e4008}", Outcome::kJsonRefuses},
        {"negative beyond a double", "{\"id\":101,\"x\":[{\"y\":-1e400}]}", Outcome::kJsonRefuses},
        {"smallest double kept", "{\"id\":101,\"x\":4.9e-324,\"y\":1e-400}", Outcome::kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seeded "untouched" key shows whether read overwrote the target. A successful read
        // must drop it, while a refused value or a duplicate key must leave it in place.
        json::object object{{"untouched", true}};
        switch (c.outcome) {
            case Outcome::kRead:
                ASSERT_TRUE(stored_metadata::read(c.text, object));
                // Comparing the serialized text checks that 101 was kept as an integer. A double
                // would serialize as "1.01E2", just as 10.5 appears as 1.05E1 below.
                EXPECT_EQ(json::serialize(object.at("id")), "101");
                EXPECT_FALSE(object.contains("untouched"));
                break;
            case Outcome::kNotObject:
                EXPECT_FALSE(stored_metadata::read(c.text, object));
                EXPECT_TRUE(object.contains("untouched"));
                break;
            case Outcome::kJsonRefuses:
                EXPECT_THROW(stored_metadata::read(c.text, object), boost::system::system_error);
                break;
            case Outcome::kDuplicateKey:
                EXPECT_THROW(stored_metadata::read(c.text, object), std::runtime_error);
                EXPECT_TRUE(object.contains("untouched"));
                break;
        }
    }
}

// At 40 levels Boost.JSON's own refusal surfaces as system_error. At 200000 levels read must stop
// first with a property_tree json_parser_error that names the 1000-level limit.
TEST(StoredMetadata, FarTooDeepIsRefusedByItsDepth) {
    json::object object;
    try {
        stored_metadata::read(nested(200000), object);
        FAIL() << "read a nesting of 200000 levels";
    } catch (const pt::json_parser_error& e) {
        EXPECT_EQ(e.message(), "nesting deeper than 1000 levels");
    }
}

// A machine with two disks, as a backup stores it.
const char* const kStored = R"({"id":101,"node":{"id":1,"ip_addr":"127.0.0.1"},
  "disks":[{"id":1001,"name":"sys","size_mib":20480},{"id":"1002","name":"data","size_mib":1}]})";

// change edits a fresh parse of kStored before the check. problem is the exact message check must
// return, with "" meaning usable. creation turns on the checks for disk name, disk size and node.
struct CheckCase {
    const char* name;
    bool creation;
    std::function<void(json::object&)> change;
    const char* problem;  // empty: usable
};

// Worked limits: a size_mib of 1u << 30 (1073741824 MiB, 1 PiB) is refused, while one less passes.
// Sizes, names and node are checked only when creation is true, so a negative size passes for a
// disks-only restore. Disk entries are counted from 1 in messages.
TEST(StoredMetadata, CheckedForWhatTheRestoreRelyOn) {
    // Returns a reference into m, so edits land in the metadata under test. at() throws if the
    // index is past the two stored disks.
    auto disk = [](json::object& m, std::size_t i) -> json::object& {
        return m.at("disks").as_array().at(i).as_object();
    };
    const CheckCase cases[] = {
        {"usable for a creation", true, [](json::object&) {}, ""},
        {"id as text", false, [](json::object& m) { m["id"] = "101"; }, ""},
        {"no id", false, [](json::object& m) { m.erase("id"); }, "VM metadata has no id of the VM"},
        {"id an object", false, [](json::object& m) { m["id"] = json::object(); },
         "VM metadata has no id of the VM"},
        {"no disks", false, [](json::object& m) { m.erase("disks"); },
         "disks in VM metadata is not an array"},
        {"disks an object of disks", false,
         [](json::object& m) {
             // An object holding disk objects is still refused, because only an array counts as
             // disks.
             m["disks"] = json::object{{"a", json::object{{"id", 1}}}};
         },
         "disks in VM metadata is not an array"},
        {"disk a number", false, [](json::object& m) { m.at("disks").as_array().at(1) = 1002; },
         "disk entry 2 in VM metadata is not an object"},
        {"disk without id", false, [&](json::object& m) { disk(m, 0).erase("id"); },
         "disk object in VM metadatashould contain id"},
        {"disk id a double", false, [&](json::object& m) { disk(m, 0)["id"] = 1.5; },
         "disk entry 1 in VM metadata has an unusable id"},
        {"no name, disks only", false, [&](json::object& m) { disk(m, 0).erase("name"); }, ""},
        {"no name for a creation", true, [&](json::object& m) { disk(m, 0).erase("name"); },
         "disk ID: 1001 in VM metadata has no name"},
        {"size zero", true, [&](json::object& m) { disk(m, 1)["size_mib"] = 0; },
         "disk ID: 1002 has a size that is not a plausible number of MiB: 0"},
        {"size negative", true, [&](json::object& m) { disk(m, 1)["size_mib"] = -5; },
         "disk ID: 1002 has a size that is not a plausible number of MiB: -5"},
        {"size of 1 PiB", true, [&](json::object& m) { disk(m, 1)["size_mib"] = 1u << 30; },
         "disk ID: 1002 has a size that is not a plausible number of MiB: 1073741824"},
        {"size just under 1 PiB", true,
         [&](json::object& m) { disk(m, 1)["size_mib"] = (1u << 30) - 1; }, ""},
        {"size a fraction", true, [&](json::object& m) { disk(m, 1)["size_mib"] = 10.5; },
         "disk ID: 1002 has a size that is not a plausible number of MiB: 1.05E1"},
        {"no size", true, [&](json::object& m) { disk(m, 0).erase("size_mib"); },
         "disk ID: 1001 has a size that is not a plausible number of MiB: none"},
        {"size negative, disks only", false, [&](json::object& m) { disk(m, 1)["size_mib"] = -5; },
         ""},
        {"no node for a creation", true, [](json::object& m) { m.erase("node"); },
         "node in VM metadata is not an object with an id"},
        {"node without id", true, [](json::object& m) { m["node"] = json::object(); },
         "node in VM metadata is not an object with an id"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing anew for every case keeps one row's edit from carrying into the next.
        json::object metadata = json::parse(kStored).as_object();
        c.change(metadata);
        stored_metadata::Machine machine;
        EXPECT_EQ(stored_metadata::check(metadata, c.creation, machine), c.problem);
        // Fields are checked only for usable rows. kStored gives disk 1002 a text id and disk 1001
        // a numeric one, so both forms must end up as strings in Machine.
        if (*c.problem != '\0') continue;
        EXPECT_EQ(machine.id, "101");
        ASSERT_EQ(machine.disks.size(), 2u);
        EXPECT_EQ(machine.disks[1].id, "1002");
        EXPECT_EQ(machine.disks[1].name, "data");
    }
}

}  // namespace
