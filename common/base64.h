#pragma once
// Base64 of RFC 4648 (standard alphabet, '=' padding, no line breaks).

#include <string>

namespace kv_utils_common {

// The base64 text of the bytes of s; "" for an empty s.
std::string base64_encode(const std::string& s);

// The bytes that s encodes: exactly what base64_encode was given, for every length. Text
// without its padding decodes the same. "" when s is no base64 text (a character outside the
// alphabet, a line break, '=' anywhere but at the end, or a length that no bytes encode to).
std::string base64_decode(const std::string& s);

}  // namespace kv_utils_common
