/*
 * Splits the archiver's output into lines one byte at a time and sorts each finished line. A
 * process-id line sets pid atomically and progress lines replace info; both are echoed to stdout,
 * and every other line is appended to out.
 */
#include "framework/kvfd_output_reader.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace {

bool begins_with(const std::string& line, const char* prefix) {
    // A line shorter than the prefix compares only its own characters, so it never matches.
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

const char* const kPidPrefix = "KVFD PID: ";

// The process id of a "KVFD PID: " line: leading blanks skipped, trailing characters ignored.
pid_t process_id(const std::string& line) {
    // std::stoi skips leading blanks and stops at the first non-digit, so "KVFD PID:  42x" gives
    // 42. A line with no number throws std::invalid_argument.
    const int value = std::stoi(line.substr(std::strlen(kPidPrefix)));
    if (value <= 0) throw std::out_of_range("no process id in the line: " + line);
    return static_cast<pid_t>(value);
}

}  // namespace

void KvfdOutputReader::take(char byte) {
    if (byte != '\n' && byte != '\r') {
        line_ += byte;
        return;
    }
    // A "\r\n" ending produces an empty line between the two bytes, and that empty line adds a
    // lone "\n" to out.
    take_line();
    line_.clear();
}

void KvfdOutputReader::take_line() {
    if (begins_with(line_, kPidPrefix)) {
        __atomic_store_n(&pid_, process_id(line_), __ATOMIC_SEQ_CST);
    } else if (begins_with(line_, "Packed: ") || begins_with(line_, "Unpacked: ") ||
               begins_with(line_, "Transferred: ")) {
        // Keeps only the text after the first ": ", so "Packed: 10 MB" sets info to "10 MB".
        info_ = line_.substr(line_.find(": ") + 2);
    } else {
        out_ += line_;
        out_ += "\n";
        return;
    }
    std::cout << line_ << std::endl;
}
