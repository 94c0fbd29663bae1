/*
 * Checks the host identifier and the string cipher built on it against independent computations.
 * hardware_id() is compared with an HMAC that the openssl command line computes over the node
 * name, the first machine-id line and the kernel name. isolated_id forks a child into private UTS
 * and mount namespaces, so each case can choose its own node name and machine-id. The cipher tests
 * encrypt and decrypt in place, check ciphertext length and hex form, and compare the bytes with
 * OpenSSL's gost engine when that engine loads. Inputs for openssl are written to mkstemp files,
 * which are unlinked afterwards.
 */
#include "common/kv_host_id.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "common/kv_hash.h"
#include "common/kv_utils_common.h"

using kv_utils_common::server::decrypt_string;
using kv_utils_common::server::encrypt_string;
using kv_utils_common::server::hardware_id;

namespace {

bool lower_hex(const std::string& text) {
    // Uppercase letters fail this check, so it also pins the case of the output; an empty string
    // passes.
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose gives the shell's wait status, not its exit code; callers only compare it with zero.
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

// HMAC-SHA-256 under the name-hasher key, as openssl computes it (hex, first byte first).
std::string openssl_hmac(const std::string& text) {
    char name[] = "/tmp/kv_host_id.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "";
    // The text goes through a file rather than the command line, so NUL bytes and shell characters
    // reach openssl unchanged.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    std::string out = written ? shell(std::string("openssl dgst -sha256 -hmac ") +
                                      korvessa::hash::name_hasher_key + " -r " + name)
                              : "";
    unlink(name);
    // With -r openssl prints the digest, then a space and the file name, so the first 64
    // characters are the hex digest. On any failure out is empty and the result is empty, which
    // the callers' size checks catch.
    return out.substr(0, 64);
}

std::string first_line(const std::string& path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
}

// hardware_id() in a child with its own host name and /etc/machine-id content (none: no file),
// in private UTS and mount namespaces; empty when the isolation is refused.
std::string isolated_id(const std::string& hostname, const std::optional<std::string>& machine_id) {
    char dir[] = "/tmp/kv_host_id_dir.XXXXXX";
    if (!mkdtemp(dir)) return "";
    const std::string file = std::string(dir) + "/machine-id";
    // No newline is added, so the caller's string alone decides the line breaks.
    if (machine_id) std::ofstream(file) << *machine_id;
    int out[2];
    if (pipe(out) != 0) return "";
    // Flushing before fork keeps buffered stdio output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const bool isolated =
            unshare(CLONE_NEWNS | CLONE_NEWUTS) == 0 &&
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            sethostname(hostname.data(), hostname.size()) == 0 &&
            (machine_id ? mount(file.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr)
                        : mount("none", "/etc", "tmpfs", 0, nullptr)) == 0;
        // When isolation fails nothing is written, and the parent reads an empty id.
        const std::string id = isolated ? hardware_id() : "";
        // _exit skips the exit handlers and stdio flushing inherited from the test process.
        _exit(write(out[1], id.data(), id.size()) == ssize_t(id.size()) ? 0 : 1);
    }
    // Closing the parent's copy of the write end lets read see EOF when the child writes nothing.
    close(out[1]);
    std::string id(64, '\0');
    // A single read of at most 64 bytes: the id is expected in one write of exactly that size.
    const ssize_t n = read(out[0], &id[0], id.size());
    // An n of -1 on error is clamped, giving an empty result.
    id.resize(n > 0 ? n : 0);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    std::remove(file.c_str());
    rmdir(dir);
    return id;
}

TEST(HardwareId, KeyedHashOfNodeNameMachineIdAndSystemName) {
    const std::string id = hardware_id();
    EXPECT_EQ(id.size(), 64u);
    EXPECT_TRUE(lower_hex(id)) << id;
    // A second call must return the same value, so the id is stable on one host.
    EXPECT_EQ(hardware_id(), id);
    struct utsname names {};
    uname(&names);
    const std::string expected = openssl_hmac(kv_utils_common::get_nodename() +
                                              first_line("/etc/machine-id") + names.sysname);
    ASSERT_EQ(expected.size(), 64u) << "openssl dgst is needed for this cross-check";
    EXPECT_EQ(id, expected);
}

TEST(HardwareId, FollowsNodeNameAndFirstMachineIdLine) {
    const std::string base = isolated_id("kv-host-a", std::string("0123abcd\n"));
    ASSERT_EQ(base.size(), 64u) << "needs root for private UTS and mount namespaces";
    struct utsname names {};
    uname(&names);
    // The machine-id's trailing newline is not hashed, only "0123abcd" between the node name and
    // the kernel name.
    EXPECT_EQ(base, openssl_hmac(std::string("kv-host-a0123abcd") + names.sysname));
    // Only the first line of machine-id counts, so text after the first newline leaves the id
    // unchanged.
    EXPECT_EQ(isolated_id("kv-host-a", std::string("0123abcd\nsecond line\n")), base);
    EXPECT_NE(isolated_id("kv-host-b", std::string("0123abcd\n")), base);
    EXPECT_NE(isolated_id("kv-host-a", std::string("0123abce\n")), base);
    EXPECT_EQ(isolated_id("kv-host-a", std::nullopt),
              openssl_hmac(std::string("kv-host-a") + names.sysname))
        << "a missing machine-id file counts as an empty line";
}

