/*
 * Checks the SHA-256 hash against known-answer digests for each compression kernel. Tests for a
 * kernel the running processor cannot execute are skipped. The vector kernels are also called
 * directly on unaligned blocks, and their chaining words are compared with those of a portable
 * object. Streamed input fed in random splits is checked against the portable one-call digest.
 * Further tests cover kernel choice from CPU feature flags, reuse after final, clone, SHA-224
 * output length, hash-size validation messages, and a cross-check against the openssl command-line
 * tool, which must be installed.
 */
#include "cppcrypto_ext/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cppcrypto_ext/3rdparty/sha256_kernels.h"
#include "cppcrypto_ext/cpuinfo.h"
#include "crypto/crypto_test_util.h"

using cppcrypto::sha256;
using namespace crypto_test;

namespace {

using kernel = sha256::kernel;

// States the instruction sets each kernel needs. AVX2 also needs BMI2 and YMM state enabled by the
// operating system, and the portable kernel needs nothing. SetUp uses this to skip tests rather
// than fail them on older processors.
bool kernel_supported(kernel k) {
    switch (k) {
        case kernel::avx2:
            return cppcrypto::cpu_info::avx2() && cppcrypto::cpu_info::bmi2() &&
                   cppcrypto::cpu_info::os_avx_state();
        case kernel::sse41:
            return cppcrypto::cpu_info::sse41();
        case kernel::sse2:
            return cppcrypto::cpu_info::sse2();
        case kernel::portable:
            return true;
    }
    return false;
}

// Gives generated test names a readable suffix such as "/avx2" instead of a numeric index.
std::string kernel_name(const testing::TestParamInfo<kernel>& info) {
    switch (info.param) {
        case kernel::avx2:
            return "avx2";
        case kernel::sse41:
            return "sse41";
        case kernel::sse2:
            return "sse2";
        case kernel::portable:
            return "portable";
    }
    return "unknown";
}

// hashsize() is in bits, so 256 gives a 32-byte buffer. The digest is returned as hex so that
// failures print readably.
std::string digest(cppcrypto::crypto_hash& h, const bytes& data) {
    bytes out(h.hashsize() / 8);
    h.hash_string(data.data(), data.size(), out.data());
    return to_hex(out);
}

// Hashes the characters of text as bytes, without any terminator.
std::string digest(cppcrypto::crypto_hash& h, const std::string& text) {
    return digest(h, bytes(text.begin(), text.end()));
}

// Runs one kernel directly over n blocks starting at p (state of 8 words updated in place).
void run_kernel(kernel k, const unsigned char* p, uint32_t* state, uint64_t n) {
    // The portable case leaves state as it was passed. Only the vector kernels are passed in by
    // the test that uses this helper.
    switch (k) {
        case kernel::avx2:
            cppcrypto::sha256_rorx(p, state, n);
            break;
        case kernel::sse41:
            cppcrypto::sha256_sse4(p, state, n);
            break;
        case kernel::sse2: {
            // The SSE2 kernel's data parameter is typed as words; it reads them unaligned.
            const void* words = p;
            // The last argument is a byte count, not a block count: 3 blocks pass 192.
            cppcrypto::X86_SHA256_HashBlocks(state, static_cast<const uint32_t*>(words), n * 64);
            break;
        }
        case kernel::portable:
            break;
    }
}

class Sha256Kernel : public testing::TestWithParam<kernel> {
  protected:
    // Skipping in SetUp stops the test body before it can execute instructions the processor
    // lacks.
    void SetUp() override {
        if (!kernel_supported(GetParam())) {
            GTEST_SKIP() << "this processor lacks the kernel's instruction sets";
        }
    }
};

// Each Sha256Kernel test runs once per kernel, four times in all.
INSTANTIATE_TEST_SUITE_P(All, Sha256Kernel,
                         testing::Values(kernel::portable, kernel::sse2, kernel::sse41,
                                         kernel::avx2),
                         kernel_name);

TEST_P(Sha256Kernel, Fips180Vectors) {
    struct {
        std::string message;
        const char* expected;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
         "rlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    // Built with an explicit kernel, so that kernel computes every digest rather than the one
    // chosen for this machine.
    sha256 h(GetParam());
    for (const auto& c : cases) {
        EXPECT_EQ(digest(h, c.message), c.expected) << '"' << c.message << '"';
    }
}

TEST_P(Sha256Kernel, MillionA) {
    sha256 h(GetParam());
    // 1000 updates of 1000 bytes make a million bytes. Each update leaves 1000 mod 64 = 40 bytes
    // over, so block boundaries fall inside chunks. The total is exactly 15625 blocks, so the
    // padding needs a block of its own.
    const bytes chunk(1000, 'a');
    h.init();
    for (int i = 0; i < 1000; ++i) {
        h.update(chunk.data(), chunk.size());
    }
    bytes out(32);
    h.final(out.data());
    EXPECT_EQ(to_hex(out), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The chaining words of a portable object, for comparison with a kernel run directly.
struct portable_state : sha256 {
    // Deriving from sha256 gives access to its member H. init loads the initial chaining words
    // that a direct kernel run must also start from.
    portable_state() : sha256(kernel::portable) { init(); }
    // Copies out the eight 32-bit chaining words.
    std::vector<uint32_t> words() const { return {H.get(), H.get() + 8}; }
};

// Each vector kernel, called directly on unaligned input, matches the portable compression.
using Sha256VectorKernel = Sha256Kernel;
// Only the three vector kernels are used, since run_kernel has no direct call for the portable
// one.
INSTANTIATE_TEST_SUITE_P(All, Sha256VectorKernel,
                         testing::Values(kernel::sse2, kernel::sse41, kernel::avx2), kernel_name);

TEST_P(Sha256VectorKernel, DirectBlockRunsMatchPortable) {
    std::mt19937 rng(7);
    // 5 * 64 + 16 = 336 bytes, so 5 blocks at the largest offset of 8 end at byte 328 and stay in
    // range.
    const bytes data = random_bytes(rng, 5 * 64 + 16);
    // Zero blocks checks that an empty run leaves the initial state unchanged.
    for (uint64_t blocks : {0, 1, 2, 3, 5}) {
        for (size_t offset : {0, 1, 3, 8}) {
            const unsigned char* p = data.data() + offset;
            portable_state reference;
            // transform takes a non-const pointer, hence the cast. This reference compression is
            // what the kernel's words must equal.
            reference.transform(const_cast<unsigned char*>(p), blocks);
            portable_state start;
            // The kernel starts from the same initial words the reference began with.
            std::vector<uint32_t> state = start.words();
            run_kernel(GetParam(), p, state.data(), blocks);
            EXPECT_EQ(state, reference.words()) << blocks << " blocks at offset " << offset;
        }
    }
}

// Messages of 0 to 200 bytes fed in random splits give the portable one-call digest.
TEST_P(Sha256Kernel, RandomUpdateSplitsMatchPortable) {
    std::mt19937 rng(11);
    sha256 reference(kernel::portable);
    sha256 h(GetParam());
    for (size_t len = 0; len <= 200; ++len) {
        // One extra byte lets p start at data + 1 and still have len bytes; the odd start
        // misaligns every block.
        const bytes data = random_bytes(rng, len + 1);
        const unsigned char* p = data.data() + 1;  // unaligned on purpose
        bytes expected(32), actual(32);
        reference.hash_string(p, len, expected.data());
        h.init();
        for (size_t done = 0; done < len;) {
            // Pieces are 0 to 149 bytes, clipped to what remains. A zero piece just repeats the
            // loop, and 64-byte boundaries land at random points inside pieces.
            const size_t piece = std::min<size_t>(len - done, rng() % 150);
            h.update(p + done, piece);
            done += piece;
        }
        h.final(actual.data());
        // ASSERT stops at the first wrong length instead of reporting up to 200 failures.
        ASSERT_EQ(to_hex(actual), to_hex(expected)) << "length " << len;
    }
}

// Blocks completed in the buffer and blocks taken straight from the caller mix in one message.
TEST_P(Sha256Kernel, BufferedAndDirectBlocksAgree) {
    std::mt19937 rng(5);
    // 63 + 1 + 64 + 200 = 328 bytes.
    const bytes data = random_bytes(rng, 63 + 1 + 64 + 200);
    sha256 reference(kernel::portable);
    bytes expected(32), actual(32);
    reference.hash_string(data.data(), data.size(), expected.data());
    sha256 h(GetParam());
    h.init();
    // 63 bytes wait in the buffer, and the next single byte completes the first block there. The
    // 64 bytes at offset 64 form a whole block taken from the caller. The last 200 bytes are 3
    // blocks plus 8 bytes left for final.
    h.update(data.data(), 63);
    h.update(data.data() + 63, 1);
    h.update(data.data() + 64, 64);
    h.update(data.data() + 128, data.size() - 128);
    h.final(actual.data());
    EXPECT_EQ(to_hex(actual), to_hex(expected));
}

TEST(Sha256, KernelChoice) {
    struct {
        bool avx2, bmi2, os_avx, sse41, sse2;
        kernel expected;
    } cases[] = {
        {true, true, true, true, true, kernel::avx2},
        // CPUID alone is not enough: without the OS's YMM state the AVX2 kernel would fault.
        {true, true, false, true, true, kernel::sse41},
        {true, false, true, true, true, kernel::sse41},
        {false, true, true, true, true, kernel::sse41},
        {true, true, false, false, true, kernel::sse2},
        {false, false, false, false, true, kernel::sse2},
        {false, false, false, false, false, kernel::portable},
        {true, true, true, false, false, kernel::avx2},
    };
    for (const auto& c : cases) {
        // select_kernel works only from the flags passed in, so every combination can be checked
        // on any machine. The last case shows AVX2 is chosen even when the SSE flags are false.
        EXPECT_EQ(sha256::select_kernel(c.avx2, c.bmi2, c.os_avx, c.sse41, c.sse2), c.expected)
            << c.avx2 << c.bmi2 << c.os_avx << c.sse41 << c.sse2;
    }
    // The default constructor binds the kernel best_kernel reports for this machine.
    EXPECT_EQ(sha256().bound_kernel(), sha256::best_kernel());
}

TEST(Sha256, InitAfterFinalStartsAfresh) {
    sha256 h;
    // The second digest reuses h after final. Equal results show the first message left nothing
    // behind.
    EXPECT_EQ(digest(h, "abc"), digest(h, "abc"));
}

TEST(Sha256, CloneDoesNotContinueTheMessage) {
    sha256 h;
    h.init();
    // "xyz" is fed before cloning. The clone's plain "abc" digest shows it does not carry on the
    // partial message.
    h.update(reinterpret_cast<const unsigned char*>("xyz"), 3);
    std::unique_ptr<sha256> copy(h.clone());
    EXPECT_EQ(copy->hashsize(), 256u);
    EXPECT_EQ(digest(*copy, "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha224, AbcWritesExactly28Bytes) {
    cppcrypto::sha224 h;
    // The 0xEE fill shows that bytes 28 to 31 are untouched, because SHA-224 writes only 28 bytes.
    bytes out(32, 0xEE);
    const std::string abc = "abc";
    h.hash_string(abc, out.data());
    EXPECT_EQ(to_hex(out.data(), 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(to_hex(out.data() + 28, 4), "eeeeeeee");
    // The clone keeps the 224-bit size.
    EXPECT_EQ(std::unique_ptr<cppcrypto::crypto_hash>(h.clone())->hashsize(), 224u);
}

TEST(Sha256, ValidateHashSizeMessages) {
    // Deriving exposes validate_hash_size, in its two forms: a maximum size or a list of allowed
    // sizes.
    struct probe : sha256 {
        void check(size_t hs, size_t max) const { validate_hash_size(hs, max); }
        void check(size_t hs, std::initializer_list<size_t> allowed) const {
            validate_hash_size(hs, allowed);
        }
    } p;
    // Turns a call into the text of the runtime_error it throws, or "no exception", so each case
    // compares as a string.
    auto message = [](auto f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { p.check(0, 256); }), "hash size can't be zero");
    // 12 bits is not a whole number of bytes, and 264 exceeds the maximum of 256.
    EXPECT_EQ(message([&] { p.check(12, 256); }), "cppcrypto does not support non-byte hash sizes");
    EXPECT_EQ(message([&] { p.check(264, 256); }), "invalid hash size");
    EXPECT_EQ(message([&] { p.check(256, 256); }), "no exception");
    EXPECT_EQ(message([&] { p.check(0, {224, 256}); }), "hash size can't be zero");
    EXPECT_EQ(message([&] { p.check(160, {224, 256}); }), "invalid hash size");
    EXPECT_EQ(message([&] { p.check(224, {224, 256}); }), "no exception");
}

// Random messages of lengths around the block and padding boundaries against openssl dgst.
TEST(Sha256, MatchesOpensslDgstOnRandomData) {
    std::mt19937 rng(2024);
    // 55 bytes is the longest message whose 1 marker byte and 8 length bytes fit in one block (55
    // + 1 + 8 = 64). 56 forces a second block, 63 to 65 straddle a block boundary, and the rest
    // span many blocks.
    for (size_t len : {1, 55, 56, 63, 64, 65, 119, 128, 1000, 4096 + 17, 100000}) {
        const bytes data = random_bytes(rng, len);
        temp_file file(data);
        int status = 0;
        // With -r the hex digest comes first, so the first 64 characters of the output are
        // compared.
        const std::string out = run("openssl dgst -sha256 -r " + file.path(), status);
        // A non-zero status fails the test, so openssl has to be on the PATH.
        ASSERT_EQ(status, 0) << "openssl dgst is needed for this cross-check";
        sha256 h;
        EXPECT_EQ(digest(h, data), out.substr(0, 64)) << "length " << len;
    }
}

}  // namespace
