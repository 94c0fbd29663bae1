#pragma once
// Words for the shell command lines that the framework builds.

#include <string>

// Escapes text in place: one backslash before every blank, backslash, apostrophe, double quote
// and each of ^ * ? [ ] { } > < | ; & $ ! ( ) ` ~ # : @ . %; other characters stay as they are.
void shield_string_for_command(std::string& text);

// text escaped by shield_string_for_command; a text holding a control character (which that
// escaping leaves bare, so a line feed or a tab would still split the command) is put in single
// quotes instead. Either way the shell turns the result back into exactly one argument: text.
std::string shielded_word(const std::string& text);
