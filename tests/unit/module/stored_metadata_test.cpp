// The reading of a stored metadata file back for a restore: an object read into both forms, a
// value that is no object refused, texts either reader refuses raised as their errors, numbers
// that could not be written back refused, and a nesting far too deep refused before the
// recursive reader meets it.

#include "isp_vmmanager/stored_metadata.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/system/system_error.hpp>
#include <string>

namespace {

namespace json = boost::json;
namespace pt = boost::property_tree;

std::string nested(std::size_t depth) {
    return "{\"id\":5,\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

enum class Outcome { kRead, kNotObject, kTreeRefuses, kJsonRefuses };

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
        {"cut short", "{\"id\":101", Outcome::kTreeRefuses},
        {"empty", "", Outcome::kTreeRefuses},
        {"deeper than Boost.JSON reads", nested(40), Outcome::kJsonRefuses},
        {"number beyond a double", "{\"id\":101,\"ram_mib\":2041e4008}", Outcome::kJsonRefuses},
        {"negative beyond a double", "{\"id\":101,\"x\":[{\"y\":-1e400}]}", Outcome::kJsonRefuses},
        {"smallest double kept", "{\"id\":101,\"x\":4.9e-324,\"y\":1e-400}", Outcome::kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::ptree tree;
        json::object object{{"untouched", true}};
        switch (c.outcome) {
            case Outcome::kRead:
                ASSERT_TRUE(stored_metadata::read(c.text, tree, object));
                EXPECT_EQ(tree.get<std::string>("id"), "101");
                EXPECT_EQ(json::serialize(object.at("id")), "101");
                EXPECT_FALSE(object.contains("untouched"));
                break;
            case Outcome::kNotObject:
                EXPECT_FALSE(stored_metadata::read(c.text, tree, object));
                EXPECT_TRUE(object.contains("untouched"));
                break;
            case Outcome::kTreeRefuses:
                EXPECT_THROW(stored_metadata::read(c.text, tree, object), pt::json_parser_error);
                break;
            case Outcome::kJsonRefuses:
                EXPECT_THROW(stored_metadata::read(c.text, tree, object),
                             boost::system::system_error);
                break;
        }
    }
}

TEST(StoredMetadata, FarTooDeepIsRefusedByItsDepth) {
    pt::ptree tree;
    json::object object;
    try {
        stored_metadata::read(nested(200000), tree, object);
        FAIL() << "read a nesting of 200000 levels";
    } catch (const pt::json_parser_error& e) {
        EXPECT_EQ(e.message(), "nesting deeper than 1000 levels");
    }
}

}  // namespace
