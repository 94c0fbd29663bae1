// SHA-256 compression with the message schedule in 128-bit registers, SSE2 only.

#include <emmintrin.h>

#include "cppcrypto_ext/3rdparty/sha256_kernels.h"
#include "cppcrypto_ext/sha256.h"

#pragma GCC push_options
#pragma GCC target("sse2")
#include "cppcrypto_ext/3rdparty/sha256_rounds.h"
#include "cppcrypto_ext/3rdparty/sha256_sigma128.h"

namespace cppcrypto {

namespace {

using sha256_detail::small_sigma0;
using sha256_detail::small_sigma1;

// Big-endian words without pshufb: swap the bytes of each 16-bit half, then the halves.
inline __m128i load_be(const unsigned char* p) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    x = _mm_shufflelo_epi16(x, 0xB1);
    return _mm_shufflehi_epi16(x, 0xB1);
}

// W[t..t+3] from the sixteen words before it (as in the SSE4.1 kernel); byte shifts stand in
// for palignr.
inline __m128i schedule_step(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    const __m128i w15 = _mm_or_si128(_mm_srli_si128(x0, 4), _mm_slli_si128(x1, 12));
    const __m128i w7 = _mm_or_si128(_mm_srli_si128(x2, 4), _mm_slli_si128(x3, 12));
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, small_sigma0(w15)), w7);
    w = _mm_add_epi32(w, small_sigma1(_mm_srli_si128(x3, 8)));
    return _mm_add_epi32(w, small_sigma1(_mm_slli_si128(w, 8)));
}

inline void store_wk(uint32_t* wk, int j, __m128i w) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * j));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * j), _mm_add_epi32(w, k));
}

void compress(const unsigned char* p, uint32_t* state, size_t blocks) {
    alignas(16) uint32_t wk[64];
    for (; blocks != 0; --blocks, p += 64) {
        __m128i x[4];
        for (int j = 0; j < 4; ++j) {
            x[j] = load_be(p + 16 * j);
            store_wk(wk, j, x[j]);
        }
        sha256_detail::rounds<4>(state, wk, [&](int j) {
            const __m128i w = schedule_step(x[0], x[1], x[2], x[3]);
            x[0] = x[1];
            x[1] = x[2];
            x[2] = x[3];
            x[3] = w;
            store_wk(wk, j, w);
        });
    }
}

}  // namespace

void X86_SHA256_HashBlocks(uint32_t* state, const uint32_t* data, size_t length) {
    compress(reinterpret_cast<const unsigned char*>(data), state, length / 64);
}

}  // namespace cppcrypto

#pragma GCC pop_options
