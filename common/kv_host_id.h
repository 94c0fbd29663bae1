#pragma once
// A stable identity of this host, and short strings enciphered under a key derived from it, so
// that they decipher on the same host only.

#include <string>

namespace kv_utils_common {
namespace server {

// 64 lowercase hex characters: HMAC-SHA-256 (name-hasher key) of node name + first line of
// /etc/machine-id + system name, the first byte first.
std::string hardware_id();

// Replaces text by the hex text of its Kuznyechik-CTR encryption, NUL-padded to a whole number
// of blocks (always at least one NUL).
void encrypt_string(std::string& text);

// Undoes encrypt_string on this host: the deciphered bytes up to the first NUL.
void decrypt_string(std::string& text);

}  // namespace server
}  // namespace kv_utils_common
