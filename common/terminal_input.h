#pragma once
// Reading from the terminal of stdin: without echo, one key at a time, a secret line.
// For the main thread of a program run from a terminal; not for signal handlers.

#include <termios.h>

#include <string>

namespace kv_utils_common {

// Saves the settings of terminal fd into *saved and switches its echo off. False (with
// nothing changed) when fd is no terminal or its settings cannot be set; *saved is then
// meaningless and must not be handed to echo_on.
bool echo_off(int fd, termios* saved);

// Puts back the settings that echo_off saved; false when they cannot be set.
bool echo_on(int fd, const termios* saved);

// One character from stdin, read without waiting for a line end and without echo; the former
// terminal settings are restored afterwards. EOF at the end of input. When stdin is no terminal
// the character is read as it comes.
int getkey();

// One line of std::cin into out (the line end not included) with the terminal's echo off, then
// a line end on stdout, since the user's own line end was not echoed. Input that is no terminal
// is read the same way.
void get_client_secret_input(std::string& out);

}  // namespace kv_utils_common
