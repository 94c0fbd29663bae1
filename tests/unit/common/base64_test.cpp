// Base64 against the base64 program of coreutils, for every length of a few groups.

#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tool_output.h"

namespace {

using kv_utils_common::base64_decode;
using kv_utils_common::base64_encode;

// The generator is seeded with 7, so the byte strings are the same on every run. Lengths 0 to 40
// hit each remainder mod 3 many times. Each encoding is compared with the output of the base64
// program run with -w0 (no line wrapping), then decoded back.
TEST(Base64, EveryLengthRoundTripsAndMatchesCoreutils) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(random());
        // a zero last byte must survive too: it is what leaking pad bytes look like
        if (length % 3 == 1) bytes.back() = '\0';
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(text, tool_output("base64 -w0", bytes)) << "length " << length;
        EXPECT_EQ(base64_decode(text), bytes) << "length " << length;
    }
}

TEST(Base64, KnownTexts) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
        EXPECT_EQ(base64_decode(c.text).size(), c.bytes.size()) << c.text;
    }
}

// Padding is optional when decoding. Two characters give one byte and three give two, the same as
// "YQ==" and "YWI=".
TEST(Base64, UnpaddedTextDecodesTheSame) {
    EXPECT_EQ(base64_decode("YQ"), "a");
    EXPECT_EQ(base64_decode("YWI"), "ab");
}

// Each text is refused and decodes to empty: a pad in the middle, a single leftover character
// ("Y", or five characters as in "YWJjY"), too many or too few pads, a blank or newline inside, a
// character outside the alphabet, and non-ASCII bytes.
TEST(Base64, TextThatIsNoBase64GivesNothing) {
    for (const std::string text :
         {"YW=j", "Y", "YWJjY", "YQ===", "=", "YQ=", "YW\nJj", "YW Jj", "YW*j", "\xc3\xa9YWJ"}) {
        EXPECT_EQ(base64_decode(text), "") << text;
    }
}

}  // namespace
