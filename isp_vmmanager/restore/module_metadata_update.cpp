// The stored metadata of a machine adapted to the restore: the target storage of its disks and,
// by restore type, its addresses kept busy (re-creation) or new ones on this host's node (a new
// machine).

#include <boost/json/value.hpp>
#include <stdexcept>

#include "common/kv_logger.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "isp_vmmanager/restore/restore_parameters.h"

namespace json = boost::json;

namespace {

// Prefix of every Error line in this file, so a refusal from any helper is logged under
// update_config_new_VM.
const char* const kUpdateSig =
    "int KvModuleIspVmmanager::update_config_new_VM(boost::json::object*, "
    "std::shared_ptr<curlAPI>)";
const int kAdapted = 0;
// Returned for every refusal. Callers compare against kAdapted (0).
const int kNotAdapted = 12;

using restore_parameters::kDeleteAndCreate;
using restore_parameters::kDisksOnly;
using restore_parameters::kNewMachine;

// Lets a helper log and fail in one statement: return refuse(...).
int refuse(const char* text) {
    KvLogStream(KvLogLvl::Error) << kUpdateSig << text;
    return kNotAdapted;
}

// Sets storage.id on every disk entry and stops at the first malformed one, leaving earlier
// entries already rewritten. An empty array changes nothing and returns kAdapted. A missing key
// makes at() throw out_of_range, which update_config_new_VM catches.
int set_storage(json::object& metadata, uint64_t storage) {
    json::value& disks = metadata.at("disks");
    if (!disks.is_array()) return refuse("disks is not array\n");
    for (json::value& entry : disks.as_array()) {
        if (!entry.is_object()) return refuse("disks array entry is not an object\n");
        json::value& where = entry.as_object().at("storage");
        if (!where.is_object()) return refuse("storage is not an object\n");
        where.as_object().at("id") = storage;
    }
    return kAdapted;
}

// A re-created machine keeps its addresses: the platform holds them for it.
int keep_addresses(json::object& metadata) {
    json::value& ipv4 = metadata.at("ipv4");
    if (!ipv4.is_array()) return refuse("ipv4 is not array\n");
    for (json::value& entry : ipv4.as_array()) {
        if (!entry.is_object()) return refuse(": ipv4 array entry is not an object\n");
        json::object& address = entry.as_object();
        // An existing without_allocation is kept, even when false; only a missing one is set.
        if (!address.contains("without_allocation")) address["without_allocation"] = true;
    }
    return kAdapted;
}

// The only entry of the array at key, which must be an object.
json::object* only_entry(json::object& metadata, const char* key, const char* not_array,
                         const char* several, const char* not_object) {
    // A missing key throws out_of_range from at().
    json::value& list = metadata.at(key);
    const char* problem = nullptr;
    if (!list.is_array()) {
        problem = not_array;
    } else if (list.as_array().size() > 1) {
        problem = several;
    } else if (!list.as_array().at(0).is_object()) {  // an empty array throws out_of_range
        problem = not_object;
    }
    if (problem != nullptr) {
        refuse(problem);
        return nullptr;
    }
    // Reached only with exactly one entry, and that entry an object.
    return &list.as_array().at(0).as_object();
}

}  // namespace

int KvModuleIspVmmanager::update_config_new_VM(json::object* metadata,
                                               std::shared_ptr<curlAPI> client) {
    try {
        // A disks-only restore, or target storage 0 ("Same as source"), leaves the disks' storage
        // as stored.
        if (conf.restore_type != kDisksOnly && conf.target_storage != 0 &&
            set_storage(*metadata, conf.target_storage) != kAdapted) {
            return kNotAdapted;
        }
        switch (conf.restore_type) {
            case kDeleteAndCreate:
                return keep_addresses(*metadata);
            case kDisksOnly:
                return kAdapted;
            case kNewMachine:
                // client is dereferenced here, so it must be non-null for a new machine.
                return place_new_machine(*metadata, *client);
            default:
                // A restore type of -1, left by an unrecognised value, ends here.
                return refuse(": unexpected restore type\n");
        }
    } catch (const std::out_of_range& e) {
        KvLogStream(KvLogLvl::Error) << kUpdateSig << ": exception: " << e.what() << std::endl;
        KvLogStream(KvLogLvl::Error) << kUpdateSig << ": metadata: " << *metadata << std::endl;
    }
    return kNotAdapted;
}

// Rewrites the single interface's MAC address, the single IPv4 address, then the node from this
// host. A failure after the first steps leaves those earlier fields already rewritten in metadata.
int KvModuleIspVmmanager::place_new_machine(json::object& metadata, curlAPI& client) {
    json::object* interface = only_entry(metadata, "interfaces", ": interfaces is not an array\n",
                                         ": VM metadata contains more than one interface\n",
                                         ": the only entry in interfaces array is not an object\n");
    if (interface == nullptr) return kNotAdapted;
    interface->at("mac_address") = conf.mac_address;
    json::object* address = only_entry(metadata, "ipv4", ": ipv4 is not an array\n",
                                       ": VM metadata contains more than one IPv4 address\n",
                                       ": the only entry in ipv4 array is not an object\n");
    if (address == nullptr) return kNotAdapted;
    address->at("ip_addr") = conf.ip_address;
    std::string node_ip;
    uint64_t node_id = 0;
    // A non-zero result means the node could not be learned.
    if (client.get_node_info(node_ip, node_id) != 0) return refuse(": unable to get node info\n");
    json::value& node = metadata.at("node");
    if (!node.is_object()) return refuse(": node is not an object\n");
    node.as_object().at("id") = node_id;
    node.as_object().at("ip_addr") = node_ip;
    return kAdapted;
}
