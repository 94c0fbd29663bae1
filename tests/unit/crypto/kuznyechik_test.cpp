/*
 * Tests the kuznyechik block cipher and the ctr mode built on it. It covers the GOST example
 * vectors, random round trips, the layout of the counter, calls split at any points, in-place use,
 * key and IV lengths, clone, and a comparison with OpenSSL's GOST engine when that engine is
 * available. Keys are 32 bytes and blocks 16. The IV, zero-padded to 16 bytes, is the first
 * counter, and each further keystream block encrypts the counter plus one.
 */
#include "cppcrypto_ext/kuznyechik.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "cppcrypto_ext/ctr.h"
#include "crypto/crypto_test_util.h"

using cppcrypto::block_cipher;
using cppcrypto::ctr;
using cppcrypto::kuznyechik;
using namespace crypto_test;

namespace {

// GOST R 34.12-2015 / RFC 7801 example, written as in the standard.
const char* const kKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char* const kPlain = "1122334455667700ffeeddccbbaa9988";
const char* const kCipher = "7f679d90bebc24305a468d42b9d4edcd";

// A fresh cipher per call. The counter tests also use it to compute the expected keystream blocks
// by hand.
bytes encrypt_block(const bytes& key, const bytes& in) {
    kuznyechik k;
    k.init(key.data(), block_cipher::encryption);
    bytes out(16);
    k.encrypt_block(in.data(), out.data());
    return out;
}

// A fresh cipher and ctr per call, so each run starts from the IV's counter. Encrypting zeros
// returns the raw keystream.
bytes ctr_run(const bytes& key, const bytes& iv, const bytes& data) {
    kuznyechik k;
    ctr c(k);
    c.init(key.data(), key.size(), iv.data(), iv.size());
    bytes out(data.size());
    c.encrypt(data.data(), data.size(), out.data());
    return out;
}

TEST(Kuznyechik, StandardBlockExample) {
    EXPECT_EQ(to_hex(encrypt_block(from_hex(kKey), from_hex(kPlain))), kCipher);

    kuznyechik d;
    EXPECT_TRUE(d.init(from_hex(kKey).data(), block_cipher::decryption));
    bytes out(16);
    d.decrypt_block(from_hex(kCipher).data(), out.data());
    EXPECT_EQ(to_hex(out), kPlain);
}

TEST(Kuznyechik, SubstitutionTablesAreInverse) {
    for (int i = 0; i < 256; ++i) {
        // ASSERT stops at the first byte value i for which IS[S[i]] is not i.
        ASSERT_EQ(cppcrypto::IS[cppcrypto::S[i]], i);
    }
}

// Decryption undoes encryption for random keys and blocks, in place as well.
TEST(Kuznyechik, DecryptionInvertsEncryption) {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        const bytes key = random_bytes(rng, 32);
        const bytes plain = random_bytes(rng, 16);
        kuznyechik e, d;
        e.init(key.data(), block_cipher::encryption);
        d.init(key.data(), block_cipher::decryption);
        bytes buf = plain;
        e.encrypt_block(buf.data(), buf.data());
        // Encryption must have changed the block before decryption is checked to restore it.
        EXPECT_NE(buf, plain);
        d.decrypt_block(buf.data(), buf.data());
        EXPECT_EQ(buf, plain);
    }
}

TEST(Kuznyechik, MultiBlockCallsEqualSingleBlocks) {
    std::mt19937 rng(8);
    const bytes key = random_bytes(rng, 32);
    const bytes data = random_bytes(rng, 48);
    kuznyechik k;
    k.init(key.data(), block_cipher::encryption);
    bytes many(48), single(48);
    // One call over three consecutive 16-byte blocks.
    k.encrypt_blocks(data.data(), many.data(), 3);
    for (int i = 0; i < 3; ++i) {
        k.encrypt_block(data.data() + 16 * i, single.data() + 16 * i);
    }
    EXPECT_EQ(many, single);
    // Sizes in bits: a 16-byte block and a 32-byte key.
    EXPECT_EQ(k.blocksize(), 128u);
    EXPECT_EQ(k.keysize(), 256u);
}

