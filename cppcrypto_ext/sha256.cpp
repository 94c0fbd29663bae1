/*
 * SHA-256 and SHA-224 share one engine. update() buffers bytes in m until a 64-byte block is full,
 * and passes whole blocks straight from the caller's data to transfunc, which compresses them into
 * the eight state words H. bind() points transfunc at one kernel, chosen by select_kernel from
 * processor features or given by the caller. final() pads with 0x80, zeros and the bit count, then
 * writes H big-endian. init() must run before the first update and again after final(), which
 * leaves H byte-swapped.
 */
#include "cppcrypto_ext/sha256.h"

#include <cstring>

#include "cppcrypto_ext/3rdparty/sha256_kernels.h"
#include "cppcrypto_ext/cpuinfo.h"

namespace cppcrypto {

const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
inline uint32_t shr(uint32_t x, int n) {
    return x >> n;
}
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) ^ (~x & z);
}
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) ^ (x & z) ^ (y & z);
}
inline uint32_t sum0(uint32_t x) {
    return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
inline uint32_t sum1(uint32_t x) {
    return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
inline uint32_t sigma0(uint32_t x) {
    return rotr(x, 7) ^ rotr(x, 18) ^ shr(x, 3);
}
inline uint32_t sigma1(uint32_t x) {
    return rotr(x, 17) ^ rotr(x, 19) ^ shr(x, 10);
}

inline uint32_t load_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void store_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

const uint32_t sha256_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint32_t sha224_iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                               0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

}  // namespace

sha256::kernel sha256::select_kernel(bool avx2, bool bmi2, bool os_avx_state, bool sse41,
                                     bool sse2) {
    // AVX2 is tried first, then SSE4.1, SSE2 and the portable code. For example, AVX2 and BMI2
    // without OS support for the YMM state give sse41 if that flag is set.
    if (avx2 && bmi2 && os_avx_state) {
        return kernel::avx2;
    }
    if (sse41) {
        return kernel::sse41;
    }
    if (sse2) {
        return kernel::sse2;
    }
    return kernel::portable;
}

sha256::kernel sha256::best_kernel() {
    return select_kernel(cpu_info::avx2(), cpu_info::bmi2(), cpu_info::os_avx_state(),
                         cpu_info::sse41(), cpu_info::sse2());
}

sha256::sha256() {
    bind(best_kernel());
}

sha256::sha256(kernel k) {
    bind(k);
}

sha256::~sha256() {
    clear();
}

void sha256::bind(kernel k) {
    kernel_ = k;
    // The kernel lambdas capture this pointer to H's storage, so they write the same eight words
    // that init() and final() use.
    uint32_t* state = H.get();
    switch (k) {
        case kernel::avx2:
            // The two-block kernel never gets a single block.
            transfunc = [state](void* blocks, uint64_t n) {
                if (n < 2) {
                    _sha256_sse4(blocks, state, n);
                } else {
                    _sha256_rorx(blocks, state, n);
                }
            };
            break;
        case kernel::sse41:
            transfunc = [state](void* blocks, uint64_t n) { _sha256_sse4(blocks, state, n); };
            break;
        case kernel::sse2:
            transfunc = [state](void* blocks, uint64_t n) {
                // This kernel takes a length in bytes, so n blocks become n * 64.
                X86_SHA256_HashBlocks(state, static_cast<const uint32_t*>(blocks), n * 64);
            };
            break;
        case kernel::portable:
            // The portable kernel is a member function, so this lambda captures this.
            transfunc = [this](void* blocks, uint64_t n) { transform(blocks, n); };
            break;
    }
}

void sha256::init() {
    std::memcpy(H.get(), sha256_iv, sizeof(sha256_iv));
    pos = 0;
    total = 0;
}

void sha224::init() {
    std::memcpy(H.get(), sha224_iv, sizeof(sha224_iv));
    pos = 0;
    total = 0;
}

void sha256::update(const unsigned char* data, size_t len) {
    // Completes a partly filled buffer first; for example, pos = 10 and len = 100 take 54 bytes
    // here, compress one block and leave 46.
    if (pos != 0 && pos + len >= 64) {
        const size_t fill = 64 - pos;
        std::memcpy(m.data() + pos, data, fill);
        transfunc(m.data(), 1);
        total += fill * 8;
        data += fill;
        len -= fill;
        pos = 0;
    }
    // Whole blocks go straight from data without a copy into m. This happens only with pos at 0,
    // since a partial buffer was either just completed above or still holds pos + len < 64 bytes.
    if (len >= 64) {
        const size_t blocks = len / 64;
        // The kernels only read the blocks; the signature is the kernel binding's.
        transfunc(const_cast<unsigned char*>(data), blocks);
        // total counts bits: 512 per block and 8 per byte.
        total += uint64_t(blocks) * 512;
        data += blocks * 64;
        len -= blocks * 64;
    }
    if (len != 0) {
        std::memcpy(m.data() + pos, data, len);
        pos += len;
        total += uint64_t(len) * 8;
    }
}

void sha256::final(unsigned char* hash) {
    // There is always room for 0x80, because pos stays below 64 between calls.
    m[pos++] = 0x80;
    // Past 56 the 8-byte length no longer fits, so this block is zero-padded and compressed and
    // the length goes into a further block. For example, 55 buffered bytes need one block and 56
    // need two.
    if (pos > 56) {
        std::memset(m.data() + pos, 0, 64 - pos);
        transfunc(m.data(), 1);
        pos = 0;
    }
    std::memset(m.data() + pos, 0, 56 - pos);
    for (int i = 0; i < 8; ++i) {
        // The bit count goes big-endian into bytes 56 to 63.
        m[56 + i] = static_cast<uint8_t>(total >> (56 - 8 * i));
    }
    transfunc(m.data(), 1);
    for (int i = 0; i < 8; ++i) {
        // Each state word is rewritten in place as big-endian bytes so that the memcpy copies the
        // digest directly. For sha224, digest_bytes() is 28, which drops the last word.
        uint32_t word = H[i];
        store_be32(reinterpret_cast<unsigned char*>(&H[i]), word);
    }
    std::memcpy(hash, H.get(), digest_bytes());
}

void sha256::clear() {
    // volatile stores so that the wipe survives dead-store elimination
    volatile uint32_t* h = H.get();
    for (size_t i = 0; i < H.size(); ++i) {
        h[i] = 0;
    }
    volatile uint8_t* buf = m.data();
    for (size_t i = 0; i < m.size(); ++i) {
        buf[i] = 0;
    }
}

// Expands the 16 big-endian words of each block into 64 schedule words, runs 64 rounds and adds
// the result into the state.
void sha256::transform(void* blocks, uint64_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(blocks);
    uint32_t* state = H.get();
    for (; n != 0; --n, p += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            w[t] = load_be32(p + 4 * t);
        }
        for (int t = 16; t < 64; ++t) {
            w[t] = sigma1(w[t - 2]) + w[t - 7] + sigma0(w[t - 15]) + w[t - 16];
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 = h + sum1(e) + Ch(e, f, g) + SHA256_K[t] + w[t];
            const uint32_t t2 = sum0(a) + Maj(a, b, c);
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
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
}

}  // namespace cppcrypto
