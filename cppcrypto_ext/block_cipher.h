#pragma once
// Abstract block cipher keyed for one direction. Sizes are in bits.

#include <cstddef>

namespace cppcrypto {

class block_cipher {
  public:
    enum direction { encryption = 0, decryption = 1 };

    block_cipher() = default;
    block_cipher(const block_cipher&) = delete;
    block_cipher& operator=(const block_cipher&) = delete;
    virtual ~block_cipher() {}

    virtual size_t blocksize() const = 0;
    virtual size_t keysize() const = 0;
    // A new, unkeyed object of the same cipher.
    virtual block_cipher* clone() const = 0;
    virtual void clear() = 0;
    // Reads keysize() / 8 bytes at key.
    virtual bool init(const unsigned char* key, direction dir) = 0;
    // in and out may be the same buffer.
    virtual void encrypt_block(const unsigned char* in, unsigned char* out) = 0;
    virtual void decrypt_block(const unsigned char* in, unsigned char* out) = 0;
    virtual void encrypt_blocks(const unsigned char* in, unsigned char* out, size_t n);
    virtual void decrypt_blocks(const unsigned char* in, unsigned char* out, size_t n);
};

}  // namespace cppcrypto
