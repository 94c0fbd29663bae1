// The Ceph parameters of a network disk: the libvirt domain XML (through libxml2), read for the
// disk's user and monitor host, then virsh's secret list and secret value, read for its key,
// through ceph_export with a command runner that answers from the input.
//
// The input is cut into sections at lines "%%": the disk's target device ("vdf"), the domain
// XML (virsh dumpxml), the secret list (virsh secret-list, passed through the grep of the real
// command line) and the secret's value (virsh secret-get-value); see capture_host_seeds.py.
// Whatever the key, the export command as logged never shows a key of Ceph's alphabet.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "isp_vmmanager/backup/ceph_export.h"

namespace {

// The lines of text that hold every word, as a chain of grep -F prints them.
bool grep_all(const std::string& text, const std::vector<std::string>& words, std::string& out) {
    std::istringstream in(text);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& word : words) all = all && line.find(word) != std::string::npos;
        if (!all) continue;
        out += line + "\n";
        found = true;
    }
    return found;
}

// A key as cephx writes it: base64.
bool ceph_alphabet(const std::string& key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!base64) return false;
    }
    return true;
}

std::string section(const std::vector<std::string>& sections, std::size_t index) {
    return index < sections.size() ? sections[index] : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto sections = fuzz_support::sections(fuzz_support::text_of(data, size), "%%\n");
    std::string target = section(sections, 0);
    if (!target.empty() && target.back() == '\n') target.pop_back();

    ceph_export::CephAccess access;
    try {
        if (!ceph_export::find_user_and_host(target, section(sections, 1), access.user,
                                             access.host)) {
            return 0;
        }
    } catch (const std::runtime_error&) {
        return 0;  // a target element without "dev": the caller reports it
    }
    const std::string list = ceph_export::secret_list_command(access.user, access.host);
    const auto run = [&](const std::string& cmd, std::string& out) {
        if (cmd == list)
            return grep_all(section(sections, 2), {access.user, access.host}, out) ? 0 : 1;
        if (cmd.find(" secret-get-value ") == std::string::npos) std::abort();
        out += section(sections, 3);
        return 0;
    };
    if (!ceph_export::read_key(access, run)) return 0;
    const std::string command = ceph_export::export_command("vmpool/31_ceph", access,
                                                            "/tmp/31_ceph.key", "/tmp/31_ceph.img");
    const std::string shown = ceph_export::mask_key(command, access.key);
    if (ceph_alphabet(access.key) && shown.find(access.key) != std::string::npos) std::abort();
    return 0;
}
