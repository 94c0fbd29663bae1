#pragma once
// Keyed name hashing: HMAC-SHA-256 under a fixed program key, and its hexadecimal text.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "cppcrypto_ext/hmac.h"
#include "cppcrypto_ext/sha256.h"

namespace korvessa {
namespace hash {

// The key of the name hasher (93 ASCII digits; longer than a block, so HMAC hashes it first).
inline constexpr char name_hasher_key[] =
    "327439022921800343682493581725806091488307517495702063843399763385430286621439068796243395946";

namespace sha {

// HMAC-SHA-256 of the string's bytes under name_hasher_key.
template <class Result>
struct Hasher {
    static_assert(std::tuple_size<Result>::value == 32, "HMAC-SHA-256 has 32 bytes");

    Result operator()(std::string text) const {
        Result digest{};
        cppcrypto::sha256 prototype;
        cppcrypto::hmac mac(prototype, std::string(name_hasher_key));
        mac.hash_string(text, reinterpret_cast<unsigned char*>(digest.data()));
        return digest;
    }
};

template <class Result, class Argument>
Result make_hash(const Argument& argument) {
    Argument copy = argument;
    return Hasher<Result>()(copy);
}

}  // namespace sha

// Lowercase hex, two digits a byte, the LAST byte first.
template <class Array>
std::string to_string(const Array& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const auto value = static_cast<std::uint8_t>(*it);
        text += digits[value >> 4];
        text += digits[value & 0x0F];
    }
    return text;
}

}  // namespace hash
}  // namespace korvessa