// GOST R 34.13-2015, counter mode example (half-block IV).
TEST(KuznyechikCtr, StandardExample) {
    const bytes plain = from_hex(
        "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
        "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011");
    const std::string expected =
        "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
        "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73";
    // An 8-byte IV, half a block, so the rest of the first counter is zero.
    const bytes iv = from_hex("1234567890abcef0");
    EXPECT_EQ(to_hex(ctr_run(from_hex(kKey), iv, plain)), expected);
}

// Keystream block k is E(counter + k): the counters below exercise the carry and the wrap.
TEST(KuznyechikCtr, CounterIncrementCarriesAndWraps) {
    const bytes key = from_hex(kKey);
    struct {
        const char* iv;
        const char* second_counter;
    } cases[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000001"},
        {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
        {"0000000000000000000000000000ffff", "00000000000000000000000000010000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
        {"1234", "12340000000000000000000000000001"},  // IV of 2 bytes, zeros after it
    };
    for (const auto& c : cases) {
        const bytes iv = from_hex(c.iv);
        // 32 zero bytes give the first two keystream blocks directly.
        const bytes stream = ctr_run(key, iv, bytes(32, 0));
        bytes first_counter = iv;
        // Pads the IV with zeros to 16 bytes, which is what the first counter must be.
        first_counter.resize(16, 0);
        EXPECT_EQ(to_hex(stream.data(), 16), to_hex(encrypt_block(key, first_counter))) << c.iv;
        EXPECT_EQ(to_hex(stream.data() + 16, 16),
                  to_hex(encrypt_block(key, from_hex(c.second_counter))))
            << c.iv;
    }
}

TEST(KuznyechikCtr, RoundTripForEveryLengthUpTo100) {
    std::mt19937 rng(21);
    const bytes key = random_bytes(rng, 32);
    const bytes iv = {0x54, 0x71};
    // Covers the empty input, every partial last block, and whole blocks up to six, each decrypted
    // by a separately initialised ctr.
    for (size_t len = 0; len <= 100; ++len) {
        const bytes plain = random_bytes(rng, len);
        const bytes enc = ctr_run(key, iv, plain);
        kuznyechik k;
        ctr c(k);
        c.init(key.data(), 32, iv.data(), iv.size());
        bytes back(len);
        c.decrypt(enc.data(), len, back.data());
        EXPECT_EQ(back, plain) << "length " << len;
    }
}

// Splitting the data over calls of any lengths (0 included) gives the one-call output.
TEST(KuznyechikCtr, SplitCallsShareOneKeystream) {
    std::mt19937 rng(4);
    const bytes key = random_bytes(rng, 32);
    const bytes iv = random_bytes(rng, 16);
    const bytes data = random_bytes(rng, 300);
    const bytes whole = ctr_run(key, iv, data);
    const std::vector<std::vector<size_t>> splits = {
        {5, 13, 2}, {20, 12, 1}, {0, 16, 0, 16, 0}, {1, 1, 1, 61, 17}};
    for (int trial = 0; trial < 20 + int(splits.size()); ++trial) {
        std::vector<size_t> pieces;
        if (trial < int(splits.size())) {
            pieces = splits[trial];
        } else {
            for (size_t sum = 0; sum < data.size();) {
                // Random pieces of 0 to 39 bytes, the last one capped at what remains, until all
                // 300 bytes are used.
                pieces.push_back(std::min<size_t>(rng() % 40, data.size() - sum));
                sum += pieces.back();
            }
        }
        kuznyechik k;
        ctr c(k);
        c.init(key.data(), 32, iv.data(), iv.size());
        bytes out(data.size());
        size_t done = 0;
        for (size_t piece : pieces) {
            c.encrypt(data.data() + done, piece, out.data() + done);
            done += piece;
        }
        // Only the first done bytes are compared, because the fixed splits cover less than 300 (20
        // for {5, 13, 2}).
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + done, whole.begin())) << trial;
    }
}

