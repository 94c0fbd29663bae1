/*
 * Each test text is read by vm_list_reader::read and by a Boost property tree, and the two Answers
 * are rendered as text and compared, so any field, entry or list flag that differs shows in the
 * failure message. Texts that are not JSON must be refused by both readers.
 */
#include "isp_vmmanager/platform/vm_list_reader.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

namespace {

namespace pt = boost::property_tree;
using vm_list_reader::Answer;
using vm_list_reader::Entry;

// What the property tree makes of the same text: the reference the fast reader must match.
Answer tree_reading(const std::string& text) {
    // read_json throws a ptree_error on malformed input, which the refusal test counts on.
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
    return vm_list_reader::from_tree(tree);
}

std::string show(const std::optional<std::string>& value) {
    // Quoting present values keeps an empty string ('') apart from an absent one ((none)).
    return value ? "'" + *value + "'" : "(none)";
}

std::string show(const Answer& answer) {
    // has_list sets a missing list ("no list:") apart from an empty one ("list:" with no entries).
    std::string out = answer.has_list ? "list:" : "no list:";
    for (const Entry& e : answer.entries) {
        out += " [" + show(e.node_ip_addr) + " " + show(e.account_email) + " " + show(e.id) + " " +
               show(e.name) + " " + show(e.domain) + " " + show(e.comment) + "]";
    }
    return out;
}

TEST(VmListReader, ReadsWhatThePropertyTreeReads) {
    // The value of "x" in the last text, nested 40 arrays deep under a member that no shown Entry
    // field reads.
    const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
    const char* const texts[] = {
        R"({"list":[{"id":101,"name":"web","domain":"101_web","comment":"c",
            "node":{"id":1,"ip_addr":"127.0.0.1"},"account":{"id":2,"email":"a@b"}}],"size":1})",
        R"({"size":0,"list":[]})",
        R"({"list":[{"id":1,"id":2,"name":"first","name":"second"}]})",
        R"({"list":[{"node":"scalar","node":{"ip_addr":"10.0.0.1"},"account":[{"email":"x"}]}]})",
        R"({"list":[{"id":-0,"name":1.50e3,"domain":123456789012345678901234567890,
            "comment":true}]})",
        R"({"list":[{"id":null,"name":false,"domain":{"a":1},"comment":[1,2]}]})",
        R"({"list":[{"name":"caf\u00e9 \"quoted\" back\\slash \/","na\u006de":"dup",
            "comment":"line\nbreak|pipe"}]})",
        R"({"list":{"a":{"id":"1"},"b":{"id":"2"}}})",
        R"({"list":"not a list"})",
        R"({"lists":[{"id":1}],"data":{"list":[{"id":2}]}})",
        R"([{"list":[{"id":1}]}])",
        R"({"list":[[{"id":1}],7,"x",{"id":3}]})",
        R"({"list":[{"id":1}],"list":[{"id":2},{"id":3}]})",
        R"({"list":[{"node":{"ip_addr":{"x":1},"ip_addr":"2"},"account":{"email":"e"},
            "account":{"email":"f"}}]})",
        "  \n{\"list\":[{\"id\":\"7\",\"x\":",  // completed below
    };
    // Every text but the last is taken as it stands; the last is an unfinished prefix.
    std::vector<std::string> all(std::begin(texts), std::end(texts) - 1);
    // The last text becomes `  \n{"list":[{"id":"7","x":` followed by the deep array, then `}]}`,
    // then trailing newline and tab.
    all.push_back(std::string(texts[std::size(texts) - 1]) + deep + "}]}\n\t");
    for (const std::string& text : all) {
        SCOPED_TRACE(text);
        Answer fast;
        // ASSERT ends the test at the first text the reader refuses, since there would be no
        // Answer to compare.
        ASSERT_TRUE(vm_list_reader::read(text, fast));
        // Comparing rendered strings prints both readings side by side when they differ.
        EXPECT_EQ(show(fast), show(tree_reading(text)));
    }
}

// The refused texts are an empty string, non-JSON, an unclosed array, trailing text after the
// object, a trailing comma, and three strings with bytes that are not valid UTF-8.
TEST(VmListReader, RefusesWhatIsNotJson) {
    // Strings that are not UTF-8 are refused as the property tree refuses them.
    for (const char* text :
         {"", "<html>", "{\"list\":[}", "{\"list\":[]} trailing", "{\"a\":1,}",
          "{\"list\":[{\"name\":\"\xff\"}]}", "{\"list\":[{\"name\":\"\xe2\x82\"}]}",
          "{\"list\":[{\"name\":\"\x80\"}]}"}) {
        SCOPED_TRACE(text);
        Answer answer;
        // A refusal is a false return, not an exception.
        EXPECT_FALSE(vm_list_reader::read(text, answer));
        EXPECT_THROW(tree_reading(text), pt::ptree_error);  // the reader it stands in for
    }
}

}  // namespace
