// The fast reader of the platform's machine list, against the property tree's reading of the
// same text: whatever the fast reader accepts, the property tree reads to the same entries.

#include <boost/property_tree/json_parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/bounded_json.h"
#include "fuzz_support.h"
#include "isp_vmmanager/platform/vm_list_reader.h"

namespace {

bool same(const vm_list_reader::Entry& a, const vm_list_reader::Entry& b) {
    return a.node_ip_addr == b.node_ip_addr && a.account_email == b.account_email && a.id == b.id &&
           a.name == b.name && a.domain == b.domain && a.comment == b.comment;
}

bool same(const vm_list_reader::Answer& a, const vm_list_reader::Answer& b) {
    if (a.has_list != b.has_list || a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        if (!same(a.entries[i], b.entries[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz_support::text_of(data, size);
    vm_list_reader::Answer fast;
    if (!vm_list_reader::read(text, fast)) return 0;
    boost::property_tree::ptree tree;
    try {
        tree = kv_json::read_tree(text);
    } catch (const boost::property_tree::json_parser_error&) {
        std::abort();  // the fast reader took a text that the property tree refuses
    }
    if (!same(fast, vm_list_reader::from_tree(tree))) std::abort();
    return 0;
}
