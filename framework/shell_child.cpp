#include "framework/shell_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/kv_utils_common.h"

extern char** environ;

namespace {

// Keeps a spawn attribute or file-action object alive only as long as needed.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void set_default_signals(posix_spawnattr_t& attr) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

ShellChild::~ShellChild() {
    if (pid_ > 0) terminate();
    close_pipe();
}

bool ShellChild::start(const std::string& command) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    SpawnSetup setup;
    set_default_signals(setup.attr);
    posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDOUT_FILENO);
    char sh[] = "sh";
    char dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv, environ);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    pid_ = pid;
    fd_ = pipe_fds[0];
    return true;
}

int ShellChild::wait() {
    close_pipe();
    if (pid_ <= 0) return -1;
    const int status = wait_for(pid_);
    pid_ = -1;
    return status;
}

void ShellChild::terminate() {
    if (pid_ <= 0) return;
    kv_utils_common::kill_childs(pid_);
    close_pipe();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        // The shell outlived its children (or had none left to end): end it as well.
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
    }
    pid_ = -1;
}

void ShellChild::close_pipe() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
