/*
 * Reads this host's side of the platform client: its IPv4 addresses from the interface list, which
 * the platform operations use to tell which node and which machines are local, and a disk's
 * libvirt view through the disk discovery with the shared command runner.
 */
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "isp_vmmanager/host/disk_discovery.h"
#include "isp_vmmanager/platform/curlapi.h"

namespace {

// The method's name as written at the start of its error messages.
const char* const kAddressesSignature =
    "std::vector<std::__cxx11::basic_string<char> > curlAPI::get_ip_addresses_list() const";

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::vector<std::string> curlAPI::get_ip_addresses_list() const {
    ifaddrs* raw = nullptr;
    // The list is owned only after getifaddrs succeeds, so freeifaddrs runs on every exit from
    // here on, a return or an exception alike.
    if (getifaddrs(&raw) == -1) throw std::runtime_error("failed while getting if addresses");
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address and every family other than IPv4 are skipped, so
        // sizeof(sockaddr_in) below matches the address handed to getnameinfo.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        // NI_NUMERICHOST gives the dotted text with no name lookup; an interface that fails is
        // logged and skipped rather than failing the whole list.
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, NI_MAXHOST, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            KvLogStream(KvLogLvl::Error)
                << kAddressesSignature << ": failed to get address of interface " << entry->ifa_name
                << std::endl;
            continue;
        }
        addresses.emplace_back(host);
    }
    return addresses;
}

// node_ip is not read: the disk is looked for through this host's libvirt.
int curlAPI::get_real_disk_path(std::string /*node_ip*/, std::string domain,
                                disk_info& disk) const {
    return disk_discovery::discover_disk(domain, disk, &kv_utils_common::execute_command);
}
