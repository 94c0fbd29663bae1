/*
 * Keys a hash as HMAC. The constructor turns the key into the padded blocks ipad_ and opad_;
 * init() feeds the inner pad, update() the message, and final() hashes the outer pad followed by
 * the inner digest. The pads stay fixed across messages, so calling init() again after final()
 * starts the next MAC with the same key.
 */
#include "cppcrypto_ext/hmac.h"

#include <cstring>
#include <vector>

#include "cppcrypto_ext/secure_wipe.h"

namespace cppcrypto {

hmac::hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen) : hash_(hash.clone()) {
    construct(key, keylen);
}

hmac::hmac(const crypto_hash& hash, const std::string& key)
    : hmac(hash, reinterpret_cast<const unsigned char*>(key.data()), key.size()) {}

hmac::~hmac() {
    clear();
    const size_t nb = block_bytes();
    secure_wipe(ipad_, nb);
    secure_wipe(opad_, nb);
    delete[] ipad_;
    delete[] opad_;
}

void hmac::construct(const unsigned char* key, size_t keylen) {
    const size_t nb = block_bytes();
    ipad_ = new unsigned char[nb]();
    opad_ = new unsigned char[nb]();
    // A key longer than the block is hashed, and its digest of hashsize() / 8 bytes goes into both
    // pads; the rest of each pad stays zero from the value-initialised arrays.
    if (keylen > nb) {
        hash_->hash_string(key, keylen, ipad_);
        std::memcpy(opad_, ipad_, hash_->hashsize() / 8);
    } else if (keylen != 0) {
        std::memcpy(ipad_, key, keylen);
        std::memcpy(opad_, key, keylen);
    }
    for (size_t i = 0; i < nb; ++i) {
        opad_[i] ^= 0x5c;
        ipad_[i] ^= 0x36;
    }
}

void hmac::init() {
    hash_->init();
    hash_->update(ipad_, block_bytes());
}

void hmac::update(const unsigned char* data, size_t len) {
    hash_->update(data, len);
}

void hmac::final(unsigned char* hash) {
    const size_t hs = hash_->hashsize() / 8;
    std::vector<unsigned char> inner(hs);
    hash_->final(inner.data());
    hash_->init();
    hash_->update(opad_, block_bytes());
    hash_->update(inner.data(), hs);
    secure_wipe(inner.data(), hs);
    hash_->final(hash);
}

hmac* hmac::clone() const {
    // An empty key only allocates zeroed pads, which the copies below then overwrite with this
    // object's pads.
    hmac* copy = new hmac(*hash_, nullptr, 0);
    const size_t nb = block_bytes();
    std::memcpy(copy->ipad_, ipad_, nb);
    std::memcpy(copy->opad_, opad_, nb);
    return copy;
}

void hmac::clear() {
    hash_->clear();
}

}  // namespace cppcrypto
