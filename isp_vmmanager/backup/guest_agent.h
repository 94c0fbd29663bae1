#pragma once
// Programs run inside the guest through the QEMU guest agent (virsh qemu-agent-command with
// "guest-exec", then "guest-exec-status" until the program has exited or the time-out is spent).
//
// The requests are JSON texts made by a serializer, so a path or an argument holding quotes,
// backslashes or shell syntax reaches the guest unchanged, and each request is one single-quoted
// word of the shell command. The agent's answers are read by text, as the agent writes them.

#include <chrono>
#include <functional>
#include <string>

#include "isp_vmmanager/host/disk_discovery.h"

namespace guest_agent {

// The argument list of a request: args cut at every blank (adjacent blanks give empty pieces,
// an empty args one empty piece), each piece a JSON string, joined with ", ".
std::string argument_list(const std::string& args);

// The shell command that starts path with the argument list in domain's guest.
std::string exec_command(const std::string& domain, const std::string& path,
                         const std::string& argument_list);

// The shell command that asks for the state of the guest process pid (digits only).
std::string exec_status_command(const std::string& domain, const std::string& pid);

// The text after the first occurrence of key (letters compared without regard to case) up to
// its second occurrence or the end; empty without an occurrence.
std::string piece_after(const std::string& text, const std::string& key);

// The process id of a "guest-exec" answer: the piece after "pid": without braces and line ends.
// Empty when there is none.
std::string pid_of(const std::string& answer);

// The exit flag of a "guest-exec-status" answer: the piece after "exited": without braces,
// blanks and line ends ("true" only when "exited" is the object's last member).
std::string exited_flag_of(const std::string& answer);

// The exit code of a "guest-exec-status" answer: the piece after "exitcode": up to its first
// comma; empty without the key.
std::string exit_code_of(const std::string& answer);

// What a guest program needs and how it is waited for.
struct GuestCommand {
    std::string domain;
    std::string path;          // inside the guest
    std::string args;          // blank-separated
    unsigned int timeout = 0;  // seconds: at most max(timeout, 1) status requests
    // Told the guest's process id once the program has started (may be empty).
    std::function<void(const std::string&)> started;
    // Told once the guest has reported the program's exit, whatever its code (may be empty):
    // not after a time-out or an unreadable state.
    std::function<void()> ended;
};

// A pause between two requests; the module's pauses let a shutdown signal end them.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The longest a shutdown waits for the answer to the request that starts a program: libvirt
// answers it within seconds (the agent answers as soon as it has spawned the program, and
// libvirt gives up on a silent agent after a few seconds); the limit is for a virsh that hangs.
constexpr std::chrono::seconds kStartRequestLimit{30};

// Runs the program in the guest and waits for it: one status request 10 ms after the start,
// then one a second until the time-out is spent. True only when the program ran and exited
// with 0. Errors are logged; for the guest's "/usr/bin/test" the progress line on stdout and
// the Error about its exit code are left out. Called on the main flow of a backup preparation.
// When command.started is given, the request that starts the program and the call of
// command.started are one held step (kv_interruption::HeldStep, up to kStartRequestLimit): once
// the guest has started the program, a shutdown lets its process id reach the caller first.
bool run(const GuestCommand& command, const disk_discovery::CommandRunner& run_command,
         const Sleeper& sleep);

// What the wait for a program's exit saw last.
enum class ExitSeen {
    Exited,     // the guest reported the exit
    Running,    // the last request answered that the program runs
    Unreadable  // the last request failed (or pid is no number): the state is unknown
};

// Asks every pause (at most a second) whether the guest process pid of domain has exited, until
// it has or the deadline has passed; a request that fails tells nothing, and the asking goes
// on. For a program whose wait was cut short, before the next program that must follow it
// starts.
ExitSeen wait_for_exit(const std::string& domain, const std::string& pid,
                       std::chrono::steady_clock::time_point deadline,
                       const disk_discovery::CommandRunner& run_command, const Sleeper& sleep);

}  // namespace guest_agent
