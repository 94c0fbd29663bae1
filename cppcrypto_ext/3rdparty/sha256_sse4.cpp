// SHA-256 compression with the message schedule in 128-bit registers (SSSE3/SSE4.1).

#include <immintrin.h>

#include "cppcrypto_ext/3rdparty/sha256_kernels.h"
#include "cppcrypto_ext/sha256.h"

#pragma GCC push_options
#pragma GCC target("sse4.1")
#include "cppcrypto_ext/3rdparty/sha256_rounds.h"
#include "cppcrypto_ext/3rdparty/sha256_sigma128.h"

namespace cppcrypto {

namespace {

using sha256_detail::small_sigma0;
using sha256_detail::small_sigma1;

// W[t..t+3] from x0 = W[t-16..t-13], x1, x2, x3 = W[t-4..t-1]. sigma1 needs W[t] and W[t+1]
// for the upper half, so it runs twice over two words; zero words shifted in give sigma1 = 0.
inline __m128i schedule_step(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);
    const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, small_sigma0(w15)), w7);
    w = _mm_add_epi32(w, small_sigma1(_mm_srli_si128(x3, 8)));
    return _mm_add_epi32(w, small_sigma1(_mm_slli_si128(w, 8)));
}

inline void store_wk(uint32_t* wk, int j, __m128i w) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * j));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * j), _mm_add_epi32(w, k));
}

void compress(const unsigned char* p, uint32_t* state, uint64_t blocks) {
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    alignas(16) uint32_t wk[64];
    for (; blocks != 0; --blocks, p += 64) {
        __m128i x[4];
        for (int j = 0; j < 4; ++j) {
            x[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)),
                                    bswap);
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

void _sha256_sse4(const void* data, uint32_t* state, uint64_t blocks) {
    compress(static_cast<const unsigned char*>(data), state, blocks);
}

void sha256_sse4(const void* data, uint32_t* state, uint64_t blocks) {
    _sha256_sse4(data, state, blocks);
}

}  // namespace cppcrypto

#pragma GCC pop_options
