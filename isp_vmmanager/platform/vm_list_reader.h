#pragma once
// A fast reader of the platform's machine list. It takes from the answer only what
// curlAPI::get_VM_list uses, with the property tree's reading rules (values as their text, the
// first of duplicate members, objects and arrays both walked as lists), but without building
// the tree, which dominates the time of a listing of a large platform.

#include <boost/property_tree/ptree_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vm_list_reader {

// The members of one entry of "list"; unset when the entry has no such member.
struct Entry {
    std::optional<std::string> node_ip_addr;   // "ip_addr" of "node"
    std::optional<std::string> account_email;  // "email" of "account"
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> domain;
    std::optional<std::string> comment;
};

struct Answer {
    bool has_list = false;  // the top level has a member "list"
    std::vector<Entry> entries;
};

// False when the text is not a JSON document; the caller then reads it with the property tree,
// whose error text is the one reported.
bool read(const std::string& text, Answer& answer);

// The same members taken from the answer read into a property tree: the reading that read
// matches, used for a text that read refuses.
Answer from_tree(const boost::property_tree::ptree& tree);

}  // namespace vm_list_reader
