/*
 * Offers and reads the restore parameters. listing writes one line per parameter as name, type,
 * choices joined by ##SEP##, and description, separated by colons. read takes values through the
 * Lookup in a fixed order: the restore type, the addresses (only for a new machine), the target
 * storage, then the wake-up flag. Only a missing address or an unrecognised wake-up value makes
 * the result 14. A bad type or storage is logged but still returns 0.
 */
#include "isp_vmmanager/restore/restore_parameters.h"

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "common/kv_logger.h"

namespace restore_parameters {
namespace {

const char* const kSignature = "int KvModuleIspVmmanager::get_special_parameters()";
const char* const kSeparator = "##SEP##";
// read_restore_type only prints this value; when the option is absent, restore_type keeps whatever
// the settings held.
const int32_t kDefaultType = kDeleteAndCreate;
const int kUsable = 0;
const int kUnusable = 14;

// The choices of the restore type, each with its number.
const std::pair<int, const char*> kTypeChoices[] = {{kDeleteAndCreate, " Delete current VM"},
                                                    {kDisksOnly, " Restore disks only"},
                                                    {kNewMachine, " Create new VM"}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string type_choices() {
    std::string text;
    for (const auto& choice : kTypeChoices) {
        // Example entry: "1 - Delete current VM##SEP##".
        text += std::to_string(choice.first) + " " + "-" + choice.second + kSeparator;
    }
    return text;
}

std::string storage_choices(const std::vector<std::pair<uint64_t, std::string>>& storages) {
    // Choice 0 makes update_config_new_VM leave the disks' storage as the metadata has it.
    std::string text = std::string("0 ") + "-" + " Same as source" + kSeparator;
    for (const auto& storage : storages) {
        // Example: storage 5 named "fast" gives "5 - fast##SEP##".
        text += std::to_string(storage.first) + " - " + storage.second + kSeparator;
    }
    return text;
}

void read_restore_type(const Lookup& find, conf& settings) {
    std::string value;
    if (!find("restore_type", value)) {
        KvLogStream(KvLogLvl::Warning)
            << kSignature << ": "
            << "restore_type"
            << " option is not specified. Using default: " << kDefaultType << "\n";
        return;
    }
    settings.restore_type = restore_type_of(value);
    if (settings.restore_type != -1) return;
    // The Lookup answers only for non-empty values, so value[0] exists. A leading digit means a
    // number outside 1 to 3, such as "0" or "4".
    if (!is_digit(value[0])) {
        KvLogStream(KvLogLvl::Error)
            << kSignature
            << ": bad_lexical_cast exception occurred while parsing restore_type value: " << value
            << "\n";
    } else {
        KvLogStream(KvLogLvl::Error) << kSignature << ": unsupported restore_type value: " << value
                                     << ". Available values: 1, 2, 3\n";
    }
}

// A new machine needs both its addresses; false (logged) when one is missing.
bool read_addresses(const Lookup& find, conf& settings) {
    std::string ip;
    std::string mac;
    const bool have_ip = find("ip_address", ip);
    if (have_ip) settings.ip_address = ip;
    // The MAC address is looked up only when an IP address was found, and the IP address is stored
    // even when the MAC is missing.
    const bool have_mac = have_ip && find("mac_address", mac);
    if (have_mac) settings.mac_address = mac;
    if (have_ip && have_mac) return true;
    KvLogStream(KvLogLvl::Error)
        << kSignature
        << ": IP and MAC addresses should be specified for this restore type: " << kNewMachine
        << "\n";
    return false;
}

void read_target_storage(const Lookup& find, conf& settings) {
    std::string value;
    if (!find("target_storage", value)) return;
    // Only the text before the first space is used, so the listing's form "5 - fast" gives 5.
    const std::string id = value.substr(0, value.find(' '));
    try {
        // The conversion to an unsigned type would take a negative number modulo 2^64.
        if (!id.empty() && id[0] == '-') throw boost::bad_lexical_cast();
        // On a failed conversion, such as "abc", target_storage keeps its previous value.
        settings.target_storage = boost::lexical_cast<uint64_t>(id);
    } catch (const boost::bad_lexical_cast&) {
        KvLogStream(KvLogLvl::Error)
            << kSignature
            << ": bad_lexical_cast exception occurred while parsing target_storage value: " << value
            << "\n";
    }
}

int read_wake_up(const Lookup& find, conf& settings) {
    std::string value;
    if (!find("wake_up_on_restore", value)) {
        KvLogStream(KvLogLvl::Warning)
            << kSignature << ": "
            << "wake_up_on_restore"
            << " option is not specified. Using default: " << settings.wake_up_on_restore << "\n";
        return kUsable;
    }
    // Exact, case-sensitive words only: "True" or "1" end up refused.
    if (value == "t" || value == "true" || value == "y" || value == "yes") {
        settings.wake_up_on_restore = true;
        return kUsable;
    }
    if (value == "n" || value == "no" || value == "f" || value == "false") {
        settings.wake_up_on_restore = false;
        return kUsable;
    }
    KvLogStream(KvLogLvl::Error) << kSignature << "Failed to recognize "
                                 << "wake_up_on_restore"
                                 << " option, its value: " << value
                                 << ". Available values to set: true/false, yes/no\n";
    return kUnusable;
}

}  // namespace

std::string listing(const std::vector<std::pair<uint64_t, std::string>>& storages) {
    std::ostringstream out;
    out << "restore_type"
        << ": string :" << type_choices() << ":"
        << "Type of VM restore:" << std::endl;
    out << "ip_address"
        << ": string ::"
        << "IP address for the new VM:" << std::endl;
    out << "mac_address"
        << ": string ::"
        << "MAC address for the new VM:" << std::endl;
    out << "target_storage"
        << ": string :" << storage_choices(storages) << ":"
        << "Storage where new VM's disks should be created:" << std::endl;
    out << "wake_up_on_restore"
        << ": bool :false:"
        << "If set, VM will be turned on after restore:" << std::endl;
    return out.str();
}

// Reads the leading run of digits and ignores the rest, so "2 - Restore disks only" gives 2.
int32_t restore_type_of(const std::string& value) {
    int64_t number = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && is_digit(value[digits]); ++digits) {
        number = number * 10 + (value[digits] - '0');
        // Stopping as soon as the number passes 3 keeps a long run of digits from overflowing:
        // "12" returns -1 at its second digit, while "0003" gives 3.
        if (number > kNewMachine) return -1;
    }
    if (digits == 0 || number < 1) return -1;
    return static_cast<int32_t>(number);
}

int read(const Lookup& find, conf& settings) {
    read_restore_type(find, settings);
    // A restore type of -1 skips the address check and goes on to the later parameters.
    if (settings.restore_type == kNewMachine && !read_addresses(find, settings)) {
        return kUnusable;
    }
    read_target_storage(find, settings);
    // The wake-up result becomes the overall result.
    return read_wake_up(find, settings);
}

}  // namespace restore_parameters
