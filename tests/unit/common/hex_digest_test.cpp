// Digests as hexadecimal text, checked against sha256sum.

#include "common/hex_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "cppcrypto_ext/sha256.h"
#include "tool_output.h"

namespace {

// sha256sum prints the digest, a space and a name, so the text before the first space is the
// hexadecimal digest.
std::string sha256sum_of(const std::string& bytes) {
    const std::string out = tool_output("sha256sum", bytes);
    return out.substr(0, out.find(' '));
}

TEST(HexDigest, Sha256DigestReadsAsSha256sumPrintsIt) {
    // The inputs are empty, three bytes, and 1000 bytes of 0x80 spanning many 64-byte blocks with
    // the high bit set.
    for (const std::string& text : {std::string(), std::string("abc"), std::string(1000, '\x80')}) {
        unsigned char digest[32];
        cppcrypto::sha256 hash;
        hash.hash_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        EXPECT_EQ(kv_utils_common::digest_as_string(digest, sizeof digest), sha256sum_of(text));
    }
}

TEST(HexDigest, PrintsWholeBytesOfTheBitCount) {
    unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    testing::internal::CaptureStdout();
    // print_digest takes a bit count: 28 bits hold three whole bytes, so the fourth is not
    // printed, and each byte is followed by a space.
    kv_utils_common::print_digest(bytes, 28);  // three whole bytes
    // Zero bits print only the newline.
    kv_utils_common::print_digest(bytes, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f a0 \n\n");
    EXPECT_EQ(kv_utils_common::digest_as_string(bytes, 4), "000fa0ff");
    EXPECT_EQ(kv_utils_common::digest_as_string(bytes, 0), "");
}

}  // namespace
