// Validators as tables; the numeric, address and UUID answers agree with Python 3 (int(),
// ipaddress.ip_address, uuid.UUID(...).version).

#include "common/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kv_utils_common;

struct Case {
    std::string text;
    bool accepted;
};

// Runs one validator over a table of inputs and names the validator and the input in every failure
// message.
void expect_table(bool (*check)(const std::string&), const std::vector<Case>& cases,
                  const char* name) {
    for (const auto& c : cases)
        EXPECT_EQ(check(c.text), c.accepted) << name << "(" << c.text << ")";
}

TEST(Validators, UnsignedNumbers) {
    // Only plain decimal digits are accepted: no sign, space, base prefix or exponent, and no
    // leading zero except the single "0". 18446744073709551615 is 2^64−1 and is accepted; one more
    // is refused.
    expect_table(is_uint,
                 {{"0", true},
                  {"7", true},
                  {"18446744073709551615", true},
                  {"18446744073709551616", false},
                  {"", false},
                  {"007", false},
                  {"+7", false},
                  {" 7", false},
                  {"7 ", false},
                  {"-1", false},
                  {"0x10", false},
                  {"1e3", false}},
                 "is_uint");
}

// The table assumes a 32-bit unsigned: 4294967295 is 2^32−1 and fits, while 4294967296 does not.
TEST(Validators, StringToUintRefusesWhatDoesNotFit) {
    const struct {
        std::string text;
        bool accepted;
        unsigned value;
    } cases[] = {
        {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 99},
        {"18446744073709551615", false, 99},
        {"-1", false, 99},
        {"12a", false, 99},
    };
    for (const auto& c : cases) {
        // Seeded with 99 so that each refused case shows the output was left untouched.
        unsigned out = 99;
        EXPECT_EQ(string_to_uint(c.text, out), c.accepted) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(Validators, Times) {
    // Hours must be 00–23 and minutes under 60, in the form HH:MM:SS. Text after the eight
    // characters is not looked at, so "12:30:45 and more" passes.
    expect_table(is_time,
                 {{"23:59:59", true},
                  {"00:00:00", true},
                  {"12:30:45 and more", true},
                  {"24:00:00", false},
                  {"12:60:00", false},
                  {"12:30", false},
                  {"12:30:", false},
                  {"12", false},
                  {"", false},
                  {"ab:cd:ef", false}},
                 "is_time");
}

TEST(Validators, HostNamesAndMail) {
    const std::string label63(63, 'a');
    // A label of 63 characters is allowed and one of 64 is not. Labels may start with a digit but
    // not with a hyphen, may not end with a hyphen, may not be empty and may not hold an
    // underscore.
    expect_table(is_hostname,
                 {{"host", true},
                  {"a.b-c.example", true},
                  {"1host", true},
                  {label63 + ".com", true},
                  {label63 + "a.com", false},
                  {"-host", false},
                  {"host-", false},
                  {"a..b", false},
                  {"", false},
                  {"h_st", false},
                  {"host;rm", false}},
                 "is_hostname");
    // The last part must have 2 to 6 letters: "co" passes, while "c" (1) and "abcdefg" (7) are
    // refused.
    expect_table(is_email,
                 {{"user.name+tag@example.com", true},
                  {"a@b.co", true},
                  {"a@b.c", false},
                  {"a@b.abcdefg", false},
                  {"@b.com", false},
                  {"a b@c.com", false}},
                 "is_email");
}

// Long texts must give an answer, never an exception: the regular-expression engine runs out of
// its match stack on a host name of some ten thousand labels.
TEST(Validators, LongTextsAreRefusedWithoutThrowing) {
    // "a." repeated 50000 times plus a final "a" gives 50001 labels and 100001 characters.
    std::string labels;
    while (labels.size() < 100000) labels += "a.";
    labels += "a";
    const std::string label63(63, 'b');
    std::string longest = label63;  // 253 characters, the longest name that is allowed
    while (longest.size() + 64 <= 253) longest += "." + label63;
    longest += "." + std::string(253 - longest.size() - 1, 'c');
    ASSERT_EQ(longest.size(), 253u);
    const std::string mail = std::string(100000, 'm') + "@" + labels + ".com";
    const std::string url = "https://" + labels + ".com/" + std::string(100000, '/');
    const struct {
        bool (*check)(const std::string&);
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {is_hostname, "is_hostname", labels, false},
        {is_hostname, "is_hostname", longest, true},
        {is_hostname, "is_hostname", longest + "d", false},
        {is_hostname, "is_hostname", std::string(1000000, 'a'), false},
        {is_email, "is_email", mail, true},
        {is_email, "is_email", mail + " ", false},
        {is_https_url_strict, "is_https_url_strict", url + " ", false},
        {is_https_ip_strict, "is_https_ip_strict", "https://" + labels, false},
    };
    for (const auto& c : cases) {
        // Starts at the opposite of the expected answer, so a check that throws also fails the
        // equality below.
        bool accepted = !c.accepted;
        EXPECT_NO_THROW(accepted = c.check(c.text)) << c.name << " of " << c.text.size();
        EXPECT_EQ(accepted, c.accepted) << c.name << " of " << c.text.size();
    }
}

TEST(Validators, Urls) {
    // The scheme may be left out, but the host needs at least two labels and a lower-case last
    // label.
    expect_table(is_https_url_strict,
                 {{"https://example.com", true},
                  {"example.com/path/x=1", true},
                  {"https://my-host.example.org/a/b", true},
                  {"https://example", false},
                  {"https://example.COM", false},
                  {"", false}},
                 "is_https_url_strict");
    expect_table(is_https_ip_strict,
                 {{"https://192.168.0.1", true},
                  {"https://255.255.255.255", true},
                  {"https://256.1.1.1", false},
                  {"https://192.168.0.1:8443", false},
                  {"https://192.168.0.1/api", false},
                  {"http://192.168.0.1", false},
                  {"https://2001:db8:0:0:0:0:0:1", true},
                  {"https://2001:db8::1", false}},
                 "is_https_ip_strict");
}

TEST(Validators, AddressesAndUuids) {
    // Unlike the URL check, plain addresses may use the compressed and IPv4-mapped IPv6 forms.
    expect_table(is_ip_address,
                 {{"127.0.0.1", true},
                  {"::1", true},
                  {"2001:db8::1", true},
                  {"::ffff:10.0.0.1", true},
                  {"256.0.0.1", false},
                  {"1.2.3", false},
                  {"host", false},
                  {"", false}},
                 "is_ip_address");
    // Braces and a form without hyphens are accepted. Version digit 0 (the first digit of the
    // third group) and a last group one digit short are refused.
    expect_table(is_valid_uuid,
                 {{"123e4567-e89b-42d3-a456-426614174000", true},
                  {"{123e4567-e89b-12d3-a456-426614174000}", true},
                  {"123e4567e89b42d3a456426614174000", true},
                  {"123e4567-e89b-02d3-a456-426614174000", false},
                  {"123e4567-e89b-42d3-a456-42661417400", false},
                  {"not a uuid", false},
                  {"", false}},
                 "is_valid_uuid");
}

TEST(Validators, PasswordComplexity) {
    const std::string rule =
        "Password minimum length must be no shorter than 12 symbols and must contain at least 1 "
        "upper case letter, 1 special character, 1 digit";
    // The rule text is written to message only when the answer is false. only_describe makes even
    // a valid password return false together with the rule.
    const struct {
        std::string password;
        bool only_describe;
        bool accepted;
    } cases[] = {
        {"Abcdefgh1!xy", false, true},
        {"Abcdefgh1!x", false, false},   // 11 characters
        {"abcdefgh1!xy", false, false},  // no upper case
        {"Abcdefgh1xyz", false, false},  // no special character
        {"Abcdefgh!xyz", false, false},  // no digit
        {"Abcdefgh1!xy", true, false},   // only the rule is asked for
        {std::string("Abcdefgh1!x\xe9", 12), false, true},
    };
    for (const auto& c : cases) {
        std::string message = "untouched";
        EXPECT_EQ(check_password_complexity(c.password, message, c.only_describe), c.accepted)
            << c.password;
        EXPECT_EQ(message, c.accepted ? "untouched" : rule) << c.password;
    }
}

}  // namespace
