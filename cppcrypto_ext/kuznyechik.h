#pragma once
// Kuznyechik, the 128-bit block cipher of GOST R 34.12-2015 (RFC 7801), 256-bit key.
// Blocks and keys in memory are in the order the standard writes them: byte 0 most significant.

#include <cstdint>

#include "cppcrypto_ext/block_cipher.h"

namespace cppcrypto {

// The substitution pi and its inverse.
extern const unsigned char S[256];
extern const unsigned char IS[256];

class kuznyechik : public block_cipher {
  public:
    kuznyechik() = default;
    ~kuznyechik() override;

    size_t blocksize() const override { return 128; }
    size_t keysize() const override { return 256; }
    kuznyechik* clone() const override { return new kuznyechik(); }
    void clear() override;
    bool init(const unsigned char* key, direction dir) override;
    void encrypt_block(const unsigned char* in, unsigned char* out) override;
    void decrypt_block(const unsigned char* in, unsigned char* out) override;

  private:
    // K1 to K10 in block byte order, as two little-endian 64-bit words each; K2 to K10 pass through
    // the inverse of L when keyed for decryption.
    uint64_t rk[10][2];
};

}  // namespace cppcrypto
