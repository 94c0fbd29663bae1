// SHA-256 compression for AVX2 and BMI2: the message schedules of two blocks side by side in
// the two 128-bit lanes of 256-bit registers, the rounds in scalar code with rorx rotations.
// The schedule is computed during the first block's rounds; the second block's rounds only
// read it.

#include <immintrin.h>

#include "cppcrypto_ext/3rdparty/sha256_kernels.h"
#include "cppcrypto_ext/sha256.h"

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#include "cppcrypto_ext/3rdparty/sha256_rounds.h"

namespace cppcrypto {

namespace {

inline __m256i ror8(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

inline __m256i small_sigma0(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(ror8(x, 7), ror8(x, 18)), _mm256_srli_epi32(x, 3));
}

inline __m256i small_sigma1(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(ror8(x, 17), ror8(x, 19)), _mm256_srli_epi32(x, 10));
}

// W[t..t+3] of both blocks from the sixteen words before it; every shift works per lane.
inline __m256i schedule_step(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
    const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);
    const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);
    __m256i w = _mm256_add_epi32(_mm256_add_epi32(x0, small_sigma0(w15)), w7);
    w = _mm256_add_epi32(w, small_sigma1(_mm256_srli_si256(x3, 8)));
    return _mm256_add_epi32(w, small_sigma1(_mm256_slli_si256(w, 8)));
}

// Group j of wk: W + K of block a in words 0-3, of block b in words 4-7.
inline void store_wk(uint32_t* wk, int j, __m256i w) {
    const __m256i k = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * j)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * j), _mm256_add_epi32(w, k));
    // The rounds read the words back as memory operands: cheaper than lane extractions.
    __asm__ volatile("" : : : "memory");
}

// Compresses block a and then block b (which may be a again, for a single last block).
inline void compress_pair(const unsigned char* a, const unsigned char* b, uint32_t* state,
                          uint32_t* wk, bool both) {
    const __m256i bswap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12,
                                          13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m256i x[4];
    for (int j = 0; j < 4; ++j) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * j));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * j));
        x[j] =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), bswap);
        store_wk(wk, j, x[j]);
    }
    sha256_detail::rounds<8>(state, wk, [&](int j) {
        const __m256i w = schedule_step(x[0], x[1], x[2], x[3]);
        x[0] = x[1];
        x[1] = x[2];
        x[2] = x[3];
        x[3] = w;
        store_wk(wk, j, w);
    });
    if (both) {
        sha256_detail::rounds<8>(state, wk + 4);
    }
}

void compress(const unsigned char* p, uint32_t* state, uint64_t blocks) {
    alignas(32) uint32_t wk[128];
    for (; blocks >= 2; blocks -= 2, p += 128) {
        compress_pair(p, p + 64, state, wk, true);
    }
    if (blocks == 1) {
        compress_pair(p, p, state, wk, false);
    }
}

}  // namespace

void _sha256_rorx(const void* data, uint32_t* state, uint64_t blocks) {
    compress(static_cast<const unsigned char*>(data), state, blocks);
}

void sha256_rorx(const void* data, uint32_t* state, uint64_t blocks) {
    _sha256_rorx(data, state, blocks);
}

}  // namespace cppcrypto

#pragma GCC pop_options
