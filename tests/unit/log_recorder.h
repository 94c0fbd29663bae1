#pragma once
// A log destination for tests: keeps every statement it receives, without the time stamp.

#include <string>
#include <vector>

#include "common/kv_logger.h"

class LogRecorder : public KvDestination::KvLogger {
  public:
    explicit LogRecorder(std::vector<std::string>* sink) : sink_(sink) { print_time_ = false; }

  protected:
    int write_log_impl(const std::string& text) override {
        sink_->push_back(text);
        return 0;
    }

  private:
    std::vector<std::string>* sink_;
};
