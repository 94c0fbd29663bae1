/*
 * Bytes are kept in the bytes vector. to_hex and from_hex convert them to and from lower-case hex,
 * and random_bytes fills them from a seeded generator so inputs repeat between runs. temp_file
 * places them in a file that a command line can name, and run executes that command and collects
 * its output.
 */
#pragma once
// Helpers shared by the crypto tests: hex text, random bytes, and running openssl.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace crypto_test {

using bytes = std::vector<unsigned char>;

inline std::string to_hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half-byte first, so {0xab, 0x01} becomes "ab01".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string to_hex(const bytes& b) {
    return to_hex(b.data(), b.size());
}

inline bytes from_hex(const std::string& hex) {
    bytes out;
    // Reads two digits at a time; an odd final digit is dropped ("abc" gives {0xab}), and a pair
    // that is not hex makes std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes out(n);
    for (auto& b : out) {
        // Keeps the low 8 bits of each 32-bit generator output.
        b = static_cast<unsigned char>(rng());
    }
    return out;
}

// A file under the temporary directory, removed when this object goes.
class temp_file {
  public:
    explicit temp_file(const bytes& content) {
        char name[] = "/tmp/crypto_test_XXXXXX";
        // mkstemp replaces the XXXXXX in name and creates and opens the file, so the path is
        // unique for this run.
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            if (!content.empty() && write(fd, content.data(), content.size()) < 0) {
                path_.clear();
            }
            close(fd);
        }
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Runs a shell command and returns its stdout; status receives its exit status.
inline std::string run(const std::string& cmd, int& status) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    // pclose returns a wait status in the form waitpid gives, not a bare exit code; 0 means the
    // command exited with 0.
    status = pclose(pipe);
    return out;
}

}  // namespace crypto_test
