#pragma once
// The 64 SHA-256 rounds of FIPS 180-4 over a message schedule holding W[t] + K[t], with the
// vector kernels' schedule work for later words interleaved so that both kinds of execution
// unit stay busy. Inlined into each kernel and so compiled for its instruction sets.

#include <cstdint>

namespace cppcrypto {
namespace sha256_detail {
// Internal linkage: every kernel file compiles its own copy for its own instruction sets.
namespace {

inline __attribute__((always_inline)) uint32_t ror(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

inline __attribute__((always_inline)) uint32_t big_sigma0(uint32_t x) {
    return ror(x, 2) ^ ror(x, 13) ^ ror(x, 22);
}

inline __attribute__((always_inline)) uint32_t big_sigma1(uint32_t x) {
    return ror(x, 6) ^ ror(x, 11) ^ ror(x, 25);
}

// One round; d and h are updated and the caller rotates the names. Ch is a sum since its two
// terms share no bit; bc carries b ^ c from round to round so that Maj costs two operations.
#define CPPCRYPTO_SHA256_ROUND(a, b, c, d, e, f, g, h, wk)                 \
    do {                                                                   \
        const uint32_t t1 = h + (wk) + (e & f) + (~e & g) + big_sigma1(e); \
        const uint32_t ab = a ^ b;                                         \
        d += t1;                                                           \
        h = t1 + big_sigma0(a) + ((ab & bc) ^ b);                          \
        bc = ab;                                                           \
    } while (0)

// Four rounds; afterwards the names stand in the order e, f, g, h, a, b, c, d.
#define CPPCRYPTO_SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk)   \
    do {                                                       \
        CPPCRYPTO_SHA256_ROUND(a, b, c, d, e, f, g, h, wk[0]); \
        CPPCRYPTO_SHA256_ROUND(h, a, b, c, d, e, f, g, wk[1]); \
        CPPCRYPTO_SHA256_ROUND(g, h, a, b, c, d, e, f, wk[2]); \
        CPPCRYPTO_SHA256_ROUND(f, g, h, a, b, c, d, e, wk[3]); \
    } while (0)

// Rounds over wk, where W[t] + K[t] sits at wk[(t / 4) * Stride + t % 4]. Before the rounds of
// group j (0 to 11), schedule(j + 4) is called to fill group j + 4.
template <int Stride, class Schedule>
inline __attribute__((always_inline)) void rounds(uint32_t* state, const uint32_t* wk,
                                                  Schedule&& schedule) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t bc = b ^ c;
#pragma GCC unroll 8
    for (int j = 0; j < 16; j += 2) {
        if (j < 12) {
            schedule(j + 4);
        }
        const uint32_t* w0 = wk + j * Stride;
        CPPCRYPTO_SHA256_ROUNDS4(a, b, c, d, e, f, g, h, w0);
        if (j + 1 < 12) {
            schedule(j + 5);
        }
        const uint32_t* w1 = w0 + Stride;
        CPPCRYPTO_SHA256_ROUNDS4(e, f, g, h, a, b, c, d, w1);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Rounds over a schedule that is complete already.
template <int Stride>
inline __attribute__((always_inline)) void rounds(uint32_t* state, const uint32_t* wk) {
    rounds<Stride>(state, wk, [](int) {});
}

#undef CPPCRYPTO_SHA256_ROUNDS4
#undef CPPCRYPTO_SHA256_ROUND

}  // namespace
}  // namespace sha256_detail
}  // namespace cppcrypto
