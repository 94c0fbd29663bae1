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

// Keeps a spawn attribute and a file-action object alive only as long as needed; ok() tells
// whether both were made.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_made = false;
    bool actions_made = false;
    SpawnSetup() {
        attr_made = posix_spawnattr_init(&attr) == 0;
        actions_made = posix_spawn_file_actions_init(&actions) == 0;
    }
    ~SpawnSetup() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attr_made) posix_spawnattr_destroy(&attr);
    }
    bool ok() const { return attr_made && actions_made; }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts with an empty signal mask and the default disposition of every signal the
// module handles; false when the attribute cannot say so.
bool set_default_signals(posix_spawnattr_t& attr) {
    sigset_t empty;
    sigset_t defaults;
    if (sigemptyset(&empty) != 0 || sigemptyset(&defaults) != 0) return false;
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) {
        if (sigaddset(&defaults, sig) != 0) return false;
    }
    return posix_spawnattr_setsigmask(&attr, &empty) == 0 &&
           posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
           posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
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
    if (!setup.ok() || !set_default_signals(setup.attr) ||
        posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDOUT_FILENO) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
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
