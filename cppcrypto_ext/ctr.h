#pragma once
// Counter mode over any block cipher: keystream block k is the encryption of the initial
// counter block plus k (big-endian, modulo 2^blocksize).

#include <memory>

#include "cppcrypto_ext/block_cipher.h"
#include "cppcrypto_ext/stream_cipher.h"

namespace cppcrypto {

class ctr : public stream_cipher {
  public:
    explicit ctr(const block_cipher& cipher);
    ~ctr() override;

    size_t keysize() const override { return cipher_->keysize(); }
    size_t ivsize() const override { return cipher_->blocksize(); }
    ctr* clone() const override { return new ctr(*cipher_); }
    void clear() override;
    // The key holds keysize() / 8 bytes (keylen is not consulted); the ivlen IV bytes start the
    // counter block and zeros fill it. An IV longer than the block throws std::invalid_argument.
    void init(const unsigned char* key, size_t keylen, const unsigned char* iv,
              size_t ivlen) override;
    void encrypt(const unsigned char* in, size_t len, unsigned char* out) override;
    void decrypt(const unsigned char* in, size_t len, unsigned char* out) override;

  private:
    void next_keystream_block();
    void xor_block(const unsigned char* in, unsigned char* out) const;

    unsigned char* block_;
    unsigned char* iv_;
    size_t pos = 0;
    size_t nb_;
    std::unique_ptr<block_cipher> cipher_;
};

}  // namespace cppcrypto
