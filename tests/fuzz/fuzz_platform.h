#pragma once
// The platform's REST client with its transfer replaced: every request is answered at once with
// the body and status last given, and nothing goes to the network.

#include <string>

#include "isp_vmmanager/platform/curlapi.h"

namespace fuzz_support {

// A platform that answers every request with one body and one status (200 until told).
class AnsweringPlatform : public curlAPI {
  public:
    AnsweringPlatform() : curlAPI(settings()) {}

    void answer(const std::string& body, long status) {
        body_ = body;
        status_ = status;
    }

  protected:
    int send_http_request() override {
        response_stream.str(body_);
        response_stream.clear();
        http_code = status_;
        return 0;
    }

  private:
    static conf settings() {
        conf c;
        c.url = "http://127.0.0.1:9";  // never reached
        c.email = "backup@example.com";
        c.password = "s3cret pass";
        return c;
    }

    std::string body_;
    long status_ = 200;
};

}  // namespace fuzz_support
