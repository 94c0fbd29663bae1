#pragma once
// Quoting of words for the shell command lines that execute_command runs. The message-quoting
// helpers of kv_quoted.h are not safe for this: inside double quotes the shell still expands
// "$(...)" and backquotes.

#include <string>

namespace kv_utils_common {

// True when every character of word is one of A-Za-z0-9_@%+=:,./- (an empty word is not plain).
bool is_shell_plain(const std::string& word);

// The word itself when it is plain; otherwise the word in single quotes, each single quote
// written as '\''. The shell turns the result back into exactly one argument: word.
std::string shell_quote(const std::string& word);

// The word in single quotes whatever it holds, each single quote written as '\''; for command
// texts that already put a path between single quotes.
std::string shell_single_quoted(const std::string& word);

}  // namespace kv_utils_common
