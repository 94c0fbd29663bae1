#include "isp_vmmanager/backup/background_command.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "common/kv_interruption.h"
#include "common/masked_secrets.h"

namespace background_command {

namespace {

// The exit code of a wait status as execute_command gives it: 128 + the signal for a command
// ended by one.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class ChildCommand : public commit_watch::Running {
  public:
    bool start(const std::string& cmd) { return child_.start(cmd + " 2>&1"); }

    bool ended(int& status, std::string& out) override {
        drain();
        if (child_.pid() <= 0) return false;
        siginfo_t info{};
        // looked at, not collected: the child object collects it below (a child that cannot
        // be looked at any more counts as ended; its status is then -1)
        const int looked =
            ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked != 0 && errno == EINTR) return false;
        if (looked == 0 && info.si_pid == 0) return false;
        drain();  // what it wrote just before it ended
        const int wait_status = child_.wait();
        status = wait_status < 0 ? -1 : exit_code(wait_status);
        out += output_;
        // as for execute_command: a command ended by a shutdown never lets its caller go on
        kv_interruption::shutdown_point();
        return true;
    }

    void end(std::string& out) override {
        drain();
        child_.terminate();
        out += output_;
    }

  private:
    // Reads what the pipe holds now, without waiting for more.
    void drain() {
        const int fd = child_.fd();
        if (fd < 0) return;
        char buffer[4096];
        for (;;) {
            struct pollfd ready {
                fd, POLLIN, 0
            };
            const int polled = ::poll(&ready, 1, 0);
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) return;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    ShellChild child_;
    std::string output_;
};

}  // namespace

std::unique_ptr<commit_watch::Running> start(const std::string& cmd) {
    auto command = std::make_unique<ChildCommand>();
    if (!command->start(cmd)) {
        std::cerr << "Couldn't start OS command: " << kv_secrets::masked(cmd) << std::endl;
        return nullptr;
    }
    return command;
}

}  // namespace background_command
