#include "isp_vmmanager/backup/ceph_export.h"

#include <libxml/tree.h>

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/kv_logger.h"
#include "common/masked_secrets.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/host/host_tools.h"
#include "isp_vmmanager/host/libvirt_xml.h"

namespace ceph_export {

namespace {

const char* const kPrefix = "prepare_ceph_params: ";
const char* const kMask = kv_secrets::kMask;

using libvirt_xml::named;

// The longest one request to the cluster may take, in seconds, as the Ceph client's options
// rados_osd_op_timeout (a read of one block from a storage daemon) and rados_mon_op_timeout (a
// request to a monitor); by default neither has a bound, so a cluster that stops answering
// mid-export would keep the backup waiting for ever. One 1 MiB read takes well under a second on
// a working cluster, and a storage daemon that fails over is marked down and replaced within
// about a minute; a request still unanswered after five minutes means the cluster is stuck.
// The bound is per request, so a large disk (many reads) may take as long as it needs. It
// matches the client's own bound on connecting to a monitor (client_mount_timeout, 300 s).
const char* const kRequestTimeoutSeconds = "300";

// qemu-img reads the options of an rbd device up to the next ':'; a backslash escapes the next
// character.
std::string device_option_value(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == ':' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

void log_error(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << text << std::endl;
}

// Sets value from the attribute when the element has it; an element without it changes nothing.
void take_attribute(xmlNode* node, const char* attribute, std::string& value) {
    libvirt_xml::attribute(node, attribute, value);
}

// The children of a disk's "backingStore": each "source" may name a host and a user.
void read_backing_store(xmlNode* store, std::string& user, std::string& host) {
    for (xmlNode* source = store->children; source != nullptr; source = source->next) {
        if (!named(source, "source")) continue;
        for (xmlNode* child = source->children; child != nullptr; child = child->next) {
            if (named(child, "host")) take_attribute(child, "name", host);
            if (named(child, "auth")) take_attribute(child, "username", user);
        }
    }
}

void read_disk(xmlNode* disk, std::string& device, std::string& user, std::string& host) {
    for (xmlNode* child = disk->children; child != nullptr; child = child->next) {
        if (named(child, "target")) {
            if (!libvirt_xml::attribute(child, "dev", device)) {
                throw std::runtime_error("a disk's target element has no dev attribute");
            }
        } else if (named(child, "auth")) {
            take_attribute(child, "username", user);
        } else if (named(child, "source")) {
            for (xmlNode* h = child->children; h != nullptr; h = h->next) {
                if (named(h, "host")) take_attribute(h, "name", host);
            }
        } else if (named(child, "backingStore")) {
            read_backing_store(child, user, host);
        }
    }
}

// Walks the devices of the domain up to the disk of target; false when no disk has it.
bool walk_devices(xmlNode* root, const std::string& target, std::string& user, std::string& host) {
    for (xmlNode* devices = root->children; devices != nullptr; devices = devices->next) {
        if (!named(devices, "devices")) continue;
        std::string device;
        for (xmlNode* child = devices->children; child != nullptr; child = child->next) {
            if (named(child, "disk")) read_disk(child, device, user, host);
            if (device == target) return true;
        }
    }
    return false;
}

}  // namespace

bool find_user_and_host(const std::string& target, const std::string& domain_xml, std::string& user,
                        std::string& host) {
    const libvirt_xml::Document doc = libvirt_xml::parse(domain_xml);
    if (!doc) {
        log_error(std::string(kPrefix) + "Document not parsed successfully");
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        log_error(std::string(kPrefix) + "Empty document");
        return false;
    }
    if (!named(root, "domain")) {
        log_error(std::string(kPrefix) + "Document of the wrong type, root node != domain: ");
        return false;
    }
    if (!walk_devices(root, target, user, host)) {
        log_error(std::string(kPrefix) + "can't find device target: " + target);
        return false;
    }
    if (user.empty()) {
        log_error(std::string(kPrefix) + "can't find 'username' field in xml ");
        log_error(domain_xml);
        return false;
    }
    if (host.empty()) {
        log_error(std::string(kPrefix) + "can't find 'host' field in xml ");
        log_error(domain_xml);
        return false;
    }
    return true;
}

std::string secret_list_command(const std::string& user, const std::string& host) {
    return std::string(host_tools::kLangC) + host_tools::kVirsh + " secret-list | grep " +
           kv_utils_common::shell_quote(user) + " | grep " + kv_utils_common::shell_quote(host);
}

std::string first_word(const std::string& text) {
    std::string trimmed = boost::algorithm::trim_all_copy(text);
    std::vector<std::string> words;
    boost::split(words, trimmed, boost::is_any_of(" "), boost::token_compress_on);
    return words.empty() ? "" : words.front();
}

std::string secret_value_command(const std::string& uuid) {
    return std::string(host_tools::kLangC) + host_tools::kVirsh + " secret-get-value " +
           kv_utils_common::shell_quote(uuid);
}

bool read_key(CephAccess& access, const disk_discovery::CommandRunner& run) {
    const std::string list = secret_list_command(access.user, access.host);
    std::string out;
    if (run(list, out) != 0) {
        log_error(std::string(kPrefix) + list);
        log_error(out);
        return false;
    }
    const std::string uuid = first_word(out);
    if (uuid.empty()) {
        log_error(std::string(kPrefix) + "no secret in the answer of: " + list);
        return false;
    }
    const std::string get = secret_value_command(uuid);
    out.clear();
    if (run(get, out) != 0) {
        log_error(std::string(kPrefix) + get);
        log_error(mask_key(out, ""));
        return false;
    }
    access.key = boost::algorithm::trim_all_copy(out);
    return true;
}

std::string key_file_path(const std::string& directory, const std::string& archive,
                          const std::string& target) {
    return directory + "/" + archive + ".ceph.keyfile." + target;
}

std::string export_command(const std::string& source, const CephAccess& access,
                           const std::string& key_file, const std::string& export_file) {
    const std::string device =
        "rbd:" + source + ":id=" + access.user + ":keyfile=" + device_option_value(key_file) +
        ":mon_host=" + access.host + ":rados_osd_op_timeout=" + kRequestTimeoutSeconds +
        ":rados_mon_op_timeout=" + kRequestTimeoutSeconds;
    return std::string(host_tools::kLangC) + host_tools::kQemuImg + " dd -f raw " +
           kv_utils_common::shell_quote("if=" + device) + " bs=1024k " +
           kv_utils_common::shell_quote("of=" + export_file);
}

std::string mask_key(const std::string& text, const std::string& key) {
    std::string masked = text;
    if (!key.empty()) boost::replace_all(masked, key, kMask);
    const std::string marker = "key=";
    for (std::size_t at = masked.find(marker); at != std::string::npos;
         at = masked.find(marker, at)) {
        at += marker.size();
        std::size_t end = masked.find_first_of(":'\" \t\r\n", at);
        if (end == std::string::npos) end = masked.size();
        masked.replace(at, end - at, kMask);
        at += std::char_traits<char>::length(kMask);
    }
    return masked;
}

}  // namespace ceph_export
