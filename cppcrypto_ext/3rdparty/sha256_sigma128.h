#pragma once
// The small sigma functions of the SHA-256 message schedule on four words in a 128-bit
// register (SSE2 instructions). Included by each 128-bit kernel under its own target options.

#include <emmintrin.h>

namespace cppcrypto {
namespace sha256_detail {
// Internal linkage: every kernel file compiles its own copy for its own instruction sets.
namespace {

inline __m128i ror4(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

inline __m128i small_sigma0(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(ror4(x, 7), ror4(x, 18)), _mm_srli_epi32(x, 3));
}

inline __m128i small_sigma1(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(ror4(x, 17), ror4(x, 19)), _mm_srli_epi32(x, 10));
}

}  // namespace
}  // namespace sha256_detail
}  // namespace cppcrypto
