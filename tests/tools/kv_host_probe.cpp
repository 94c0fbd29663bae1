// Test driver: calls the REST client's host-side members and prints their results as JSON on
// stdout; the Error lines of the log go to stderr.
//
//   kv_host_probe ips                        {"addresses": [...]}
//   kv_host_probe disk DOMAIN ID NAME        {"result": 1, "source_type": 1, ...}

#include <boost/json.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "common/kv_logger.h"
#include "isp_vmmanager/platform/curlapi.h"

namespace {

// Collects every address from get_ip_addresses_list, in the order returned, into one JSON array
// under "addresses". An empty list prints {"addresses":[]}. The function always returns 0, so the
// exit code never shows whether any address was found.
int print_addresses(const curlAPI& api) {
    boost::json::array list;
    for (const auto& address : api.get_ip_addresses_list()) list.emplace_back(address);
    std::cout << boost::json::serialize(boost::json::object{{"addresses", list}}) << std::endl;
    return 0;
}

int print_disk(const curlAPI& api, const std::string& domain, const std::string& id,
               const std::string& name) {
    // Only id and name are filled in. The device fields printed below are whatever
    // get_real_disk_path leaves in disk.device.
    disk_info disk;
    disk.id = id;
    disk.name = name;
    // The result code is printed as the "result" field, not turned into the exit code. Callers
    // must read it from the JSON.
    const int result = api.get_real_disk_path("127.0.0.1", domain, disk);
    boost::json::array chain;
    for (const auto& path : disk.device.backing_chain) chain.emplace_back(path);
    std::cout << boost::json::serialize(
                     boost::json::object{{"result", result},
                                         {"source_type", disk.device.source_type},
                                         {"device_type", disk.device.device_type},
                                         {"target_dev", disk.device.target_dev},
                                         {"source", disk.device.source},
                                         {"backing_chain", chain}})
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Logging is set up before curlAPI is built. Anything logged while it is constructed or used
    // goes to stderr, so stdout carries only the JSON line.
    KvLogStream::read_config_ = false;
    KvLogStream::reset_routing();
    KvLogStream::set_default_loggers(KvDestination::Stderr());
    // With no argument, what is empty and matches neither command, so control falls through to the
    // usage message and exit code 2.
    const std::string what = argc > 1 ? argv[1] : "";
    try {
        // The API is built from a default conf inside the try. An exception from the constructor
        // is reported as JSON with exit code 3, the same as one from a call.
        curlAPI api{conf{}};
        // The command and the argument count must both match. "ips extra" or "disk" with three
        // arguments falls through to usage.
        if (what == "ips" && argc == 2) return print_addresses(api);
        if (what == "disk" && argc == 5) return print_disk(api, argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        // The exception goes to stdout as JSON rather than to stderr, so a caller parses one
        // stream for results and failures alike.
        std::cout << boost::json::serialize(boost::json::object{{"exception", e.what()}})
                  << std::endl;
        return 3;
    }
    std::cerr << "usage: kv_host_probe ips | disk DOMAIN ID NAME" << std::endl;
    return 2;
}
