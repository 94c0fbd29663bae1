#include "common/kv_utils_common.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/masked_secrets.h"

namespace kv_utils_common {
namespace {

// Called through syscall(): the C library of the target declares them without C linkage.
int open_pidfd(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A popen stream that is closed on every path; close() hands back pclose's status.
class PipeStream {
  public:
    explicit PipeStream(FILE* file) : file_(file) {}
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    ~PipeStream() {
        if (file_ != nullptr) pclose(file_);
    }
    FILE* get() const { return file_; }
    int close() {
        FILE* file = file_;
        file_ = nullptr;
        return pclose(file);
    }

  private:
    FILE* file_;
};

// A shell ended by a signal or a status that cannot be collected must not read as success.
int exit_code_of(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Appends what fgets reads, piece by piece; a piece ends at its first NUL.
void append_output(FILE* file, std::string& out) {
    char buffer[1024];
    for (;;) {
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            out += buffer;
        } else if (std::ferror(file) && errno == EINTR) {
            std::clearerr(file);
        } else {
            return;
        }
    }
}

struct ProcStat {
    bool found = false;
    char state = 0;
    int ppid = 0;
    unsigned long long start_time = 0;
};

// Fields of /proc/<pid>/stat after the command name: state, ppid, ..., start time (22nd).
ProcStat read_proc_stat(int pid) {
    ProcStat stat;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return stat;
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) return stat;
    std::istringstream fields(line.substr(name_end + 1));
    fields >> stat.state >> stat.ppid;
    std::string skipped;
    for (int i = 5; i < 22; ++i) fields >> skipped;
    fields >> stat.start_time;
    stat.found = !fields.fail();
    return stat;
}

// The process a pid named when this object was made; signals reach that process only, never
// a later process that reuses the pid.
class ProcessIdentity {
  public:
    explicit ProcessIdentity(int pid)
        : pid_(pid), pidfd_(open_pidfd(pid)), stat_(read_proc_stat(pid)) {}
    ProcessIdentity(const ProcessIdentity&) = delete;
    ProcessIdentity& operator=(const ProcessIdentity&) = delete;
    ~ProcessIdentity() {
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    // An exited process counts as ended even before its parent has collected it.
    bool ended() const {
        if (!stat_.found) return ::kill(pid_, 0) != 0 && errno == ESRCH;
        const ProcStat now = read_proc_stat(pid_);
        return !now.found || now.state == 'Z' || now.start_time != stat_.start_time;
    }

    // 0 when sent; -1 with errno (ESRCH once the process is gone) otherwise.
    int send(int sig) const {
        if (pidfd_ >= 0) return pidfd_signal(pidfd_, sig);
        if (ended()) {
            errno = ESRCH;
            return -1;
        }
        return ::kill(pid_, sig);
    }

  private:
    int pid_;
    int pidfd_;
    ProcStat stat_;
};

bool report_exited(int pid) {
    std::cerr << "Process with pid:" << pid << " exited" << std::endl;
    return true;
}

// Whether the process ends within the time given, checked every 10 ms.
bool ends_within(const ProcessIdentity& target, std::chrono::milliseconds time) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + time;
    while (!target.ended()) {
        if (Clock::now() >= deadline) return false;
        kv_interruption::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits up to a second for the process to act on SIGTERM, then kills it. After SIGKILL it waits
// (briefly) until the process has ended: only then have its orphans moved to their new parent,
// where the caller looks for them.
bool kill_after_grace(int pid, const ProcessIdentity& target) {
    if (ends_within(target, std::chrono::seconds(1))) return report_exited(pid);
    if (target.send(SIGKILL) == 0) {
        ends_within(target, std::chrono::seconds(5));
        return true;
    }
    if (errno == ESRCH) return report_exited(pid);
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid
              << ", :" << std::strerror(errno) << std::endl;
    return false;
}

enum class Listing { NoChildren, Listed, Failed };

// The direct children of pid as the process table shows them; used when ps cannot say.
std::vector<int> children_in_proc(int pid) {
    std::vector<int> children;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return children;
    while (const struct dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long candidate = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || candidate <= 0) continue;
        const ProcStat stat = read_proc_stat(static_cast<int>(candidate));
        if (stat.found && stat.ppid == pid) children.push_back(static_cast<int>(candidate));
    }
    ::closedir(dir);
    return children;
}

Listing parse_listing(const std::string& out, std::vector<int>& children) {
    try {
        std::vector<std::string> pieces;
        boost::split(pieces, out, boost::is_any_of("\n"));
        for (auto& piece : pieces) {
            boost::trim_all(piece);
            if (!piece.empty()) children.push_back(std::stoi(piece));
        }
    } catch (const std::exception& e) {
        std::cerr << "kv_utils_common::kill_childs: error: " << korvessa::error_text(e)
                  << std::endl;
        return Listing::Failed;
    }
    return Listing::Listed;
}

// ps exits with 1 when it selects no process. Any other failure (ps missing or broken, a shell
// ended by a signal, a status that was lost because SIGCHLD is ignored) says nothing about the
// children: they are then read from /proc instead.
Listing list_children(int pid, std::vector<int>& children) {
    std::string out;
    const int status = execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), out);
    if (status == 0) return parse_listing(out, children);
    if (status == 1) return Listing::NoChildren;
    if (status != -1) {
        std::cerr << "kv_utils_common::kill_childs: error: ps ended with status " << status
                  << ", reading the children of " << pid << " from /proc" << std::endl;
    }
    children = children_in_proc(pid);
    return children.empty() ? Listing::NoChildren : Listing::Listed;
}

// The shell that listed the children was a child too, but it has been collected by now.
bool is_live_child(int child, int parent) {
    const ProcStat stat = read_proc_stat(child);
    if (!stat.found) return ::kill(child, 0) == 0;
    return stat.ppid == parent && stat.state != 'Z';
}

// Stops the process and waits (briefly) until it has stopped: from then on it starts nothing
// new, so its listing of children stays complete.
void freeze(int pid) {
    if (::kill(pid, SIGSTOP) != 0) return;
    for (int i = 0; i < 200; ++i) {
        const ProcStat stat = read_proc_stat(pid);
        if (!stat.found || stat.state == 'T' || stat.state == 't' || stat.state == 'Z') return;
        kv_interruption::sleep_for(std::chrono::milliseconds(1));
    }
}

void terminate_and_report(int pid) {
    if (synchronous_terminate(pid)) {
        std::cout << "PID was terminated: " << pid << std::endl;
    } else {
        std::cout << "Error terminate PID: " << pid << std::endl;
    }
}

// Freezes every live descendant of pid that has not been met yet, each before its own children
// are listed, and appends them to doomed with the deepest first.
void freeze_descendants(int pid, std::set<int>& visited, std::vector<int>& doomed) {
    std::vector<int> children;
    if (list_children(pid, children) != Listing::Listed) return;
    for (int child : children) {
        if (!visited.insert(child).second || !is_live_child(child, pid)) continue;
        freeze(child);
        freeze_descendants(child, visited, doomed);
        doomed.push_back(child);
    }
}

// A process that ignores SIGTERM runs on during its grace and may start another process, which
// its SIGKILL then orphans. The calling process adopts such orphans, so that a further round
// finds them among its own children. It is ending its work anyway: the setting stays.
void adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::cerr << "kv_utils_common::kill_childs: error: cannot adopt orphaned descendants: "
                  << std::strerror(errno) << std::endl;
    }
}

