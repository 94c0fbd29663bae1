#pragma once
// A log destination for tests: keeps every statement it receives, without the time stamp.
//
// Statements may come from another thread (the signal handler's service thread): the sink is
// written under sink_mutex(), and a test reads it through recorded_lines() while such a thread
// may still log.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/kv_logger.h"

class LogRecorder : public KvDestination::KvLogger {
  public:
    explicit LogRecorder(std::vector<std::string>* sink) : sink_(sink) { print_time_ = false; }

    static std::mutex& sink_mutex() {
        static std::mutex mutex;
        return mutex;
    }

  protected:
    int write_log_impl(const std::string& text) override {
        std::lock_guard<std::mutex> lock(sink_mutex());
        sink_->push_back(text);
        return 0;
    }

  private:
    std::vector<std::string>* sink_;
};

// A copy of the statements recorded into sink so far.
inline std::vector<std::string> recorded_lines(const std::vector<std::string>& sink) {
    std::lock_guard<std::mutex> lock(LogRecorder::sink_mutex());
    return sink;
}

// A fixture whose tests log into log_ alone: the configured routing is set aside for the test
// and put back after it.
class LogRecordingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvLogStream::read_config_ = false;
        KvLogStream::reset_routing();
        KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(&log_));
    }
    void TearDown() override { KvLogStream::reset_routing(); }

    std::vector<std::string> log_;
};
