/*
 * Makes single shell words out of text: shielded_word backslash-escapes ordinary text and falls
 * back to shell_quote for empty text or text with a control character.
 */
#include "framework/command_words.h"

#include <cstring>

#include "common/shell_quote.h"

namespace {

bool needs_shield(char c) {
    static const char kSpecial[] = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
    // The check on the null character is needed because strchr also finds the string's terminator.
    return c != '\0' && std::strchr(kSpecial, c) != nullptr;
}

bool has_control_character(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

void shield_string_for_command(std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (needs_shield(text[i])) {
            text.insert(i, 1, '\\');
            ++i;
        }
    }
}

std::string shielded_word(const std::string& text) {
    // Escaping empty text gives nothing, and the shell would drop an empty unquoted word.
    if (text.empty() || has_control_character(text)) {
        return kv_utils_common::shell_quote(text);
    }
    std::string word = text;
    shield_string_for_command(word);
    return word;
}
