#pragma once
// What the fuzz targets share: logging and stdout that take every statement and drop it (so the
// messages are still built), a memory file that gives an input a path for readers that open
// files, a scratch folder, and the split of an input into sections.

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "common/kv_logger.h"

namespace fuzz_support {

// A harness that cannot set itself up stops the run at once: it must never pass as clean.
[[noreturn]] inline void fail(const char* what) {
    std::perror(what);
    std::abort();
}

// A log destination that drops what it receives.
class DroppedLog : public KvDestination::KvLogger {
  public:
    DroppedLog() { print_time_ = false; }

  protected:
    int write_log_impl(const std::string&) override { return 0; }
};

// A stream buffer that takes every character and keeps none.
class DroppedOutput : public std::streambuf {
  protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Every log level on, into a destination that drops it; the logger settings file of the host
// is never read; the standard iostreams dropped (the sanitizers and libFuzzer write their
// reports to the descriptors themselves). Called once, from LLVMFuzzerInitialize.
inline void drop_output() {
    KvLogStream::read_config_ = false;
    KvLogStream::reset_routing();
    KvLogStream::m_logging_enabled = true;
    KvLogStream::global_log_level_ = KvLogLvl::Debug4Mask | KvLogLvl::FuncAll;
    KvLogStream::set_default_loggers(std::make_unique<DroppedLog>());
    static DroppedOutput dropped;
    std::cout.rdbuf(&dropped);
    std::cerr.rdbuf(&dropped);
    std::clog.rdbuf(&dropped);
}

// A file in memory, reached through a path of /proc/self/fd, that holds one input at a time.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) fail("memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the content with the bytes given.
    void hold(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) fail("ftruncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) fail("pwrite");
            done += static_cast<std::size_t>(n);
        }
    }
    void hold(const std::string& text) {
        hold(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    const std::string& path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

// A folder of its own in $TMPDIR (else /tmp) for the life of the object; removed with all it
// holds. ctest and scripts/fuzz point TMPDIR into the build folder, where a run that ends by a
// crash leaves its folder.
class ScratchFolder {
  public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kv-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        path_ = pattern;
    }
    ~ScratchFolder() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The input cut at every occurrence of separator; the separator itself is dropped.
inline std::vector<std::string> sections(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t at = text.find(separator, begin);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(begin, at - begin));
        begin = at + separator.size();
    }
    parts.push_back(text.substr(begin));
    return parts;
}

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz_support
