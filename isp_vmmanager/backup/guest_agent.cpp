/*
 * Runs a program inside a guest through the QEMU guest agent by way of virsh. A guest-exec request
 * starts the program and returns a process id, and guest-exec-status requests are then polled
 * until an answer reports that it exited or the time runs out. Requests are JSON built from
 * escaped strings, while answers are read by text search for keys rather than parsed. run covers
 * the whole course; wait_for_exit only polls a process id already known, against a deadline.
 */
#include "isp_vmmanager/backup/guest_agent.h"

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <iostream>
#include <optional>
#include <vector>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/host/host_tools.h"

namespace guest_agent {

namespace {

const char* const kGuestTestPath = host_tools::kGuestTest;

// Makes the text a JSON string literal, quotes and escapes included, so a path or argument cannot
// break out of the request.
std::string json_string(const std::string& text) {
    return boost::json::serialize(boost::json::string(text));
}

// The whole request goes to the shell as one single-quoted word; the domain is quoted on its own.
std::string agent_command(const std::string& domain, const std::string& request) {
    return std::string(host_tools::kLangC) + host_tools::kVirsh + " qemu-agent-command " +
           kv_utils_common::shell_quote(domain) + " " +
           kv_utils_common::shell_single_quoted(request);
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void log_error(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << text << std::endl;
}

}  // namespace

// Splits at every single space, so two spaces in a row give an empty argument: "a  b" becomes "a",
// "", "b". Each piece becomes a JSON string, and the pieces are joined for the arg array.
std::string argument_list(const std::string& args) {
    std::vector<std::string> pieces;
    boost::split(pieces, args, boost::is_any_of(" "));
    std::string list;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) list += ", ";
        list += json_string(pieces[i]);
    }
    return list;
}

std::string exec_command(const std::string& domain, const std::string& path,
                         const std::string& argument_list) {
    // argument_list goes into the request as given, so it must already be JSON, as argument_list()
    // makes it.
    return agent_command(domain, "{\"execute\":\"guest-exec\", \"arguments\":{\"path\":" +
                                     json_string(path) + ",\"arg\":[" + argument_list + "]}}");
}

std::string exec_status_command(const std::string& domain, const std::string& pid) {
    // The pid goes into the request unquoted, as a JSON number, so it must be digits only.
    return agent_command(
        domain, "{\"execute\":\"guest-exec-status\", \"arguments\":{\"pid\":" + pid + "}}");
}

// Finds the key ignoring case and returns what follows it, up to the next occurrence of the key or
// the end of the text; empty when the key is absent.
std::string piece_after(const std::string& text, const std::string& key) {
    const auto first = boost::ifind_first(text, key);
    if (first.empty()) return "";
    const std::string rest(first.end(), text.end());
    const auto second = boost::ifind_first(rest, key);
    return std::string(rest.begin(), second.empty() ? rest.end() : second.begin());
}

std::string pid_of(const std::string& answer) {
    // For {"return":{"pid":1234}} the piece is 1234}}, and removing braces and newlines leaves
    // 1234.
    std::string pid = piece_after(answer, "\"pid\":");
    boost::erase_all(pid, "}");
    boost::erase_all(pid, "\n");
    return pid;
}

std::string exited_flag_of(const std::string& answer) {
    std::string flag = piece_after(answer, "\"exited\":");
    boost::erase_all(flag, "}");
    boost::erase_all(flag, " ");
    boost::erase_all(flag, "\n");
    return flag;
}

std::string exit_code_of(const std::string& answer) {
    const std::string piece = piece_after(answer, "\"exitcode\":");
    // For "exitcode":0,"exited":true}} the piece is 0,"exited":true}}, and the part before the
    // comma gives 0.
    return piece.substr(0, piece.find(','));
}

namespace {

// Sends the request that starts the program; its process id (and command.started told it), or
// empty with an Error.
std::string start(const GuestCommand& command, const std::string& list,
                  const disk_discovery::CommandRunner& run_command) {
    std::string out;
    const int status = run_command(exec_command(command.domain, command.path, list), out);
    if (status != 0) {
        log_error(std::string("Can't execute script inside VM. ") + host_tools::kVirsh +
                  " returned: " + std::to_string(status));
        return "";
    }
    const std::string pid = pid_of(out);
    // The answer comes from the guest: only a number may go into the next command.
    if (!all_digits(pid)) {
        log_error(std::string("Can't execute script inside VM. ") + host_tools::kVirsh +
                  " gave no process id: " + out);
        return "";
    }
    if (command.started) command.started(pid);
    return pid;
}

}  // namespace

bool run(const GuestCommand& command, const disk_discovery::CommandRunner& run_command,
         const Sleeper& sleep) {
    // The guest test runs quietly: no start line on stdout and no Error for a nonzero exit code.
    const bool quiet = command.path == kGuestTestPath;
    const std::string list = argument_list(command.args);
    // Held only for a caller that must know the process id; the rest (such as the test for
    // the default script) is ended by a shutdown at once.
    std::optional<kv_interruption::HeldStep> step;
    if (command.started) step.emplace(kStartRequestLimit);
    const std::string pid = start(command, list, run_command);
    // Closed right after the start request, whether or not that request gave a process id.
    if (step) step->close();
    if (pid.empty()) return false;
    if (!quiet) {
        std::cout << "Run command '" << command.path << "' with argument '" << list
                  << "' inside VM: " << command.domain << ", pid: " << pid << std::endl;
    }
    sleep(std::chrono::milliseconds(10));
    // Each round without an exit costs one second. With timeout 2, status is queried at about 0 s
    // and 1 s, and the call times out after the second pause; with timeout 0 it times out after
    // the first query.
    unsigned int remaining = command.timeout;
    std::string out;
    for (;;) {
        out.clear();
        const int status = run_command(exec_status_command(command.domain, pid), out);
        if (status != 0) {
            log_error(std::string("Can't get exec status of runnign script. ") +
                      host_tools::kVirsh + " returned: " + std::to_string(status));
            return false;
        }
        if (exited_flag_of(out) == "true") {
            // ended is called on any exit, before the exit code is looked at.
            if (command.ended) command.ended();
            const std::string code = exit_code_of(out);
            if (code == "0") return true;
            if (!quiet) log_error("Internal VM script returned: " + code);
            return false;
        }
        if (remaining > 0) {
            sleep(std::chrono::seconds(1));
            --remaining;
        }
        if (remaining == 0) {
            log_error("Internal VM script execution timed out");
            return false;
        }
    }
}

ExitSeen wait_for_exit(const std::string& domain, const std::string& pid,
                       std::chrono::steady_clock::time_point deadline,
                       const disk_discovery::CommandRunner& run_command, const Sleeper& sleep) {
    // A pid that is not all digits is never sent to the guest.
    if (!all_digits(pid)) return ExitSeen::Unreadable;
    for (;;) {
        std::string out;
        const bool read = run_command(exec_status_command(domain, pid), out) == 0;
        if (read && exited_flag_of(out) == "true") return ExitSeen::Exited;
        const auto now = std::chrono::steady_clock::now();
        // At the deadline the last query decides: an answer without an exit gives Running, and a
        // failed query gives Unreadable.
        if (now >= deadline) return read ? ExitSeen::Running : ExitSeen::Unreadable;
        // Sleeps at most a second and never stops short of the deadline. With 300 ms left it
        // sleeps 301 ms, so the next round queries once more past the deadline and then returns.
        sleep(std::min<std::chrono::milliseconds>(
            std::chrono::seconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1)));
    }
}

}  // namespace guest_agent
