// The guest agent's answers: what virsh qemu-agent-command prints for the module's "guest-exec"
// request and for each "guest-exec-status" request that follows, read by guest_agent::run with
// a command runner that answers from the input and pauses that return at once.
//
// The input is cut into sections at lines "%%": the answer to the start, then the answers to the
// status requests in turn; once they are spent, virsh fails (see capture_host_seeds.py). Each
// input runs twice: as a guest script with a time-out of 3 seconds, and as the guest's test
// program, which is left quiet, with a time-out of 0.
//
// Whatever the agent answers, only a process number of digits goes into the next command, the
// status is asked for at most max(time-out, 1) times, the pauses are the 10 ms after the start
// and then whole seconds, and a success needs a status answer that holds the exit flag and
// code.

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "isp_vmmanager/backup/guest_agent.h"

namespace {

const char* const kDomain = "101_web";

// The pid of a status command as the module wrote it into the command text.
std::string pid_in(const std::string& status_command) {
    const std::string opening = "\"pid\":";
    const std::string closing = "}}'";
    const std::size_t from = status_command.find(opening);
    if (from == std::string::npos || !boost::ends_with(status_command, closing)) std::abort();
    const std::size_t begin = from + opening.size();
    return status_command.substr(begin, status_command.size() - closing.size() - begin);
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The agent behind virsh: the answers of the input in turn, then a failure of virsh.
class ScriptedAgent {
  public:
    ScriptedAgent(const std::vector<std::string>& answers, const guest_agent::GuestCommand& command)
        : answers_(answers), command_(command) {}

    int answer(const std::string& cmd, std::string& out) {
        if (next_ == 0) {
            const std::string start = guest_agent::exec_command(
                command_.domain, command_.path, guest_agent::argument_list(command_.args));
            if (cmd != start) std::abort();
        } else {
            check_status_request(cmd);
        }
        if (next_ >= answers_.size()) return 1;
        last_answer_ = answers_[next_++];
        out += last_answer_;
        return 0;
    }

    void pause(std::chrono::milliseconds length) {
        const bool first = pauses_++ == 0;
        if (length != (first ? std::chrono::milliseconds(10) : std::chrono::seconds(1))) {
            std::abort();
        }
    }

    std::size_t status_requests() const { return status_requests_; }
    const std::string& last_answer() const { return last_answer_; }

  private:
    void check_status_request(const std::string& cmd) {
        ++status_requests_;
        const std::string pid = pid_in(cmd);
        // What the guest answered may reach the shell only as a number.
        if (!all_digits(pid)) std::abort();
        if (cmd != guest_agent::exec_status_command(command_.domain, pid)) std::abort();
        if (pid != guest_agent::pid_of(answers_[0])) std::abort();
    }

    const std::vector<std::string>& answers_;
    const guest_agent::GuestCommand& command_;
    std::size_t next_ = 0;
    std::size_t status_requests_ = 0;
    std::size_t pauses_ = 0;
    std::string last_answer_;
};

void run_once(const std::vector<std::string>& answers, const guest_agent::GuestCommand& command) {
    ScriptedAgent agent(answers, command);
    const bool succeeded = guest_agent::run(
        command, [&](const std::string& cmd, std::string& out) { return agent.answer(cmd, out); },
        [&](std::chrono::milliseconds length) { agent.pause(length); });
    const std::size_t allowed = command.timeout > 0 ? command.timeout : 1;
    if (agent.status_requests() > allowed) std::abort();
    if (succeeded) {
        const std::string& last = agent.last_answer();
        if (agent.status_requests() == 0 || !boost::icontains(last, "\"exited\":") ||
            !boost::icontains(last, "\"exitcode\":")) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answers = fuzz_support::sections(fuzz_support::text_of(data, size), "%%\n");
    run_once(answers, {kDomain, "/opt/korvessa/scripts/isp_vmmanager.sh", "before", 3, {}, {}});
    run_once(answers,
             {kDomain, "/usr/bin/test", "-f /opt/korvessa/scripts/isp_vmmanager.sh", 0, {}, {}});
    return 0;
}
