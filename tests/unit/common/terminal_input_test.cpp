// Terminal input through a real pseudo-terminal: a child process reads from the terminal's
// slave side while the test types on the master side and watches what the terminal echoes.

#include "common/terminal_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace kv_utils_common;

// A child on a pseudo-terminal; what it reports comes back through a pipe.
class TerminalChild {
  public:
    // The child's standard streams are the slave side of a new pseudo-terminal, and the parent
    // keeps the master. The child runs body, writes its result to the pipe and exits with status 0
    // only if the whole report was written. If pipe or forkpty fails, started() is false.
    explicit TerminalChild(const std::function<std::string()>& body) {
        int report[2];
        if (pipe(report) != 0) return;
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            close(report[0]);
            const std::string text = body();
            const ssize_t n = write(report[1], text.data(), text.size());
            // _exit skips the atexit handlers and stdio flushing that the child inherited from the
            // test process.
            _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        // The parent closes its copy of the write end, so the read loop in finish sees end of file
        // once the child has exited.
        close(report[1]);
        report_ = report[0];
    }
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;
    // Kills and reaps a child that is still running, for example after an assertion failed before
    // finish; finish sets pid_ to -1 so this is skipped.
    ~TerminalChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (report_ >= 0) close(report_);
    }

    bool started() const { return pid_ > 0 && master_ >= 0; }

    // Waits until the terminal's local modes lack flags (the child has switched them off).
    bool wait_until_cleared(tcflag_t flags) const {
        // Polls for up to about ten seconds (1000 × 10 ms). Typing before the child has switched
        // the flags off would let the terminal echo the keys.
        for (int i = 0; i < 1000; ++i) {
            termios settings{};
            if (tcgetattr(master_, &settings) == 0 && (settings.c_lflag & flags) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void type(const std::string& text) const {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The child's report once it has exited, and everything the terminal showed.
    std::string finish(std::string& shown) {
        std::string report;
        char buffer[256];
        ssize_t n;
        while ((n = read(report_, buffer, sizeof buffer)) > 0) report.append(buffer, n);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Once the child is gone, drains what the terminal echoed, stopping when nothing arrives
        // for 100 ms.
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 100) > 0 && (n = read(master_, buffer, sizeof buffer)) > 0) {
            shown.append(buffer, n);
        }
        return report;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int report_ = -1;
};

// Run in the child after the call under test, so the report shows whether ECHO and ICANON were set
// back.
std::string local_modes() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return "no terminal";
    return std::string(settings.c_lflag & ECHO ? "echo" : "noecho") +
           (settings.c_lflag & ICANON ? " canonical" : " raw");
}

TEST(TerminalInput, SecretLineIsNotEchoedAndEchoComesBack) {
    TerminalChild child([] {
        std::string secret;
        get_client_secret_input(secret);
        return secret + "|" + local_modes();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_until_cleared(ECHO));
    child.type("s3cr3t pass\n");
    std::string shown;
    // "echo canonical" after the read shows the module restored the settings it had changed.
    EXPECT_EQ(child.finish(shown), "s3cr3t pass|echo canonical");
    EXPECT_EQ(shown, "\r\n");  // only the module's own line end
}

TEST(TerminalInput, GetkeyTakesOneKeyWithoutALineEnd) {
    TerminalChild child([] {
        const int first = getkey();
        const int second = getkey();
        return std::string(1, static_cast<char>(first)) + static_cast<char>(second) + "|" +
               local_modes();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_until_cleared(ICANON | ECHO));
    // Each key is read as soon as it is typed.
    child.type("yn");  // no line end: canonical input would wait for one
    std::string shown;
    EXPECT_EQ(child.finish(shown), "yn|echo canonical");
    // Neither key was echoed while getkey had echo off.
    EXPECT_EQ(shown, "");
}

TEST(TerminalInput, InputThatIsNoTerminalIsReadAsItComes) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    close(input[0]);
    // Exactly 10 bytes: a full line, then one key with no line end. Closing the write end makes
    // later reads hit end of file.
    ASSERT_EQ(write(input[1], "line one\nk", 10), 10);
    close(input[1]);
    termios saved{};
    // With a pipe on stdin, echo_off reports failure instead of changing anything.
    EXPECT_FALSE(echo_off(STDIN_FILENO, &saved));
    std::string secret;
    testing::internal::CaptureStdout();
    get_client_secret_input(secret);
    // The newline is still printed even though there was no echo to suppress.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    EXPECT_EQ(secret, "line one");
    EXPECT_EQ(getkey(), 'k');
    // The only byte after the line has been taken, so the next getkey meets end of file.
    EXPECT_EQ(getkey(), EOF);
    // Clears the end-of-file state of std::cin and stdin and puts the original descriptor back on
    // stdin, so later tests read normally.
    std::cin.clear();
    std::clearerr(stdin);
    ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
    close(saved_stdin);
}

}  // namespace
