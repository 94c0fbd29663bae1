#pragma once
// Test support for the REST client: a log recorder and the stand-in platform of the black-box
// tests, run as a child process on 127.0.0.1 and steered through its control requests.

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/kv_logger.h"

namespace rest_test {

// Every log statement, as the destination receives it, without time stamps.
class LogCapture {
  public:
    LogCapture() {
        KvLogStream::read_config_ = false;
        KvLogStream::global_log_level_ = KvLogLvl::InfoMask;
        KvLogStream::reset_routing();
        KvLogStream::set_default_loggers(std::make_unique<Recorder>(&text_));
    }
    ~LogCapture() { KvLogStream::reset_routing(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& text() const { return text_; }
    bool has(const std::string& fragment) const {
        return text_.find(fragment) != std::string::npos;
    }
    void clear() { text_.clear(); }

  private:
    class Recorder : public KvDestination::KvLogger {
      public:
        explicit Recorder(std::string* sink) : sink_(sink) { print_time_ = false; }

      protected:
        int write_log_impl(const std::string& text) override {
            *sink_ += text;
            return 0;
        }

      private:
        std::string* sink_;
    };

    std::string text_;
};

inline size_t append_body(void* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size * count);
    return size * count;
}

// The stand-in platform in a child process for the life of the object. The constructor throws
// std::runtime_error, with the stand-in's stderr, when it does not answer within a minute (a
// loaded machine starts Python slowly); a suite turns that into a failure of every case.
class Standin {
  public:
    static constexpr const char* kEmail = "backup@example.com";
    static constexpr const char* kPassword = "s3cret pass";
    static constexpr std::chrono::seconds kStartBudget{60};

    Standin() {
        char dir_template[] = "/tmp/kv-standin-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir_template;
        const std::string port_file = dir_ + "/port";
        const std::string err_file = dir_ + "/stderr";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The stand-in never outlives the test process, however that ends.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
            if (std::freopen(err_file.c_str(), "w", stderr) == nullptr) _exit(126);
            execlp("python3", "python3", KV_TESTS_DIR "/beds/platform_standin.py", "--port-file",
                   port_file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartBudget;
        while (port_ == 0) {
            std::ifstream in(port_file);
            if (in >> port_) break;
            port_ = 0;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                fail("the stand-in platform ended at start (status " + std::to_string(status) +
                     ")");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fail("the stand-in platform did not start within " +
                     std::to_string(kStartBudget.count()) + " s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Standin() { stop(); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Calls a control method of the platform; its "result".
    boost::json::value call(const std::string& method, boost::json::object args = {}) {
        boost::json::object request{{"method", method}, {"args", std::move(args)}};
        return control("/_standin/call", boost::json::serialize(request)).at("result");
    }

    // Every request the platform received since the last reset.
    boost::json::array requests() { return control("/_standin/requests", "").as_array(); }

  private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::remove((dir_ + "/port").c_str());
        std::remove((dir_ + "/stderr").c_str());
        rmdir(dir_.c_str());
    }

    [[noreturn]] void fail(const std::string& what) {
        std::ifstream in(dir_ + "/stderr");
        std::stringstream err;
        err << in.rdbuf();
        stop();
        throw std::runtime_error(what + "; its stderr:\n" + err.str());
    }

    boost::json::value control(const std::string& path, const std::string& body) {
        std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
        const std::string address = url() + path;
        std::string answer;
        curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
        if (!body.empty()) curl_easy_setopt(handle.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &append_body);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer);
        if (curl_easy_perform(handle.get()) != CURLE_OK) {
            throw std::runtime_error("control request failed: " + path);
        }
        return boost::json::parse(answer);
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace rest_test
