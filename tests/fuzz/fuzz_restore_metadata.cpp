// The stored machine metadata ("vm.config") as a restore reads it: the whole file is the input,
// read by stored_metadata::read as the deployment reads it, then adapted by the module's
// update_config_new_VM for each restore type (1, 2, 3 and the -1 of an unreadable value), with
// and without a target storage, and checked for the machine's id and its disks' ids as the
// deployment checks it before any change. A new machine's node comes from a platform that answers
// without a network. The seeds are the files a backup stores from the stand-in platform's answers
// (capture_standin_seeds.py) and hand-made variants.
//
// Whatever the file holds, the adapted metadata is JSON that the platform can be sent and read
// back; type 2 changes nothing; an adaptation that succeeds has set what its type asks for.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_module.h"
#include "fuzz_platform.h"
#include "fuzz_support.h"
#include "isp_vmmanager/platform/curlapi.h"
#include "isp_vmmanager/stored_metadata.h"

namespace json = boost::json;
namespace pt = boost::property_tree;

namespace {

const std::uint64_t kNodeId = 7;
const std::uint64_t kTargetStorage = 31;
const char* const kNewIp = "10.20.0.99";
const char* const kNewMac = "52:54:00:aa:bb:cc";

std::string node_address;  // an IPv4 address of this host, the node's "ip"

std::shared_ptr<curlAPI> platform;
FuzzModule* module = nullptr;

// The member at key of an object, or null.
const json::value* member(const json::value& object, const char* key) {
    return object.is_object() ? object.as_object().if_contains(key) : nullptr;
}

void check_storage(const json::object& adapted) {
    for (const json::value& disk : adapted.at("disks").as_array()) {
        if (disk.at("storage").at("id") != json::value(kTargetStorage)) std::abort();
    }
}

void check_kept_addresses(const json::object& stored, const json::object& adapted) {
    const json::array& before = stored.at("ipv4").as_array();
    const json::array& after = adapted.at("ipv4").as_array();
    if (before.size() != after.size()) std::abort();
    for (std::size_t i = 0; i < after.size(); ++i) {
        const json::value* kept = member(before[i], "without_allocation");
        const json::value* now = member(after[i], "without_allocation");
        if (now == nullptr || *now != (kept != nullptr ? *kept : json::value(true))) std::abort();
    }
}

void check_new_machine(const json::object& adapted) {
    if (adapted.at("interfaces").at(0).at("mac_address") != json::value(kNewMac) ||
        adapted.at("ipv4").at(0).at("ip_addr") != json::value(kNewIp) ||
        adapted.at("node").at("id") != json::value(kNodeId) ||
        adapted.at("node").at("ip_addr") != json::value(node_address)) {
        std::abort();
    }
}

// Equal values, where two numbers of floating point may differ in their last bits: Boost.JSON
// writes the shortest text that names a double, but its parser may read a long mantissa with an
// exponent a unit in the last place away.
bool same_document(const json::value& a, const json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double();
        const double y = b.get_double();
        return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) return a == b;  // 7 written as unsigned is read back as signed
    if (a.is_array()) {
        const json::array& x = a.get_array();
        const json::array& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_document(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        const json::object& x = a.get_object();
        const json::object& y = b.get_object();
        if (x.size() != y.size()) return false;
        auto other = y.begin();
        for (const auto& member : x) {
            if (member.key() != other->key() || !same_document(member.value(), other->value())) {
                return false;
            }
            ++other;
        }
        return true;
    }
    return a == b;
}

// What an adaptation that succeeded must have done to the stored object.
void check_adapted(const json::object& stored, const json::object& adapted) {
    const auto type = module->conf.restore_type;
    if (type != 1 && type != 2 && type != 3) std::abort();  // refused types must fail
    if (type == 2 && adapted != stored) std::abort();
    if (type != 2 && module->conf.target_storage != 0) check_storage(adapted);
    if (type == 1) check_kept_addresses(stored, adapted);
    if (type == 3) check_new_machine(adapted);
    // The create request's body is JSON the platform reads back to the same object.
    json::error_code error;
    const json::value sent = json::parse(json::serialize(adapted), error);
    if (error || !same_document(sent, adapted)) std::abort();
}

// What the deployment checks before it changes anything: a file that passes has an id and a
// disk, with an id, for every entry of its "disks" array.
void check_machine(const json::object& stored) {
    for (const bool creation : {false, true}) {
        stored_metadata::Machine machine;
        if (!stored_metadata::check(stored, creation, machine).empty()) continue;
        if (machine.id.empty() && !stored.at("id").is_string()) std::abort();
        if (machine.disks.size() != stored.at("disks").as_array().size()) std::abort();
        if (creation && !stored_metadata::check(stored, false, machine).empty()) std::abort();
    }
}

void adapt(const json::object& stored, std::int32_t type, std::uint64_t storage) {
    module->conf.restore_type = type;
    module->conf.target_storage = storage;
    json::object adapted = stored;
    if (module->update_config_new_VM(&adapted, platform) == 0) check_adapted(stored, adapted);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    auto answering = std::make_shared<fuzz_support::AnsweringPlatform>();
    const auto addresses = answering->get_ip_addresses_list();
    if (addresses.empty()) fuzz_support::fail("no IPv4 address on this host");
    node_address = addresses.front();
    answering->answer("{\"token\":\"fuzz-token\"}", 200);
    if (answering->login() != 0) fuzz_support::fail("login to the answering platform");
    // A new machine's node: this host's, the only one in the list.
    answering->answer(
        "{\"list\":[{\"id\":" + std::to_string(kNodeId) + ",\"ip\":\"" + node_address + "\"}]}",
        200);
    platform = answering;
    module = new FuzzModule();
    module->conf.ip_address = kNewIp;
    module->conf.mac_address = kNewMac;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz_support::text_of(data, size);
    json::object stored;
    try {
        if (!stored_metadata::read(text, stored)) return 0;
    } catch (const pt::json_parser_error&) {
        return 0;  // the deployment reports a file nested too deep
    } catch (const boost::system::system_error&) {
        return 0;  // or no JSON
    } catch (const std::runtime_error&) {
        return 0;  // or a key twice in one object
    }
    check_machine(stored);
    for (const std::int32_t type : {1, 2, 3, -1}) {
        for (const std::uint64_t storage : {std::uint64_t{0}, kTargetStorage}) {
            adapt(stored, type, storage);
        }
    }
    return 0;
}