TEST(KuznyechikCtr, InPlaceEncryption) {
    std::mt19937 rng(6);
    const bytes key = random_bytes(rng, 32);
    const bytes iv = random_bytes(rng, 8);
    const bytes data = random_bytes(rng, 77);
    bytes buf = data;
    kuznyechik k;
    ctr c(k);
    c.init(key.data(), 32, iv.data(), iv.size());
    // Input and output are the same buffer.
    c.encrypt(buf.data(), buf.size(), buf.data());
    EXPECT_EQ(buf, ctr_run(key, iv, data));
}

// keylen is not consulted (the cipher reads its own 32 bytes); an IV of the block size is
// taken whole; a longer one is refused instead of overrunning the counter block.
TEST(KuznyechikCtr, KeyAndIvLengths) {
    std::mt19937 rng(12);
    const bytes key = random_bytes(rng, 32);
    const bytes data = random_bytes(rng, 40);
    const bytes iv = random_bytes(rng, 17);
    kuznyechik k;
    ctr c(k);
    bytes a(40), b(40);
    // A key length of 7 gives the same output as 32.
    c.init(key.data(), 7, iv.data(), 16);
    c.encrypt(data.data(), data.size(), a.data());
    c.init(key.data(), 32, iv.data(), 16);
    c.encrypt(data.data(), data.size(), b.data());
    EXPECT_EQ(a, b);
    // A 17-byte IV is larger than the 16-byte counter block and throws std::invalid_argument.
    EXPECT_THROW(c.init(key.data(), 32, iv.data(), 17), std::invalid_argument);
    // Sizes in bits: a 16-byte IV and a 32-byte key.
    EXPECT_EQ(c.ivsize(), 128u);
    EXPECT_EQ(c.keysize(), 256u);
}

TEST(KuznyechikCtr, CloneNeedsItsOwnInit) {
    std::mt19937 rng(13);
    const bytes key = random_bytes(rng, 32);
    const bytes iv = random_bytes(rng, 2);
    const bytes data = random_bytes(rng, 33);
    kuznyechik k;
    ctr c(k);
    c.init(key.data(), 32, iv.data(), iv.size());
    std::unique_ptr<ctr> copy(c.clone());
    // The clone is given the same key and IV again before use, and its output then matches a fresh
    // run.
    copy->init(key.data(), 32, iv.data(), iv.size());
    bytes out(data.size());
    copy->encrypt(data.data(), data.size(), out.data());
    EXPECT_EQ(out, ctr_run(key, iv, data));
}

// Cross-check against OpenSSL's GOST engine on random keys, IVs and lengths.
TEST(KuznyechikCtr, MatchesOpensslGostEngine) {
    int status = 0;
    // Encrypts 16 zero bytes only to learn whether the engine loads; the output is ignored and
    // only the status is checked.
    temp_file probe(bytes(16, 0));
    run("openssl enc -engine gost -kuznyechik-ctr -K " + std::string(kKey) +
            " -iv 0000000000000000 -in " + probe.path() + " 2>/dev/null",
        status);
    if (status != 0) {
        GTEST_SKIP() << "OpenSSL's gost engine cannot be loaded (Debian package "
                        "libengine-gost-openssl); the cross-check did not run";
    }
    std::mt19937 rng(77);
    // Lengths just around one block and one well past 65536 bytes.
    for (size_t len : {1, 15, 16, 17, 255, 4096, 65536 + 3}) {
        const bytes key = random_bytes(rng, 32);
        const bytes iv = random_bytes(rng, 8);  // the engine's counter IV is half a block
        const bytes data = random_bytes(rng, len);
        temp_file in(data);
        const std::string out = run("openssl enc -engine gost -kuznyechik-ctr -K " + to_hex(key) +
                                        " -iv " + to_hex(iv) + " -in " + in.path() + " 2>/dev/null",
                                    status);
        ASSERT_EQ(status, 0);
        // The engine's raw output bytes are turned into hex so they can be compared with this
        // implementation's result.
        EXPECT_EQ(to_hex(ctr_run(key, iv, data)),
                  to_hex(reinterpret_cast<const unsigned char*>(out.data()), out.size()))
            << "length " << len;
    }
}

}  // namespace