// A process that acts on SIGTERM may start others before it ends; their parent is still in the
// tree then, so another round finds them.
constexpr int kMaxRounds = 5;

void end_tree_below(int pid) {
    std::set<int> visited{pid};
    for (int round = 0; round < kMaxRounds; ++round) {
        std::vector<int> doomed;
        freeze_descendants(pid, visited, doomed);
        if (doomed.empty()) return;
        for (int member : doomed) terminate_and_report(member);
    }
}

}  // namespace

int execute_command(std::string cmd, std::string& out) {
    // A pause holds before the tool starts; a shutdown (which ends the tool) never lets the
    // caller see its result and go on.
    kv_interruption::service_point();
    try {
        const std::string command_line = cmd + " 2>&1";
        PipeStream pipe(popen(command_line.c_str(), "r"));
        if (pipe.get() == nullptr) {
            std::cerr << "Couldn't start OS command: " << kv_secrets::masked(command_line)
                      << std::endl;
            return 1;
        }
        append_output(pipe.get(), out);
        const int status = exit_code_of(pipe.close());
        kv_interruption::shutdown_point();
        return status;
    } catch (const std::exception& e) {
        std::cerr << "kv_utils_common::execute_command: error: "
                  << kv_secrets::masked(korvessa::error_text(e)) << std::endl;
        return -1;
    }
}

std::string get_nodename() {
    struct utsname name {};
    uname(&name);
    return name.nodename;
}

bool send_signal(int pid, int sig) {
    if (pid == 0) return true;
    if (::kill(pid, 0) != 0) return false;
    if (::kill(pid, sig) == 0) {
        std::cout << "sent signal " << sig << " to the process: " << pid << std::endl;
        return true;
    }
    std::cout << "No permissions to send signal " << sig << " the process: " << pid << std::endl;
    return false;
}

bool synchronous_terminate(const int& pid) {
    if (pid == 0) return false;
    if (::kill(pid, 0) != 0) {
        const bool gone = errno == ESRCH;
        std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
        return gone;
    }
    const ProcessIdentity target(pid);
    if (target.send(SIGTERM) != 0) {
        if (errno == ESRCH) return report_exited(pid);
        std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid
                  << std::endl;
        return false;
    }
    // A stopped process acts on SIGTERM only once it runs again.
    target.send(SIGCONT);
    if (::kill(pid, 0) != 0) {
        if (errno == ESRCH) return report_exited(pid);
        std::cerr << "Error calling kill for process with pid:" << pid
                  << ", :" << std::strerror(errno) << std::endl;
        return false;
    }
    if (target.ended()) return report_exited(pid);
    return kill_after_grace(pid, target);
}

void kill_childs(int pid) {
    if (pid == ::getpid()) adopt_orphans();
    std::vector<int> children;
    const Listing listing = list_children(pid, children);
    if (listing == Listing::NoChildren) {
        if (pid != ::getpid()) terminate_and_report(pid);
        return;
    }
    if (listing == Listing::Listed) end_tree_below(pid);
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    sparse =
        static_cast<std::int64_t>(info.st_blocks) * 512 < static_cast<std::int64_t>(info.st_size);
    return true;
}

}  // namespace kv_utils_common
