/*
 * Turns a block cipher into a stream cipher: the cloned cipher encrypts the counter in iv_ into
 * the keystream block block_, which encrypt XORs into the data before the counter is incremented.
 * pos counts the bytes of block_ already used, so a message split across calls at any byte
 * boundary gives the same output as one call. init() must key the cipher and load the counter
 * first. decrypt is the same as encrypt, because XOR with the same keystream undoes itself.
 */
#include "cppcrypto_ext/ctr.h"

#include <emmintrin.h>

#include <cstring>
#include <stdexcept>

#include "cppcrypto_ext/cpuinfo.h"
#include "cppcrypto_ext/secure_wipe.h"

namespace cppcrypto {

namespace {

// Uses unaligned loads and an unaligned store, so none of the three pointers needs 16-byte
// alignment.
inline void xor16(const unsigned char* in, const unsigned char* ks, unsigned char* out) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, b));
}

}  // namespace

ctr::ctr(const block_cipher& cipher)
    : block_(nullptr), iv_(nullptr), nb_(cipher.blocksize() / 8), cipher_(cipher.clone()) {
    block_ = new unsigned char[nb_];
    // If the second allocation throws, the first is freed here, because the destructor does not
    // run for a constructor that throws.
    try {
        iv_ = new unsigned char[nb_];
    } catch (...) {
        delete[] block_;
        throw;
    }
}

ctr::~ctr() {
    clear();
    delete[] block_;
    delete[] iv_;
}

void ctr::clear() {
    secure_wipe(block_, nb_);
    secure_wipe(iv_, nb_);
    cipher_->clear();
}

void ctr::init(const unsigned char* key, size_t, const unsigned char* iv, size_t ivlen) {
    if (ivlen > nb_) {
        throw std::invalid_argument("ctr: IV longer than the cipher block");
    }
    cipher_->init(key, block_cipher::encryption);
    if (ivlen != 0) {
        std::memcpy(iv_, iv, ivlen);
    }
    // Example: a 16-byte block and a 12-byte IV leave bytes 12 to 15 zero. Resetting pos makes the
    // next encrypt start a fresh keystream block.
    std::memset(iv_ + ivlen, 0, nb_ - ivlen);
    pos = 0;
}

// Encrypts the counter into block_ and increments the counter as one big-endian number.
void ctr::next_keystream_block() {
    cipher_->encrypt_block(iv_, block_);
    // Runs from the last byte and carries while a byte wraps to 0, so ...00 FF FF becomes ...01 00
    // 00; a block of all FF bytes wraps to all zeros.
    for (size_t i = nb_; i-- > 0;) {
        if (++iv_[i] != 0) {
            break;
        }
    }
}

void ctr::xor_block(const unsigned char* in, unsigned char* out) const {
    size_t done = 0;
    // Whole 16-byte SSE2 chunks are used only for blocks of 16, 32 or 64 bytes. A block of 17 to
    // 31 bytes takes one chunk and leaves the rest to the byte loop, like any other size.
    if (cpu_info::sse2() && nb_ >= 16 && nb_ <= 64) {
        if (nb_ == 16 || nb_ == 32 || nb_ == 64) {
            for (; done < nb_; done += 16) {
                xor16(in + done, block_ + done, out + done);
            }
        } else if (nb_ < 32) {
            xor16(in, block_, out);
            done = 16;
        }
    }
    for (; done < nb_; ++done) {
        out[done] = in[done] ^ block_[done];
    }
}

void ctr::encrypt(const unsigned char* in, size_t len, unsigned char* out) {
    size_t i = 0;
    // Uses up keystream left over from an earlier call first; pos reaching nb_ means that block is
    // spent.
    if (pos != 0) {
        for (; pos < nb_ && i < len; ++pos, ++i) {
            out[i] = in[i] ^ block_[pos];
        }
    }
    if (i == len) {
        return;
    }
    pos = 0;
    while (i < len) {
        next_keystream_block();
        if (len - i >= nb_) {
            xor_block(in + i, out + i);
            i += nb_;
        } else {
            const size_t rest = len - i;
            for (size_t j = 0; j < rest; ++j) {
                out[i + j] = in[i + j] ^ block_[j];
            }
            // A partial last block keeps its unused keystream bytes for the next call.
            pos = rest;
            i = len;
        }
    }
}

void ctr::decrypt(const unsigned char* in, size_t len, unsigned char* out) {
    encrypt(in, len, out);
}

}  // namespace cppcrypto
