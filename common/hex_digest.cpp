/*
 * Turns bytes into lowercase hex through append_hex, two digits a byte, either printed with blanks
 * between them or returned joined.
 */
#include "common/hex_digest.h"

#include <iostream>

namespace kv_utils_common {
namespace {

const char kDigits[] = "0123456789abcdef";

void append_hex(std::string& text, unsigned char byte) {
    // High nibble first: 0xA7 becomes "a7".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
}

}  // namespace

void print_digest(unsigned char* buf, unsigned bits) {
    std::string text;
    // bits / 8 truncates, so 12 bits print only one byte.
    for (unsigned i = 0; i < bits / 8; ++i) {
        append_hex(text, buf[i]);
        text += ' ';
    }
    std::cout << text << std::endl;
}

std::string digest_as_string(const unsigned char* buf, unsigned n) {
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(n));
    for (unsigned i = 0; i < n; ++i) append_hex(text, buf[i]);
    return text;
}

}  // namespace kv_utils_common
