/*
 * Implements Kuznyechik with table lookups: each S-box step and linear layer L are merged into 16
 * tables of 256 precomputed 128-bit entries, so one LS step is 16 lookups XORed together. The
 * tables are built once, on first use, from S, IS and a bitwise GF(2^8) multiply. init() expands
 * the 32-byte key into ten round keys with a Feistel network over the same LS step. For decryption
 * it maps K2 to K10 through L^-1, so that decrypt_block can apply L^-1 before adding each key.
 */
#include "cppcrypto_ext/kuznyechik.h"

#include <emmintrin.h>

#include <cstring>

#include "cppcrypto_ext/secure_wipe.h"

namespace cppcrypto {

const unsigned char S[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240,
    219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,
    239, 33,  129, 28,  60,  66,  139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,
    11,  237, 152, 127, 212, 211, 31,  235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162,
    253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,
    135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177, 50,  117,
    25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169, 62,
    168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188,
    220, 232, 40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,
    130, 100, 159, 38,  65,  173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213,
    149, 59,  7,   88,  179, 64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225,
    27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,  32,  113, 103, 164,
    45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166, 116, 210, 230, 244, 180,
    192, 209, 102, 175, 194, 57,  75,  99,  182};

const unsigned char IS[256] = {
    165, 45,  50,  143, 14,  48,  56,  192, 84,  230, 158, 57,  85,  126, 82,  145, 100, 3,   87,
    90,  28,  96,  7,   24,  33,  114, 168, 209, 41,  198, 164, 63,  224, 39,  141, 12,  130, 234,
    174, 180, 154, 99,  73,  229, 66,  228, 21,  183, 200, 6,   112, 157, 65,  117, 25,  201, 170,
    252, 77,  191, 42,  115, 132, 213, 195, 175, 43,  134, 167, 177, 178, 91,  70,  211, 159, 253,
    212, 15,  156, 47,  155, 67,  239, 217, 121, 182, 83,  127, 193, 240, 35,  231, 37,  94,  181,
    30,  162, 223, 166, 254, 172, 34,  249, 226, 74,  188, 53,  202, 238, 120, 5,   107, 81,  225,
    89,  163, 242, 113, 86,  17,  106, 137, 148, 101, 140, 187, 119, 60,  123, 40,  171, 210, 49,
    222, 196, 95,  204, 207, 118, 44,  184, 216, 46,  54,  219, 105, 179, 20,  149, 190, 98,  161,
    59,  22,  102, 233, 92,  108, 109, 173, 55,  97,  75,  185, 227, 186, 241, 160, 133, 131, 218,
    71,  197, 176, 51,  250, 150, 111, 110, 194, 246, 80,  255, 93,  169, 142, 23,  27,  151, 125,
    236, 88,  247, 31,  251, 124, 9,   13,  122, 103, 69,  135, 220, 232, 79,  29,  78,  4,   235,
    248, 243, 62,  61,  189, 138, 136, 221, 205, 11,  19,  152, 2,   147, 128, 144, 208, 36,  52,
    203, 237, 244, 206, 153, 16,  68,  64,  146, 58,  1,   38,  18,  26,  72,  104, 245, 129, 139,
    199, 214, 32,  10,  8,   0,   76,  215, 116};

namespace {

using block = unsigned char[16];

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
unsigned char gf_mul(unsigned a, unsigned b) {
    // Shift-and-add: for each set bit of b, the current a is added (XOR), then a is doubled. A
    // carry out of bit 7 is reduced by XOR with 0xC3, the low byte of the modulus 0x1C3.
    unsigned r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) {
            r ^= a;
        }
        a = ((a << 1) ^ ((a & 0x80) ? 0xC3 : 0)) & 0xFF;
    }
    return static_cast<unsigned char>(r);
}

// The coefficients of the linear map l, for block bytes 0 (a15) to 15 (a0).
const unsigned char l_coef[16] = {148, 32,  133, 16, 194, 192, 1,   251,
                                  1,   192, 194, 16, 133, 32,  148, 1};

// L = R applied 16 times; R shifts the bytes towards the end and puts l in front.
void linear(block& a) {
    for (int round = 0; round < 16; ++round) {
        unsigned char l = 0;
        for (int j = 0; j < 16; ++j) {
            l ^= gf_mul(a[j], l_coef[j]);
        }
        std::memmove(a + 1, a, 15);
        a[0] = l;
    }
}

// The inverse of L: R^-1 shifts the bytes towards the front and puts l of them, last.
void linear_inverse(block& a) {
    for (int round = 0; round < 16; ++round) {
        // The old byte 0 takes the last coefficient, 1, and bytes 1 to 15 take coefficients 0 to
        // 14, so l sees the block rotated left by one byte.
        unsigned char l = gf_mul(a[0], l_coef[15]);
        for (int j = 0; j < 15; ++j) {
            l ^= gf_mul(a[j + 1], l_coef[j]);
        }
        std::memmove(a, a + 1, 15);
        a[15] = l;
    }
}

// Tables of 16-byte entries: T[p][b] is L applied to the block with S(b) at byte p (and zeros
// elsewhere); IT[p][b] is L^-1 of the block with IS(b) at byte p. L and its inverse commute with
// scaling in GF(2^8), so every row is one unit column scaled. C[i] = L(Vec128(i + 1)).
struct round_tables {
    __m128i T[16][256];
    __m128i IT[16][256];
    __m128i C[32];

