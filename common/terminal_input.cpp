#include "common/terminal_input.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kv_utils_common {
namespace {

// Terminal settings changed for a scope and put back when it ends, on every path.
class TerminalMode {
  public:
    // Applies change to a copy of the current settings of fd; active() is false when fd is no
    // terminal or the new settings were refused.
    template <class Change>
    TerminalMode(int fd, Change change) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios changed = saved_;
        change(changed);
        active_ = ::tcsetattr(fd_, TCSANOW, &changed) == 0;
    }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;
    ~TerminalMode() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    bool active() const { return active_; }
    const termios& saved() const { return saved_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

void without_echo(termios& settings) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
}

void single_keys(termios& settings) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

}  // namespace

bool echo_off(int fd, termios* saved) {
    if (::tcgetattr(fd, saved) != 0) return false;
    termios changed = *saved;
    without_echo(changed);
    return ::tcsetattr(fd, TCSANOW, &changed) == 0;
}

bool echo_on(int fd, const termios* saved) {
    return ::tcsetattr(fd, TCSANOW, saved) == 0;
}

int getkey() {
    const TerminalMode mode(STDIN_FILENO, single_keys);
    return std::fgetc(stdin);
}

void get_client_secret_input(std::string& out) {
    const TerminalMode mode(STDIN_FILENO, without_echo);
    std::getline(std::cin, out);
    std::cout << std::endl;
}

}  // namespace kv_utils_common
