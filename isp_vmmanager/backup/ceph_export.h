#pragma once
// Export of a Ceph RADOS block device of a domain into a file that the archiver can read.
//
// The Ceph user and monitor host of a disk come from the libvirt domain XML, the user's key
// from libvirt's secret store (virsh secret-list, secret-get-value); qemu-img dd copies the
// device, read as raw bytes whatever they hold. The key is a credential: it reaches qemu-img
// through a key file of mode 0600 (never on a command line, which every local user can read),
// and every command text and tool output that is logged or printed goes through mask_key.

#include <string>

#include "isp_vmmanager/host/disk_discovery.h"

namespace ceph_export {

// Where a disk's device is found and who may read it.
struct CephAccess {
    std::string user;
    std::string key;
    std::string host;
};

// The user and monitor host of the disk whose target device is target, from the domain XML
// (the last "auth" username and "host" name seen up to and in that disk, "backingStore"
// included). False when the XML is no domain or the disk or a value is missing (logged). Throws
// std::runtime_error for a "target" element without "dev".
bool find_user_and_host(const std::string& target, const std::string& domain_xml, std::string& user,
                        std::string& host);

// The query of the secret that names both user and host.
std::string secret_list_command(const std::string& user, const std::string& host);

// The first blank-separated word of the trimmed text (the UUID of a secret-list line).
std::string first_word(const std::string& text);

// The query of a secret's value.
std::string secret_value_command(const std::string& uuid);

// Fills access.key for access.user and access.host through virsh. False when a query fails
// or gives no secret (logged).
bool read_key(CephAccess& access, const disk_discovery::CommandRunner& run);

// directory + "/" + archive + ".ceph.keyfile." + target: where the key waits for the export.
std::string key_file_path(const std::string& directory, const std::string& archive,
                          const std::string& target);

// The copy of the device pool/image (source) into export_file, in blocks of 1024 KiB, read as
// raw; the user and monitor host come from access, the key from key_file (access.key is not
// used). Each single request to the cluster is bounded (300 s), so qemu-img fails, rather than
// waits for ever, when the cluster stops answering; the whole copy has no bound.
std::string export_command(const std::string& source, const CephAccess& access,
                           const std::string& key_file, const std::string& export_file);

// text with every "key=" value (up to the next ':', quote, blank or line end) and every
// occurrence of key itself replaced by asterisks.
std::string mask_key(const std::string& text, const std::string& key);

}  // namespace ceph_export
