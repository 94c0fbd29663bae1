#pragma once
// Digests and other binary values as lowercase hexadecimal text.

#include <string>

namespace kv_utils_common {

// Writes the first bits / 8 bytes of buf to stdout, each as two hex digits and a blank, then a
// line end, and flushes.
void print_digest(unsigned char* buf, unsigned bits);

// The n bytes of buf as 2 n hex digits, no separator.
std::string digest_as_string(const unsigned char* buf, unsigned n);

}  // namespace kv_utils_common
