#include "isp_vmmanager/backup/background_command.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>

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
    ChildCommand() = default;
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;
    ~ChildCommand() override { close_pidfd(); }

    bool start(const std::string& cmd) {
        if (!child_.start(cmd + " 2>&1")) return false;
        // without a pidfd (a kernel before 5.3) the pipe's hang-up stands for the end
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
        return true;
    }

    bool ended(std::chrono::milliseconds within, int& status, std::string& out) override {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + within;
        for (;;) {
            drain();
            if (collected(status, out)) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            await_event(std::min(left, kv_interruption::kSlice));
            kv_interruption::service_point();
        }
    }

    void end(std::string& out) override {
        drain();
        child_.terminate();
        close_pidfd();
        out += output_;
    }

  private:
    // Whether the command has ended, without waiting; when it has, it is collected.
    bool collected(int& status, std::string& out) {
        if (child_.pid() <= 0) return false;
        siginfo_t info{};
        // looked at, not collected: the child object collects it below (a child that cannot
        // be looked at any more counts as ended; its status is then -1)
        const int looked =
            ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked != 0 && errno == EINTR) return false;
        if (looked == 0 && info.si_pid == 0) return false;
        drain();  // what it wrote just before it ended
        close_pidfd();
        const int wait_status = child_.wait();
        status = wait_status < 0 ? -1 : exit_code(wait_status);
        out += output_;
        // as for execute_command: a command ended by a shutdown never lets its caller go on
        kv_interruption::shutdown_point();
        return true;
    }

    // Waits at most limit for the command's end (its pidfd, or the pipe's hang-up), or for
    // output to read; a signal cuts it short.
    void await_event(std::chrono::milliseconds limit) {
        struct pollfd fds[2];
        nfds_t count = 0;
        if (!hung_up_ && child_.fd() >= 0) fds[count++] = {child_.fd(), POLLIN, 0};
        if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
        // after the hang-up without a pidfd, the shell's exit follows within a step
        if (hung_up_ && pidfd_ < 0) limit = std::min(limit, kEndStep);
        // an event, the limit or a signal: the caller looks again either way
        if (::poll(fds, count, static_cast<int>(limit.count())) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(limit);  // no poll to be had: the wait goes on all the same
        }
    }

    // Reads what the pipe holds now, without waiting for more; notes its hang-up.
    void drain() {
        const int fd = child_.fd();
        if (fd < 0 || hung_up_) return;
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
            if (got == 0) hung_up_ = true;
            if (got <= 0) return;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void close_pidfd() {
        if (pidfd_ >= 0) ::close(pidfd_);
        pidfd_ = -1;
    }

    static constexpr std::chrono::milliseconds kEndStep{1};

    ShellChild child_;
    int pidfd_ = -1;
    bool hung_up_ = false;  // the pipe gave its end: every writer has closed it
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
