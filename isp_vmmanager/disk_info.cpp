/*
 * Maps libvirt's disk type and disk device words to the disk_codes enum values through two fixed
 * tables. Each table is built once, on its first call. When the word is absent, lookup returns
 * false and leaves code untouched.
 */
#include "isp_vmmanager/disk_info.h"

#include <map>

namespace disk_codes {

namespace {

bool lookup(const std::map<std::string, int>& table, const std::string& word, int& code) {
    auto it = table.find(word);
    if (it == table.end()) return false;
    code = it->second;
    return true;
}

}  // namespace

bool source_type_code(const std::string& word, int& code) {
    // Matching is exact and case-sensitive: "File" or "file " is refused.
    static const std::map<std::string, int> kTable = {{"file", File},     {"block", Block},
                                                      {"dir", Dir},       {"network", Network},
                                                      {"volume", Volume}, {"nvme", Nvme}};
    return lookup(kTable, word, code);
}

bool device_type_code(const std::string& word, int& code) {
    static const std::map<std::string, int> kTable = {
        {"floppy", Floppy}, {"disk", Disk}, {"cdrom", Cdrom}, {"lun", Lun}};
    return lookup(kTable, word, code);
}

}  // namespace disk_codes
