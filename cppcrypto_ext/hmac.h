#pragma once
// HMAC (RFC 2104) over any crypto_hash.

#include <memory>
#include <string>

#include "cppcrypto_ext/crypto_hash.h"

namespace cppcrypto {

class hmac : public crypto_hash {
  public:
    // Keys longer than the hash's block are replaced by their digest. No init() is done here.
    hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen);
    hmac(const crypto_hash& hash, const std::string& key);
    ~hmac() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;
    size_t hashsize() const override { return hash_->hashsize(); }
    size_t blocksize() const override { return hash_->blocksize(); }
    // The same key with a fresh inner hash; needs init().
    hmac* clone() const override;
    void clear() override;

  private:
    void construct(const unsigned char* key, size_t keylen);
    size_t block_bytes() const { return hash_->blocksize() / 8; }

    unsigned char* ipad_ = nullptr;
    unsigned char* opad_ = nullptr;
    std::unique_ptr<crypto_hash> hash_;
};

}  // namespace cppcrypto
