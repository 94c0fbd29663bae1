/*
 * Checks that shell_quote leaves a word of plain characters unchanged and single-quotes every
 * other word, including the empty one, and that a shell given the quoted form gets back the
 * original word as exactly one argument.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kv_utils_common.h"

namespace {

using kv_utils_common::shell_quote;
using kv_utils_common::shell_single_quoted;

// Letters, digits and the characters _ / . @ % + = : , - count as plain, while shell_single_quoted
// wraps even a plain word in quotes.
TEST(ShellQuote, PlainWordsStayAsTheyAre) {
    for (const std::string word :
         {"tbvm", "21_sys", "/var/lib/vm/2_disk.qcow2", "a@b%c+d=e:f,g.h-i"}) {
        EXPECT_TRUE(kv_utils_common::is_shell_plain(word)) << word;
        EXPECT_EQ(shell_quote(word), word);
        EXPECT_EQ(shell_single_quoted(word), "'" + word + "'");
    }
}

TEST(ShellQuote, OtherWordsAreQuoted) {
    EXPECT_FALSE(kv_utils_common::is_shell_plain(""));
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    // An embedded quote becomes '\'' (close the quote, add an escaped quote, reopen), so "it's" is
    // quoted as 'it' then \' then 's'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_single_quoted("'"), "''\\'''");
}

// What the shell makes of a quoted word is exactly that word, as one argument.
TEST(ShellQuote, ShellGivesBackOneArgument) {
    const std::string hostile[] = {
        "a b", "it's",  "$(touch /tmp/x)", "`id`", "a;b|c&d", "\"q\"",     "\\n",
        "*",   "-n",    "tab\there",       "'",    "''",      "new\nline", "~root",
        "",    "x>y<z", "!{}[]#"};
    for (const auto& word : hostile) {
        std::string out;
        // set -- replaces the positional parameters with the quoted text, and $# then counts how
        // many words the shell made of it.
        const std::string counted = "set -- " + shell_quote(word) + "; printf '%s' \"$#\"";
        // The brackets make an empty word or stray whitespace visible, and -n arrives as data
        // because the format comes first.
        ASSERT_EQ(kv_utils_common::execute_command("printf '[%s]' " + shell_quote(word), out), 0);
        EXPECT_EQ(out, "[" + word + "]");
        out.clear();
        ASSERT_EQ(kv_utils_common::execute_command(counted, out), 0);
        EXPECT_EQ(out, "1") << word;
    }
}

}  // namespace
