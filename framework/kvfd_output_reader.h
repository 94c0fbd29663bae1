#pragma once
// The reader of the archiver's output during a backup or restore run: splits it into lines,
// passes the progress lines on to the client and keeps everything else.

#include <sys/types.h>

#include <string>

class KvfdOutputReader {
  public:
    // The run's results, owned by the caller and filled as lines complete: pid takes the
    // archiver's own process id (written atomically: the signal handling reads it), info the
    // text of the last progress line, out every other line followed by "\n".
    KvfdOutputReader(std::string& out, pid_t& pid, std::string& info)
        : out_(out), pid_(pid), info_(info) {}

    // Takes the next byte of the output; "\n" and "\r" end a line. A "KVFD PID: " line and the
    // progress lines are echoed on stdout. Throws std::invalid_argument or std::out_of_range
    // for a "KVFD PID: " line that does not carry a process id (no number, or one that is not
    // positive: signalling it would reach a process group or every process); pid is then
    // unchanged. Bytes after the last line end are never looked at.
    void take(char byte);

  private:
    void take_line();

    std::string& out_;
    pid_t& pid_;
    std::string& info_;
    std::string line_;
};
