/*
 * Tests cppcrypto's hmac over sha256. It checks the RFC 4231 vectors, agreement with openssl dgst
 * on random keys around the 64-byte block size, what clone keeps, and that init, update and final
 * give the same tag as hash_string. Each case builds the hmac from a sha256 prototype and a key,
 * then compares tags as hex.
 */
#include "cppcrypto_ext/hmac.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cppcrypto_ext/sha256.h"
#include "crypto/crypto_test_util.h"

using namespace crypto_test;

namespace {

// Always computes the full 32-byte tag and returns the hex of its first out_bytes bytes, so a
// truncated vector (16 for case 5) is just a prefix; out_bytes must not exceed 32.
std::string mac(const bytes& key, const bytes& data, size_t out_bytes = 32) {
    cppcrypto::sha256 prototype;
    cppcrypto::hmac h(prototype, key.data(), key.size());
    bytes out(32);
    h.hash_string(data.data(), data.size(), out.data());
    return to_hex(out.data(), out_bytes);
}

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct {
        const char* name;
        bytes key;
        bytes data;
        size_t out_bytes;
        const char* expected;
    } cases[] = {
        {"case 1", bytes(20, 0x0b), text("Hi There"), 32,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", text("Jefe"), text("what do ya want for nothing?"), 32,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", bytes(20, 0xaa), bytes(50, 0xdd), 32,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
         32, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5 (truncated)", bytes(20, 0x0c), text("Test With Truncation"), 16,
         "a3b6167473100ee06e0c796c2955552b"},
        {"case 6 (long key)", bytes(131, 0xaa),
         text("Test Using Larger Than Block-Size Key - Hash Key First"), 32,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7 (long key and data)", bytes(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size "
              "data. The key needs to be hashed before being used by the HMAC algorithm."),
         32, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mac(c.key, c.data, c.out_bytes), c.expected) << c.name;
    }
}

// Key lengths around the block size (64 used as is, 65 and 93 hashed first) and the empty key,
// against openssl's HMAC on random keys and data.
TEST(HmacSha256, MatchesOpensslOnKeysAroundTheBlockSize) {
    std::mt19937 rng(99);
    for (size_t keylen : {0, 1, 32, 63, 64, 65, 93, 200}) {
        const bytes key = random_bytes(rng, keylen);
        // The data length follows the key length (77 + keylen), so each case hashes a different
        // amount.
        const bytes data = random_bytes(rng, 77 + keylen);
        temp_file file(data);
        // openssl refuses an empty hex key; HMAC with an empty key equals a key of one zero byte
        // up to the block size, since keys are padded with zeros.
        const std::string hexkey = keylen == 0 ? "00" : to_hex(key);
        int status = 0;
        const std::string out =
            run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexkey + " -r " + file.path(),
                status);
        ASSERT_EQ(status, 0) << "openssl dgst is needed for this cross-check";
        EXPECT_EQ(mac(key, data), out.substr(0, 64)) << "key length " << keylen;
    }
}

TEST(HmacSha256, CloneKeepsTheKeyAndStartsAfresh) {
    // 93 characters, longer than the 64-byte block, so this key is hashed before use.
    const std::string key =
        "327439022921800343682493581725806091488307517495702063843399763385430286621439068796243395"
        "946";
    cppcrypto::sha256 prototype;
    cppcrypto::hmac h(prototype, key);
    h.init();
    h.update(reinterpret_cast<const unsigned char*>("partial"), 7);
    // h has already absorbed "partial". The clone's tag matching a fresh hmac shows that the clone
    // keeps the key but not the data absorbed so far.
    std::unique_ptr<cppcrypto::hmac> copy(h.clone());
    bytes a(32), b(32);
    const std::string data = "resource";
    copy->hash_string(data, a.data());
    cppcrypto::hmac fresh(prototype, key);
    fresh.hash_string(data, b.data());
    EXPECT_EQ(to_hex(a), to_hex(b));
    // Both sizes are in bits: a 32-byte tag and a 64-byte block.
    EXPECT_EQ(copy->hashsize(), 256u);
    EXPECT_EQ(copy->blocksize(), 512u);
}

TEST(HmacSha256, IncrementalUpdatesEqualOneCall) {
    cppcrypto::sha256 prototype;
    cppcrypto::hmac h(prototype, std::string("key"));
    const std::string data(300, 'x');
    bytes one(32), split(32);
    h.hash_string(data, one.data());
    // init after hash_string starts a new message. The 100/200 split does not fall on the 64-byte
    // block boundary.
    h.init();
    h.update(reinterpret_cast<const unsigned char*>(data.data()), 100);
    h.update(reinterpret_cast<const unsigned char*>(data.data()) + 100, 200);
    h.final(split.data());
    EXPECT_EQ(to_hex(one), to_hex(split));
}

}  // namespace
