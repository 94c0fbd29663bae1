#include "common/kv_utils_common.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "common/kv_interruption.h"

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

bool kill_after_grace(int pid, const ProcessIdentity& target) {
    boost::this_thread::sleep_for(boost::chrono::seconds(1));
    if (target.ended()) return report_exited(pid);
    if (target.send(SIGKILL) == 0) return true;
    if (errno == ESRCH) return report_exited(pid);
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid
              << ", :" << std::strerror(errno) << std::endl;
    return false;
}

enum class Listing { NoChildren, Listed, Failed };

// ps says "none listed" by a normal non-zero exit. A status that was lost (-1, as when SIGCHLD
// is ignored) or a shell ended by a signal must not make a process terminate itself: the
// output is read as a listing.
bool lists_nothing(int status) {
    return status > 0 && status < 128;
}

Listing list_children(int pid, std::vector<int>& children) {
    std::string out;
    if (lists_nothing(execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), out))) {
        return Listing::NoChildren;
    }
    try {
        std::vector<std::string> pieces;
        boost::split(pieces, out, boost::is_any_of("\n"));
        for (auto& piece : pieces) {
            boost::trim_all(piece);
            if (!piece.empty()) children.push_back(std::stoi(piece));
        }
    } catch (const std::exception& e) {
        std::cerr << "kv_utils_common::kill_childs: error: " << e.what() << std::endl;
        return Listing::Failed;
    }
    return Listing::Listed;
}

// The shell that listed the children was a child too, but it has been collected by now.
bool is_live_child(int child, int parent) {
    const ProcStat stat = read_proc_stat(child);
    if (!stat.found) return ::kill(child, 0) == 0;
    return stat.ppid == parent;
}

void terminate_and_report(int pid) {
    if (synchronous_terminate(pid)) {
        std::cout << "PID was terminated: " << pid << std::endl;
    } else {
        std::cout << "Error terminate PID: " << pid << std::endl;
    }
}

void end_descendants(int pid, const std::vector<int>& children, std::set<int>& visited);

void end_subtree(int pid, std::set<int>& visited) {
    std::vector<int> children;
    if (list_children(pid, children) == Listing::Listed) end_descendants(pid, children, visited);
}

void end_descendants(int pid, const std::vector<int>& children, std::set<int>& visited) {
    for (int child : children) {
        if (!visited.insert(child).second || !is_live_child(child, pid)) continue;
        end_subtree(child, visited);
        terminate_and_report(child);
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
            std::cerr << "Couldn't start OS command: " << command_line << std::endl;
            return 1;
        }
        append_output(pipe.get(), out);
        const int status = exit_code_of(pipe.close());
        kv_interruption::shutdown_point();
        return status;
    } catch (const std::exception& e) {
        std::cerr << "kv_utils_common::execute_command: error: " << e.what() << std::endl;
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
    std::vector<int> children;
    switch (list_children(pid, children)) {
        case Listing::NoChildren:
            terminate_and_report(pid);
            return;
        case Listing::Failed:
            return;
        case Listing::Listed: {
            std::set<int> visited{pid};
            end_descendants(pid, children, visited);
            return;
        }
    }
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
