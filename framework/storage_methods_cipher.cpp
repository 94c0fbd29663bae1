#include "framework/storage_methods_cipher.h"

#include <utility>

#include "cppcrypto_ext/ctr.h"
#include "cppcrypto_ext/kuznyechik.h"
#include "cppcrypto_ext/secure_wipe.h"

namespace {

// The counter block starts with the first two bytes of this constant; the rest is zero.
const char kIv[] = "Tqm4Rz!%8kpWx2v";
const size_t kIvLength = 2;
const size_t kKeyBytes = 32;

// Wipes a string that held key material when it goes out of scope.
class WipedString {
  public:
    explicit WipedString(std::string text) : text_(std::move(text)) {}
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { cppcrypto::secure_wipe(&text_[0], text_.size()); }
    const unsigned char* bytes() const {
        return reinterpret_cast<const unsigned char*>(text_.data());
    }

  private:
    std::string text_;
};

}  // namespace

std::string storage_methods_key(const std::string& secret_line) {
    std::string key = secret_line.substr(0, kKeyBytes);
    key.resize(kKeyBytes, '\0');
    return key;
}

std::string decrypt_storage_methods(const std::string& ciphertext, const std::string& secret_line) {
    const WipedString key(storage_methods_key(secret_line));
    cppcrypto::kuznyechik cipher;
    cppcrypto::ctr mode(cipher);
    mode.init(key.bytes(), kKeyBytes, reinterpret_cast<const unsigned char*>(kIv), kIvLength);
    std::string plain(ciphertext.size(), '\0');
    mode.decrypt(reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(),
                 reinterpret_cast<unsigned char*>(&plain[0]));
    const auto end = plain.find('\0');
    if (end != std::string::npos) plain.resize(end);
    return plain;
}
