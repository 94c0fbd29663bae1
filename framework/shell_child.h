#pragma once
// One command line run by /bin/sh -c as a child process whose stdout is read through a pipe
// (what popen does, but with the child's pid at hand so that it can be ended and collected on
// every path).

#include <sys/types.h>

#include <string>

class ShellChild {
  public:
    ShellChild() = default;
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;
    // A child still running is ended together with its descendants and collected.
    ~ShellChild();

    // Starts the shell with default signal dispositions and an empty signal mask; false when
    // the pipe or the process cannot be made.
    bool start(const std::string& command);
    // The read end of the child's stdout; -1 before start and after wait.
    int fd() const { return fd_; }
    // The shell's process id (that of the program it execs); -1 before start and after wait.
    pid_t pid() const { return pid_; }
    // Closes the pipe, waits for the shell and returns its wait status; -1 when it cannot be
    // collected.
    int wait();
    // Ends the shell's descendants and the shell, then collects it.
    void terminate();

  private:
    void close_pipe();

    pid_t pid_ = -1;
    int fd_ = -1;
};
