/*
 * Writes and reads the JSON disk record. write refuses a bad list through check_entries, then
 * serializes each entry, writing the id as a number where id_value can. read parses the text
 * through stored_metadata::read and turns any exception into an error text. read_object then
 * checks the version and that exactly two members exist, reads each entry with read_entry, runs
 * check_entries over the whole list and finally refuses formats a restore cannot take. entries is
 * assigned only after every check passes, so a failed read leaves the caller's vector as it was.
 */
#include "isp_vmmanager/disk_record.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "isp_vmmanager/stored_metadata.h"

namespace disk_record {

namespace json = boost::json;

namespace {

// The only keys an entry may hold; read_entry refuses any other before it looks for the required
// ones.
const std::set<std::string> kMembers = {"id", "name", "image", "format", "virtual_size"};

std::string disk_label(const Entry& entry, std::size_t position) {
    // Labels by id when there is one, else by 1-based position: a third entry with an empty id
    // gives "disk entry 3".
    return entry.id.empty() ? "disk entry " + std::to_string(position) : "disk ID: " + entry.id;
}

// The platform writes its ids as whole numbers: an id that is one (decimal digits without a
// leading zero, within 64 bits) is written as a number, any other as a string.
json::value id_value(const std::string& id) {
    // Twenty digits is the length of 2^64-1, and a longer run can never fit. "051" is kept as a
    // string, because writing 51 would read back as "51" and the id would change.
    const bool digits = !id.empty() && id.size() <= 20 &&
                        id.find_first_not_of("0123456789") == std::string::npos &&
                        (id == "0" || id[0] != '0');
    if (digits) {
        // errno is cleared so that only a range error from this call counts. A 20-digit value
        // above 2^64-1 sets ERANGE and falls through to a string.
        errno = 0;
        char* end = nullptr;
        const unsigned long long number = std::strtoull(id.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') return json::value(static_cast<std::uint64_t>(number));
    }
    return json::value(id);
}

// An id as the record holds it: a string, or a whole number that is not negative (as written
// since the ids follow the platform's).
bool id_member(const json::object& object, std::string& id) {
    const json::value* member = object.if_contains("id");
    if (member == nullptr) return false;
    // A negative integer, a fraction such as 51.0, a boolean or null is refused.
    if (member->is_string()) {
        id = std::string(member->get_string());
    } else if (member->is_uint64()) {
        // A number reads back as its decimal text, so 51 written by id_value returns as "51" and
        // the round trip keeps the id.
        id = std::to_string(member->get_uint64());
    } else if (member->is_int64() && member->get_int64() >= 0) {
        id = std::to_string(member->get_int64());
    } else {
        return false;
    }
    return true;
}

// A member that must be a string.
bool string_member(const json::object& object, const char* key, std::string& value) {
    const json::value* member = object.if_contains(key);
    if (member == nullptr || !member->is_string()) return false;
    value = std::string(member->get_string());
    return true;
}

std::string read_entry(const json::value& value, std::size_t position, Entry& entry) {
    // position arrives 1-based because read_object increments it before the call.
    const std::string label = "disk entry " + std::to_string(position) + " of the disk record";
    if (!value.is_object()) return label + " is not an object";
    const json::object& object = value.get_object();
    // Unknown keys are reported before missing ones, so a misspelt "nmae" is named as unknown
    // rather than reported as a missing name.
    for (const auto& member : object) {
        if (kMembers.count(std::string(member.key())) == 0) {
            return label + " has an unknown member \"" + std::string(member.key()) + "\"";
        }
    }
    if (!id_member(object, entry.id) || !string_member(object, "name", entry.name) ||
        !string_member(object, "image", entry.image) ||
        !string_member(object, "format", entry.format)) {
        return label +
               " lacks an id (a string or a whole number), or a string name, image or "
               "format";
    }
    const json::value* size = object.if_contains("virtual_size");
    // Boost.JSON stores a whole number up to the int64 maximum as int64, so both kinds must be
    // taken. Zero, negatives, fractions and strings are refused.
    if (size == nullptr || !(size->is_uint64() || (size->is_int64() && size->get_int64() > 0))) {
        return label + " has no virtual size in bytes";
    }
    // After the check above only whole numbers above zero reach this line, and to_number converts
    // either stored kind without loss.
    entry.virtual_size = size->to_number<std::uint64_t>();
    return std::string();
}

std::string read_object(const json::object& record, std::vector<Entry>& entries) {
    const json::value* version = record.if_contains("version");
    // Only an integer 1 passes: "1" (a string) or 1.0 (a double) is treated as an unknown version.
    if (version == nullptr || !version->is_int64() || version->get_int64() != kVersion) {
        return "the disk record is of an unknown version";
    }
    // With version present, a size of 2 leaves room for one more member. Should that member not be
    // disks, the next check reports it.
    if (record.size() != 2) return "the disk record has members other than version and disks";
    const json::value* disks = record.if_contains("disks");
    if (disks == nullptr || !disks->is_array()) return "disks in the disk record is not an array";
    // Entries are collected locally, so the caller's vector is replaced only on full success.
    std::vector<Entry> read_entries;
    std::size_t position = 0;
    for (const json::value& value : disks->get_array()) {
        Entry entry;
        const std::string problem = read_entry(value, ++position, entry);
        if (!problem.empty()) return problem;
        read_entries.push_back(std::move(entry));
    }
    // Duplicate ids and images can only be seen over the whole list, so this runs after every
    // entry has parsed.
    const std::string problem = check_entries(read_entries);
    if (!problem.empty()) return problem;
    // The restorable-format check comes after check_entries. "QCOW2" is therefore reported as no
    // usable format name, while "vmdk" is reported as not restorable.
    position = 0;
    for (const auto& entry : read_entries) {
        ++position;
        if (!is_restorable_format(entry.format)) {
            return disk_label(entry, position) +
                   " has an image format that a restore does not accept: " + entry.format +
                   " (only raw and qcow2 are)";
        }
    }
    entries = std::move(read_entries);
    return std::string();
}

}  // namespace

// All five fields must match, including virtual_size.
bool Entry::operator==(const Entry& other) const {
    return id == other.id && name == other.name && image == other.image && format == other.format &&
           virtual_size == other.virtual_size;
}

bool is_image_name(const std::string& name) {
    // The two-argument string keeps the NUL character in the set. A bare "/\0" literal would stop
    // at the NUL and search only for "/". For example, "vda" passes and "vm.disks" is refused.
    return !name.empty() && name != "." && name != ".." && name != kFileName &&
           name != kMetadataFileName &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool is_format_name(const std::string& format) {
    // "qcow2" passes; "QCOW2" is refused for its upper-case letters, and a 33-character name for
    // its length.
    if (format.empty() || format.size() > 32) return false;
    for (const char c : format) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

bool is_restorable_format(const std::string& format) {
    return format == "raw" || format == "qcow2";
}

std::string check_entries(const std::vector<Entry>& entries) {
    std::set<std::string> ids;
    std::set<std::string> images;
    std::size_t position = 0;
    for (const auto& entry : entries) {
        const std::string label = disk_label(entry, ++position);
        // The order of the checks decides which problem is reported when an entry has several.
        if (entry.id.empty()) return label + " has no id";
        if (entry.name.empty()) return label + " has no name";
        if (!is_image_name(entry.image)) {
            return label + " has an image name that is no plain file name: " + entry.image;
        }
        if (!is_format_name(entry.format)) return label + " has no usable image format";
        if (entry.virtual_size == 0) return label + " has no virtual size";
        // Ids are compared as text, so the number 51 and the string "51" in one record collide.
        if (!ids.insert(entry.id).second) return label + " appears twice in the disk record";
        if (!images.insert(entry.image).second) {
            return "disks share the image name " + entry.image + " in the disk record";
        }
    }
    return std::string();
}

std::string write(const std::vector<Entry>& entries) {
    const std::string problem = check_entries(entries);
    // Unlike read, write throws instead of returning the problem.
    if (!problem.empty()) throw std::invalid_argument(problem);
    json::array disks;
    for (const auto& entry : entries) {
        disks.push_back(json::object{{"id", id_value(entry.id)},
                                     {"name", entry.name},
                                     {"image", entry.image},
                                     {"format", entry.format},
                                     {"virtual_size", entry.virtual_size}});
    }
    // The object is built with version first and disks second, and a newline ends the text.
    return json::serialize(json::object{{"version", kVersion}, {"disks", std::move(disks)}}) + "\n";
}

std::string read(const std::string& text, std::vector<Entry>& entries) {
    json::object record;
    // The specific catches come before std::exception, which would otherwise take them all.
    // Whatever the parse throws becomes a returned message.
    try {
        if (!stored_metadata::read(text, record, "the disk record")) {
            return "the disk record is not a JSON object";
        }
    } catch (const boost::system::system_error& e) {
        return "the disk record is no JSON: " + e.code().message();
    } catch (const boost::property_tree::json_parser_error& e) {
        return "the disk record is no JSON: " + e.message();
    } catch (const std::exception& e) {
        return std::string("the disk record can't be read: ") + e.what();
    }
    return read_object(record, entries);
}

}  // namespace disk_record