TEST(StringCipher, LengthsAreWholeBlocksWithAtLeastOneNul) {
    struct {
        size_t plain;
        size_t hex;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {17, 64}, {32, 96}};
    for (const auto& c : cases) {
        std::string text(c.plain, 'p');
        encrypt_string(text);
        EXPECT_EQ(text.size(), c.hex) << c.plain << " characters";
        EXPECT_TRUE(lower_hex(text)) << text;
    }
}

TEST(StringCipher, RoundTripOnThisHost) {
    for (std::string original : {std::string(""), std::string("secret"),
                                 std::string("exactly16bytes!!"), std::string(100, 'x')}) {
        std::string text = original;
        encrypt_string(text);
        // Even the empty string changes, because it is padded to a full block before encryption.
        EXPECT_NE(text, original);
        decrypt_string(text);
        EXPECT_EQ(text, original);
    }
    std::string with_nul("before\0after", 12);
    encrypt_string(with_nul);
    decrypt_string(with_nul);
    // Decryption stops at the first NUL, so everything after an embedded NUL is lost.
    EXPECT_EQ(with_nul, "before");
}

// The ciphertext is Kuznyechik-CTR (key: the host id's first 32 characters, counter: "Tq" and
// zeros) as OpenSSL's gost engine computes it.
TEST(StringCipher, MatchesOpensslGostEngine) {
    int status = 0;
    // A probe that encrypts empty input under an all-zero key; only its exit status is used, to
    // tell whether the engine loads.
    shell("openssl enc -engine gost -kuznyechik-ctr -K " + std::string(64, '0') +
              " -iv 0000000000000000 -in /dev/null 2>/dev/null",
          &status);
    if (status != 0) {
        GTEST_SKIP() << "OpenSSL's gost engine cannot be loaded (Debian package "
                        "libengine-gost-openssl); the cross-check did not run";
    }
    // The key is the first 32 characters of the hex id taken as bytes, not decoded from hex. They
    // are hex-encoded again below because -K wants hex, giving 64 digits.
    const std::string key = hardware_id().substr(0, 32);
    std::string key_hex;
    for (unsigned char c : key) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        key_hex += b;
    }
    const std::string plain = "user:password@storage";
    char name[] = "/tmp/kv_host_id_plain.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string padded = plain;
    // The 21 characters plus NUL padding make 32 bytes, two blocks, the same padding
    // encrypt_string applies.
    padded.resize(32, '\0');
    ASSERT_EQ(write(fd, padded.data(), padded.size()), ssize_t(padded.size()));
    close(fd);
    const std::string expected =
        shell("openssl enc -engine gost -kuznyechik-ctr -K " + key_hex +
              " -iv 5471000000000000 -in " + name + " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    unlink(name);
    std::string text = plain;
    encrypt_string(text);
    EXPECT_EQ(text, expected);
}

// Pairs are read as hex numbers: blanks lead, a non-digit stops, no digit first gives 0; an odd
// last character is ignored.
TEST(StringCipher, DecodingOfHexPairs) {
    std::string cipher = "secret";
    encrypt_string(cipher);
    auto decrypt = [](std::string text) {
        decrypt_string(text);
        return text;
    };
    // An odd trailing character is dropped, so the result is unchanged.
    EXPECT_EQ(decrypt(cipher + "7"), "secret");
    auto with_first_pair = [&](const std::string& pair) {
        // Replaces only the first hex pair. In CTR mode that changes only the first plaintext
        // byte, and the rest decrypts as before.
        return decrypt(pair + cipher.substr(2));
    };
    // Both sides give the same altered text, so equality shows how the pair was parsed without
    // knowing the keystream.
    EXPECT_EQ(with_first_pair("zz"), with_first_pair("00"));
    EXPECT_EQ(with_first_pair("  "), with_first_pair("00"));
    EXPECT_EQ(with_first_pair(" a"), with_first_pair("0a"));
    EXPECT_EQ(with_first_pair("a "), with_first_pair("0a"));
    EXPECT_EQ(with_first_pair("A7"), with_first_pair("a7"));
    // A sign is no hexadecimal digit: the pair is 0, not a signed number.
    for (const char* signed_pair : {"+1", "-1", "+f", "-0"}) {
        EXPECT_EQ(with_first_pair(signed_pair), with_first_pair("00")) << signed_pair;
    }
    // Putting the real first pair back restores the original, which shows the helper alters
    // nothing else.
    EXPECT_EQ(with_first_pair(cipher.substr(0, 2)), "secret");
}

}  // namespace
