// The backup list file of option -B: the whole input is the file, read by
// ResourceList::parse_json_file through a path to it, then checked against the local
// restrictions as a backup of the list checks it.
//
// Whatever the file holds, a list that was read holds exactly the values of the "path" members
// of the document's top-level children, in file order (as the property tree reads the same
// text), and a restriction equal to one of them refuses the list while no restriction at all
// allows it.

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "common/bounded_json.h"
#include "framework/resource_list.h"
#include "fuzz_support.h"

namespace pt = boost::property_tree;

namespace {

fuzz_support::MemoryFile* file = nullptr;

// The "path" values of the top-level children, read by the property tree on its own.
std::list<std::string> listed_paths(const std::string& text) {
    std::list<std::string> paths;
    for (const auto& child : kv_json::read_tree(text)) {
        for (const auto& member : child.second) {
            if (member.first == "path") paths.push_back(member.second.data());
        }
    }
    return paths;
}

void check_restrictions(const ResourceList& list) {
    if (!list.check_local_restrictions({})) std::abort();
    std::size_t longest = 0;
    for (const auto& path : list.resources_) longest = std::max(longest, path.size());
    const std::string unlisted(longest + 1, 'x');
    if (!list.check_local_restrictions({unlisted})) std::abort();
    if (list.resources_.empty()) return;
    if (list.check_local_restrictions({unlisted, list.resources_.back()})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    file = new fuzz_support::MemoryFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    file->hold(data, size);
    ResourceList list;
    list.resources_.push_back("left over from an earlier file");
    if (!list.parse_json_file(file->path())) {
        if (!list.resources_.empty()) std::abort();  // a refused file lists nothing
        return 0;
    }
    std::list<std::string> expected;
    try {
        expected = listed_paths(fuzz_support::text_of(data, size));
    } catch (const pt::json_parser_error&) {
        std::abort();  // the list was read from a file that is no JSON
    }
    if (list.resources_ != expected) std::abort();
    check_restrictions(list);
    return 0;
}
