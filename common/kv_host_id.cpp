#include "common/kv_host_id.h"

#include <sys/utsname.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

#include "common/kv_hash.h"
#include "common/kv_utils_common.h"
#include "cppcrypto_ext/ctr.h"
#include "cppcrypto_ext/kuznyechik.h"

namespace kv_utils_common {
namespace server {

namespace {

// Only its first two bytes enter the counter block; the storage task files use the same IV.
const char iv_constant[] = "Tqm4Rz!%8kpWx2v";
const size_t iv_length = 2;
const size_t block_bytes = 16;

std::string machine_id_line() {
    std::string line;
    std::ifstream file("/etc/machine-id");
    if (file.is_open()) {
        std::getline(file, line);
    }
    return line;
}

std::string system_name() {
    struct utsname names {};
    uname(&names);
    return names.sysname;
}

std::string hex(const unsigned char* data, size_t size) {
    std::ostringstream text;
    text << std::hex << std::setfill('0');
    for (size_t i = 0; i < size; ++i) {
        text << std::setw(2) << static_cast<unsigned>(data[i]);
    }
    return text.str();
}

// One byte from a pair of characters, as formatted extraction of a hexadecimal number reads
// it: white space skipped, then hexadecimal digits up to the first other character. A pair
// that does not begin with a digit (after the white space) is 0: a sign is no digit.
unsigned char byte_of_pair(const std::string& pair) {
    std::size_t at = 0;
    while (at < pair.size() && std::isspace(static_cast<unsigned char>(pair[at])) != 0) ++at;
    unsigned value = 0;
    for (; at < pair.size() && std::isxdigit(static_cast<unsigned char>(pair[at])) != 0; ++at) {
        const char digit = static_cast<char>(std::tolower(static_cast<unsigned char>(pair[at])));
        value = value * 16 + static_cast<unsigned>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
    }
    return static_cast<unsigned char>(value & 0xFF);
}

// Two characters a byte; an odd last one is ignored.
std::vector<unsigned char> unhex(const std::string& text) {
    std::vector<unsigned char> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = byte_of_pair(text.substr(2 * i, 2));
    return bytes;
}

// CTR over data in place, keyed with the first 32 characters of the host id.
void apply_cipher(std::vector<unsigned char>& data) {
    cppcrypto::kuznyechik cipher;
    cppcrypto::ctr mode(cipher);
    const std::string key = hardware_id().substr(0, cipher.keysize() / 8);
    mode.init(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
              reinterpret_cast<const unsigned char*>(iv_constant), iv_length);
    std::vector<unsigned char> out(data.size());
    mode.encrypt(data.data(), data.size(), out.data());
    data.swap(out);
}

}  // namespace

std::string hardware_id() {
    const std::string description = get_nodename() + machine_id_line() + system_name();
    const auto digest = korvessa::hash::sha::make_hash<std::array<std::uint8_t, 32>>(description);
    return hex(digest.data(), digest.size());
}

void encrypt_string(std::string& text) {
    std::vector<unsigned char> data(text.begin(), text.end());
    data.resize((text.size() / block_bytes + 1) * block_bytes, 0);
    apply_cipher(data);
    text = hex(data.data(), data.size());
}

void decrypt_string(std::string& text) {
    std::vector<unsigned char> data = unhex(text);
    apply_cipher(data);
    std::string plain(data.begin(), data.end());
    text = plain.substr(0, plain.find('\0'));
}

}  // namespace server
}  // namespace kv_utils_common
