#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "framework/kv_module_universal.h"
#include "framework/kvfd_output_reader.h"
#include "framework/shell_child.h"

namespace {

const char* const kRunSignature =
    "bool KvModuleUniversal::run_kvfd_command(const string&, std::string&, pid_t&, std::string&)";

std::string hex(unsigned value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// Reads one byte of the archiver's output; false at the end of the stream. While it waits it
// honours the signals at least every kv_interruption::kSlice.
bool read_byte(int fd, char& byte) {
    const int slice = static_cast<int>(kv_interruption::kSlice.count());
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int count = ::poll(&ready, 1, slice);
        if (count < 0 && errno != EINTR) return false;
        if (count <= 0) {
            kv_interruption::service_point();
            continue;
        }
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Reads the archiver's output to its end and decodes the child's status; see run_kvfd_command.
bool read_archiver(ShellChild& child, std::string& out, pid_t& pid, std::string& info,
                   bool& defect_flag) {
    try {
        KvfdOutputReader reader(out, pid, info);
        char byte = 0;
        while (read_byte(child.fd(), byte)) reader.take(byte);
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kRunSignature << ": " << korvessa::error_text(e) << std::endl;
        child.terminate();
        return false;
    }
    const int status = child.wait();
    KvLogStream(KvLogLvl::Debug) << "kvfd process status 0x" << hex(static_cast<unsigned>(status))
                                 << "." << std::endl;
    const unsigned low = static_cast<unsigned>(status) & 0x7f;
    if (low >= 1 && low <= 126) {
        KvLogStream(KvLogLvl::Warning)
            << "kvfd process terminates with 0x" << hex(low) << " signal." << std::endl;
        if (status & 0x80) KvLogStream(KvLogLvl::Warning) << "core dump occured." << std::endl;
        return false;
    }
    if ((static_cast<unsigned>(status) & 0xff) == 0x7f) {
        KvLogStream(KvLogLvl::Warning)
            << "kvfd process stops with 0x" << hex((static_cast<unsigned>(status) >> 8) & 0xff)
            << " signal." << std::endl;
        return false;
    }
    if (low != 0) {
        KvLogStream(KvLogLvl::Warning) << "kvfd process unknown exit." << std::endl;
        return false;
    }
    const unsigned code = (static_cast<unsigned>(status) >> 8) & 0xff;
    KvLogStream(KvLogLvl::Debug) << "kvfd process exits with 0x" << hex(code) << " status."
                                 << std::endl;
    __atomic_store_n(&pid, 0, __ATOMIC_SEQ_CST);
    switch (code) {
        case 0:
            return true;
        case 1:
            KvLogStream(KvLogLvl::Warning) << "kvfd finished with an error flag" << std::endl;
            return false;
        case 100:
            defect_flag = true;
            KvLogStream(KvLogLvl::Warning) << "kvfd finished with a defect flag" << std::endl;
            return true;
        default:
            return false;
    }
}

// While a remote archiver runs, the local ssh client stands for it: pause and continue signals
// reach that client, never a local process that happens to bear the remote archiver's id.
class LocalSignalTarget {
  public:
    LocalSignalTarget(int& target, pid_t pid) : target_(target) {
        __atomic_store_n(&target_, pid, __ATOMIC_SEQ_CST);
    }
    LocalSignalTarget(const LocalSignalTarget&) = delete;
    LocalSignalTarget& operator=(const LocalSignalTarget&) = delete;
    // The client has been collected: its id may name another process from now on.
    ~LocalSignalTarget() { __atomic_store_n(&target_, 0, __ATOMIC_SEQ_CST); }

  private:
    int& target_;
};

}  // namespace

bool KvModuleUniversal::run_kvfd_command(const std::string& cmd, std::string& out, pid_t& pid,
                                         std::string& info) {
    KvLogStream(KvLogLvl::Info) << kRunSignature << ":kvfd command: " << cmd << std::endl;
    ShellChild child;
    if (!child.start(cmd)) {
        KvLogStream(KvLogLvl::Error)
            << kRunSignature << ": couldn't start OS command: " << cmd << std::endl;
        return false;
    }
    return read_archiver(child, out, pid, info, defect_flag_);
}

bool KvModuleUniversal::run_remote_kvfd_command(const std::string& cmd, std::string& out,
                                                std::string& info) {
    KvLogStream(KvLogLvl::Info) << kRunSignature << ":kvfd command: " << cmd << std::endl;
    ShellChild child;
    // The shell hands its process over to ssh, so the child's id is that of the ssh client.
    if (!child.start("exec " + cmd)) {
        KvLogStream(KvLogLvl::Error)
            << kRunSignature << ": couldn't start OS command: " << cmd << std::endl;
        return false;
    }
    const LocalSignalTarget target(kvfd_pid_, child.pid());
    pid_t remote_pid = 0;  // a process on the remote host: reported, never signalled here
    return read_archiver(child, out, remote_pid, info, defect_flag_);
}
