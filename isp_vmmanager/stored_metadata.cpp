/*
 * Reads a machine's stored metadata and checks the parts a restore relies on. read checks nesting
 * depth, then parses with UniqueKeyHandler, which builds the same value Boost.JSON would but
 * refuses a key repeated in one object or a number that overflows a double. It throws on
 * unreadable text. check fills a Machine from the id and the disks array. When creation is set, it
 * also requires each disk's name and plausible size and a node with an id. It returns the first
 * problem as a phrase.
 */
#include "isp_vmmanager/stored_metadata.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/bounded_json.h"
#include "isp_vmmanager/disk_size.h"

namespace stored_metadata {

namespace json = boost::json;

namespace {

// Builds the value as Boost.JSON's own parser does, and stops at a key that an object already
// holds: Boost.JSON would keep the last of them, other readers the first.
struct UniqueKeyHandler {
    // basic_parser requires these limits of its handler. Boost's own maxima add no limit of their
    // own.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // The value_stack assembles the value from the events, as json::parser does internally.
    json::value_stack stack;
    // Nested objects keep separate key sets, so the same key may appear in an inner and an outer
    // object.
    std::vector<std::set<std::string>> keys;  // the keys of each open object
    // A key can arrive in several parts before on_key, so it is gathered here and cleared once
    // accepted.
    std::string key;
    // When non-empty, this marks that the syntax error came from a repeated key, so parse_unique
    // can say which key.
    std::string duplicate;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        // The finished object's key set is dropped before the value_stack folds its n members into
        // one object.
        keys.pop_back();
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key.append(s.data(), s.size());
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        key.append(s.data(), s.size());
        // Example: {"id":1,"id":2} stops the parse at the second "id".
        if (!keys.back().insert(key).second) {
            duplicate = std::move(key);
            ec = json::error::syntax;
            return false;
        }
        key.clear();
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code& ec) {
        // A number beyond the range of a double would be written back as the text Infinity,
        // which is no JSON: such a value cannot go back to the platform.
        if (!std::isfinite(d)) {
            // The error turns a number such as 1e400 into a read failure.
            ec = json::error::exponent_overflow;
            return false;
        }
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::value parse_unique(const std::string& text, const std::string& document) {
    json::basic_parser<UniqueKeyHandler> parser{json::parse_options()};
    // A value_stack must be reset before it receives values.
    parser.handler().stack.reset();
    json::error_code ec;
    // more=false hands over the text as the whole document; fewer bytes used than given means data
    // trails the value.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The repeated key is checked first, since ec then only says syntax.
    if (!parser.handler().duplicate.empty()) {
        throw std::runtime_error("the key \"" + parser.handler().duplicate +
                                 "\" appears twice in one object of " + document);
    }
    if (!ec && used != text.size()) ec = json::error::extra_data;
    if (ec) throw boost::system::system_error(ec, document + " cannot be read as JSON");
    return parser.handler().stack.release();
}

// An id as the platform gives it, a whole number or a string, as text; false for anything else.
bool id_text(const json::object& object, std::string& text, const char* key = "id") {
    const json::value* id = object.if_contains(key);
    if (id == nullptr) return false;
    if (id->is_int64()) {
        text = std::to_string(id->get_int64());
    } else if (id->is_uint64()) {
        text = std::to_string(id->get_uint64());
    } else if (id->is_string()) {
        text = std::string(id->get_string());
    } else {
        return false;
    }
    return true;
}

// position counts from 1 in messages. Without creation only the id is required; name and boot
// order are taken when usable.
std::string check_disk(const json::value& entry, std::size_t position, bool creation, Disk& disk) {
    const std::string entry_name = "disk entry " + std::to_string(position);
    if (!entry.is_object()) return entry_name + " in VM metadata is not an object";
    const json::object& object = entry.get_object();
    // The message of a disk without an id is the one the platform's users know.
    if (!object.contains("id")) return "disk object in VM metadatashould contain id";
    if (!id_text(object, disk.id)) return entry_name + " in VM metadata has an unusable id";
    const json::value* name = object.if_contains("name");
    if (name != nullptr && name->is_string()) disk.name = std::string(name->get_string());
    // A missing or unusable boot_order leaves it empty.
    if (!id_text(object, disk.boot_order, "boot_order")) disk.boot_order.clear();
    if (!creation) return std::string();
    if (name == nullptr || !name->is_string()) {
        return "disk ID: " + disk.id + " in VM metadata has no name";
    }
    const json::value* size = object.if_contains("size_mib");
    std::uint64_t mib = 0;
    if (size == nullptr || !disk_size::plausible_mib(*size, mib)) {
        return "disk ID: " + disk.id + " has a size that is not a plausible number of MiB: " +
               (size == nullptr ? std::string("none") : json::serialize(*size));
    }
    disk.size_mib = mib;
    return std::string();
}

}  // namespace

// Returns false when the top-level value is not an object. Parse errors and repeated keys throw
// runtime_error or system_error.
bool read(const std::string& text, json::object& object, const std::string& document) {
    // The file comes back from an archive: a nesting too deep for the recursive reader is
    // refused before it is read.
    kv_json::check_depth(text);
    json::value value = parse_unique(text, document);
    if (!value.is_object()) return false;
    object = std::move(value.as_object());
    return true;
}

std::string check(const json::object& metadata, bool creation, Machine& machine) {
    // machine is reset first, so after a problem it holds only the disks before the failing one.
    machine = Machine();
    if (!id_text(metadata, machine.id)) return "VM metadata has no id of the VM";
    const json::value* disks = metadata.if_contains("disks");
    if (disks == nullptr || !disks->is_array()) return "disks in VM metadata is not an array";
    std::size_t position = 0;
    for (const json::value& entry : disks->get_array()) {
        Disk disk;
        std::string problem = check_disk(entry, ++position, creation, disk);
        if (!problem.empty()) return problem;
        machine.disks.push_back(std::move(disk));
    }
    // The node id is only required to exist here; it is not stored in machine.
    if (creation) {
        const json::value* node = metadata.if_contains("node");
        std::string node_id;
        if (node == nullptr || !node->is_object() || !id_text(node->get_object(), node_id)) {
            return "node in VM metadata is not an object with an id";
        }
    }
    return std::string();
}

}  // namespace stored_metadata
