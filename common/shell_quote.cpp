/*
 * Quotes a word for a POSIX shell: a word made only of letters, digits and the listed punctuation
 * passes unchanged, and any other word is wrapped in single quotes.
 */
#include "common/shell_quote.h"

#include <cstring>

namespace kv_utils_common {

bool is_shell_plain(const std::string& word) {
    static const char* const kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (word.empty()) return false;
    for (char c : word) {
        if (c == '\0' || std::strchr(kPlain, c) == nullptr) return false;
    }
    return true;
}

std::string shell_single_quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string shell_quote(const std::string& word) {
    return is_shell_plain(word) ? word : shell_single_quoted(word);
}

}  // namespace kv_utils_common
