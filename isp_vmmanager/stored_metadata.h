#pragma once
// The machine metadata file that a backup stores ("vm.config") as a restore reads it back: one
// JSON object, read once with one parser, and the checks that it holds everything the restore
// relies on before the restore changes anything on the platform.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace stored_metadata {

// Reads text into object with Boost.JSON (at most 32 levels of nesting; no comments, trailing
// commas or invalid UTF-8), refusing a key that appears twice in one object. True with object
// filled; false when the text is JSON but not an object (object untouched). A text that cannot
// be read throws: boost::property_tree::json_parser_error for a nesting deeper than
// kv_json::kMaxDepth (checked before the recursive reader meets it), boost::system::
// system_error for a parse error, its text beginning document + " cannot be read as JSON"
// (with boost::json::error::exponent_overflow for a number beyond the range of a double, which
// could not be written back as JSON), std::runtime_error naming a
// key that appears twice. document names the text in these errors ("the VM metadata" unless
// given). Called by the restore's deployment and the backup's preparation on the main flow.
bool read(const std::string& text, boost::json::object& object,
          const std::string& document = "the VM metadata");

// One disk of the stored machine, in the order of its "disks" array.
struct Disk {
    std::string id;              // the platform's disk id as text
    std::string name;            // empty when the metadata has none (only a creation needs it)
    std::uint64_t size_mib = 0;  // read only for a creation (check's creation true); else 0
    std::string boot_order;      // a whole number or a string as text; empty when none is given
};

// What a restore reads of the stored metadata: the machine's id and its disks.
struct Machine {
    std::string id;
    std::vector<Disk> disks;
};

// Checks that metadata holds what the restore relies on and fills machine: an "id" (a whole
// number or a string), "disks" an array of objects each with an "id"; when the restore creates
// a machine from it (creation true), also "node" an object with an "id", and every disk a
// "name" string and a "size_mib" that disk_size::plausible_mib accepts (then in Disk::size_mib).
// Returns the problem as the text of an Error (without signature, ": " or line end) naming the disk
// concerned; empty when the metadata is usable.
std::string check(const boost::json::object& metadata, bool creation, Machine& machine);

}  // namespace stored_metadata
