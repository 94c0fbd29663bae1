#pragma once
// Abstract hash: init, any number of update calls, final. Sizes are in bits.

#include <cstddef>
#include <initializer_list>
#include <string>

namespace cppcrypto {

class crypto_hash {
  public:
    crypto_hash() = default;
    crypto_hash(const crypto_hash&) = delete;
    crypto_hash& operator=(const crypto_hash&) = delete;
    virtual ~crypto_hash() {}

    virtual void init() = 0;
    virtual void update(const unsigned char* data, size_t len) = 0;
    // Writes hashsize() / 8 bytes.
    virtual void final(unsigned char* hash) = 0;
    virtual size_t hashsize() const = 0;
    virtual size_t blocksize() const = 0;
    // A new object of the same algorithm (and key, for keyed hashes); needs init().
    virtual crypto_hash* clone() const = 0;
    // Wipes message and key material; init() is needed afterwards.
    virtual void clear() = 0;

    void hash_string(const unsigned char* data, size_t len, unsigned char* hash);
    void hash_string(const char* data, size_t len, unsigned char* hash);
    void hash_string(const std::string& data, unsigned char* hash);

  protected:
    void validate_hash_size(size_t hs, std::initializer_list<size_t> allowed) const;
    void validate_hash_size(size_t hs, size_t max) const;
};

}  // namespace cppcrypto