    // Builds each column L(e_p) once and scales it by every S value, which works because L is
    // linear over GF(2^8). This needs 16 calls of each map instead of 4096.
    round_tables() {
        for (int p = 0; p < 16; ++p) {
            block unit = {}, unit_inv = {};
            unit[p] = 1;
            unit_inv[p] = 1;
            linear(unit);
            linear_inverse(unit_inv);
            for (int b = 0; b < 256; ++b) {
                block t, it;
                for (int i = 0; i < 16; ++i) {
                    t[i] = gf_mul(S[b], unit[i]);
                    it[i] = gf_mul(IS[b], unit_inv[i]);
                }
                T[p][b] = load(t);
                IT[p][b] = load(it);
            }
        }
        for (int i = 0; i < 32; ++i) {
            block c = {};
            // Byte 15 is the least significant, so setting it to i + 1 makes the block the number
            // i + 1.
            c[15] = static_cast<unsigned char>(i + 1);
            linear(c);
            C[i] = load(c);
        }
    }

    static __m128i load(const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
};

// Built on the first call and shared afterwards; C++ makes that first initialisation thread-safe.
// T and IT take 64 KiB each (16 by 256 entries of 16 bytes).
const round_tables& tables() {
    static const round_tables t;
    return t;
}

inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// The XOR of the 16 table entries that the bytes of x select (after S when Substitute); the
// block is one 128-bit register, i.e. its two 64-bit words side by side.
template <bool Substitute>
inline __m128i combine(const __m128i (&table)[16][256], __m128i x) {
    // Byte p of the block lies in word p / 8 at bit 8 * (p % 8): the low 64 bits hold bytes 0 to
    // 7, because x86 loads memory little-endian.
    const uint64_t words[2] = {static_cast<uint64_t>(_mm_cvtsi128_si64(x)),
                               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)))};
    auto entry = [&](int p) {
        unsigned b = static_cast<unsigned>(words[p / 8] >> (8 * (p % 8))) & 0xFF;
        if (Substitute) {
            b = S[b];
        }
        return table[p][b];
    };
    // Four accumulators take bytes p, p+4, p+8 and p+12, so the 16 XORs form four shorter chains
    // that are joined at the end.
    __m128i r[4];
    for (int p = 0; p < 4; ++p) {
        r[p] = entry(p);
    }
    for (int p = 4; p < 16; ++p) {
        r[p & 3] = _mm_xor_si128(r[p & 3], entry(p));
    }
    return _mm_xor_si128(_mm_xor_si128(r[0], r[1]), _mm_xor_si128(r[2], r[3]));
}

// L(S(x)).
inline __m128i LS(const round_tables& t, __m128i x) {
    return combine<false>(t.T, x);
}

// L^-1(S^-1(x)).
inline __m128i ILS(const round_tables& t, __m128i x) {
    return combine<false>(t.IT, x);
}

// L^-1(x).
inline __m128i ILSS(const round_tables& t, __m128i x) {
    return combine<true>(t.IT, x);
}

}  // namespace

kuznyechik::~kuznyechik() {
    clear();
}

void kuznyechik::clear() {
    secure_wipe(rk, sizeof rk);
}

bool kuznyechik::init(const unsigned char* key, direction dir) {
    const round_tables& t = tables();
    // Key bytes 0 to 15 give K1 and bytes 16 to 31 give K2. Each later pair comes from eight
    // Feistel steps on the previous pair, using C[0] to C[31] in order.
    __m128i a1 = load(key), a0 = load(key + 16);
    store(rk[0], a1);
    store(rk[1], a0);
    for (int pair = 1; pair < 5; ++pair) {
        for (int i = 0; i < 8; ++i) {
            // F[C](a1, a0) = (LSX[C](a1) xor a0, a1)
            const __m128i next =
                _mm_xor_si128(LS(t, _mm_xor_si128(a1, t.C[8 * (pair - 1) + i])), a0);
            a0 = a1;
            a1 = next;
        }
        // After eight steps, a1 and a0 are K(2*pair+1) and K(2*pair+2); for example, pair 1 stores
        // K3 and K4 in rk[2] and rk[3].
        store(rk[2 * pair], a1);
        store(rk[2 * pair + 1], a0);
    }
    if (dir == decryption) {
        // ILSS applies only L^-1. K1, in rk[0], is left as it is, because decryption adds it after
        // the final S^-1, outside any L^-1.
        for (int i = 1; i < 10; ++i) {
            store(rk[i], ILSS(t, load(rk[i])));
        }
    }
    return true;
}

void kuznyechik::encrypt_block(const unsigned char* in, unsigned char* out) {
    const round_tables& t = tables();
    __m128i x = load(in);
    // Nine rounds each add a key and apply L(S(.)), using K1 to K9; K10 is added last.
    for (int i = 0; i < 9; ++i) {
        x = LS(t, _mm_xor_si128(x, load(rk[i])));
    }
    store(out, _mm_xor_si128(x, load(rk[9])));
}

void kuznyechik::decrypt_block(const unsigned char* in, unsigned char* out) {
    const round_tables& t = tables();
    // L^-1 is linear, so L^-1(y) xor L^-1(K) equals L^-1(y xor K); that is why the round keys were
    // stored through L^-1. This first step gives L^-1(in xor K10).
    __m128i x = _mm_xor_si128(ILSS(t, load(in)), load(rk[9]));
    for (int i = 8; i > 0; --i) {
        // Each step gives L^-1(S^-1(x) xor K(i+1)), so the loop covers K9 down to K2.
        x = _mm_xor_si128(ILS(t, x), load(rk[i]));
    }
    alignas(16) unsigned char b[16];
    // The last S^-1 has no L^-1 after it, so it cannot use IT. It is done byte by byte on a
    // 16-byte-aligned copy, which _mm_store_si128 needs.
    _mm_store_si128(reinterpret_cast<__m128i*>(b), x);
    for (auto& v : b) {
        v = IS[v];
    }
    store(out, _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(b)), load(rk[0])));
}

}  // namespace cppcrypto
