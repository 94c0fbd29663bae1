/*
 * A libcurl client for the platform's REST interface. login posts the account as JSON and keeps
 * the returned token, which construct_http_request then puts in a header of every request.
 * process_curl_api_request drives one request at a time: it builds it on the easy handle, sends
 * it, follows same-origin GET redirects, resends on 503 as the settings allow, and ends with
 * cleanup, which leaves a fresh handle for the next request. The answer body collects in
 * response_stream through write_data and Write. The token and password are masked wherever the
 * verbose trace or the logs could show them.
 */
#include "isp_vmmanager/platform/curlapi.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/json/parse.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "common/bounded_json.h"
#include "common/error_text.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"

namespace pt = boost::property_tree;

namespace {

const char* const kConstructSignature =
    "int curlAPI::construct_http_request(const string&, const RequestType&, const string&)";
const char* const kSendSignature = "int curlAPI::send_http_request()";
const char* const kCheckSignature = "int curlAPI::check_http_code(bool)";
const char* const kLoginSignature = "int curlAPI::login()";
const char* const kRedirectSignature =
    "int curlAPI::follow_redirect(const string&, const RequestType&, unsigned int&)";
// Matched as a substring anywhere in a path. kLoginPath contains it, so it marks the login
// request: the only one allowed without a token, and the one whose answer holds the token to mask.
const char* const kTokenPath = "/public/token";
const char* const kLoginPath = "/auth/v4/public/token";
const char* const kMask = "XXX";

// Every occurrence of secret in text replaced by the mask; an empty secret replaces nothing.
std::string masked(std::string text, const std::string& secret) {
    // replace_all replaces non-overlapping matches from left to right: masked("a=pw&b=pw", "pw")
    // gives "a=XXX&b=XXX".
    if (!secret.empty()) boost::algorithm::replace_all(text, secret, kMask);
    return text;
}

// The secret masked in a JSON text: every occurrence of it as written, and every string
// literal whose value it is however the literal escapes it (as "ab\/cd" holds "ab/cd").
std::string masked_in_json(const std::string& text, const std::string& secret) {
    if (secret.empty()) return text;
    // This first pass masks the literal occurrences, so the loop below only has to catch escaped
    // spellings.
    const std::string plain = masked(text, secret);
    std::string out;
    std::size_t copied = 0;
    // A backslash skips the character after it, so an escaped quote does not end a literal. Keys
    // are scanned as literals too. For {"token":"ab\/cd"} with secret ab/cd, the literal "ab\/cd"
    // parses to ab/cd. The output takes everything up to and including its opening quote plus XXX,
    // and copying resumes at its closing quote, giving {"token":"XXX"}.
    for (std::size_t open = plain.find('"'); open != std::string::npos;) {
        std::size_t close = open + 1;
        while (close < plain.size() && plain[close] != '"') close += plain[close] == '\\' ? 2 : 1;
        // An unterminated literal ends the scan; the rest of the text is appended unchanged.
        if (close >= plain.size()) break;
        boost::json::error_code error;
        const boost::json::value value =
            boost::json::parse(plain.substr(open, close - open + 1), error);
        if (!error && value.is_string() && value.as_string() == secret) {
            out += plain.substr(copied, open + 1 - copied) + kMask;
            copied = close;
        }
        open = plain.find('"', close + 1);
    }
    return out + plain.substr(copied);
}

// libcurl's verbose trace written as libcurl writes it by itself (its notes and the headers
// sent and received, each piece after its two-character mark), with the client's token masked:
// it travels in a header of every request after the login.
int trace_masked(CURL*, curl_infotype type, char* data, size_t size, void* token) {
    // Data chunks (bodies and TLS data) fall to the default case and are never written; returning
    // 0 is what libcurl expects from this callback.
    const char* mark = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            mark = "* ";
            break;
        case CURLINFO_HEADER_IN:
            mark = "< ";
            break;
        case CURLINFO_HEADER_OUT:
            mark = "> ";
            break;
        default:
            return 0;
    }
    // token is the client's token member, set as CURLOPT_DEBUGDATA, so each call masks the token
    // current at that moment; during the login it is empty and nothing is masked.
    const std::string text =
        mark + masked(std::string(data, size), *static_cast<const std::string*>(token));
    // A trace line that cannot be written is lost; the transfer goes on.
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
}

// libcurl's progress callback, called at least once a second while a transfer waits: a shutdown
// that has begun never lets the transfer go on. A pause lets it finish and holds the main flow
// at its next service point, so that a paused request does not run out of its time-out.
int honour_shutdown(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    kv_interruption::shutdown_point();
    return 0;
}

// These deleters make unique_ptr free libcurl's own allocations with libcurl's matching functions.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL, or "" when it has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags) {
    char* text = nullptr;
    // Ownership of text is taken only after a successful call.
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::string();
    const std::unique_ptr<char, CurlTextDeleter> owned(text);
    return text == nullptr ? std::string() : std::string(text);
}

// "scheme://host:port" of url, the port given even when it is the scheme's default and the
// host in lower case; "" when url cannot be read as an absolute URL.
std::string origin_of(const std::string& url) {
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::string();
    }
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
    std::string host = url_part(parsed.get(), CURLUPART_HOST, 0);
    const std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty() || port.empty()) return std::string();
    // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme + "://" + host + ":" + port;
}

// The token of a login answer, or empty when the answer holds none.
std::string token_of(const std::string& answer) {
    try {
        // Any exception, including one for an unreadable answer, gives "", and masked_in_json then
        // returns the answer unchanged.
        return kv_json::read_tree(answer).get<std::string>("token", "");
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

std::string json_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// curl_easy_init can return null; send_http_request reports a missing handle.
curlAPI::curlAPI(conf settings) : curl_handle(curl_easy_init()), settings_(std::move(settings)) {}

curlAPI::~curlAPI() = default;

// libcurl passes the CURLOPT_WRITEDATA pointer, this client, as the last argument. Returning a
// count other than size*count would make libcurl abort the transfer.
size_t curlAPI::write_data(void* data, size_t size, size_t count, void* client) {
    return static_cast<curlAPI*>(client)->Write(data, size, count);
}

size_t curlAPI::Write(void* data, size_t size, size_t count) {
    response_stream.write(static_cast<const char*>(data),
                          static_cast<std::streamsize>(size * count));
    return size * count;
}

// This resets per-request state: the 503 counter, the HTTP code, and a new easy handle with no
// options left over. The old handle is released before the header list it points to.
// response_stream and last_refused_ are kept, so callers such as login can still read the answer
// after the request has returned.
void curlAPI::cleanup() {
    attempts_count = 0;
    http_code = 0;
    curl_handle.reset();
    headers_.reset();
    curl_handle.reset(curl_easy_init());
}

// Returns 0 on an accepted answer and 1 on any failure. Retries and redirects re-send on the same
// handle, built once by construct_http_request.
int curlAPI::process_curl_api_request(const std::string& path, const RequestType& type,
                                      const std::string& body, const bool& quiet) {
    const int type_code = korvessa_common::to_underlying(type);
    last_refused_ = false;
    if (construct_http_request(path, type, body) != 0) {
        KvLogStream(KvLogLvl::Error) << "Error occurred while construcing a request to " << path
                                     << ", request type: " << type_code << "\n";
        cleanup();
        return 1;
    }
    unsigned int hops = 0;
    for (;;) {
        if (send_http_request() != 0) {
            KvLogStream(KvLogLvl::Error)
                << "Failed to send request to " << path << ", request type: " << type_code << "\n";
            cleanup();
            return 1;
        }
        // Redirects are checked before the code, since check_http_code would log any 3xx as a
        // failure.
        if (redirected()) {
            if (follow_redirect(path, type, hops) == 0) continue;
            KvLogStream(KvLogLvl::Error) << "Faulty http code for request to " << path
                                         << ", request_type: " << type_code << "\n";
            cleanup();
            return 1;
        }
        const int verdict = check_http_code(quiet);
        // check_http_code has already waited the retry pause, so the loop just sends again.
        if (verdict == 2) continue;
        // A 404 on the first send sets last_refused_. A 404 after one 503 retry leaves it false,
        // because attempts_count is then 1.
        if (verdict == 1) {
            // Refused, so nothing done: only when no earlier attempt went unanswered (503)
            // and may have been carried out before this one.
            last_refused_ = http_code >= 400 && http_code < 500 && attempts_count == 0;
            KvLogStream(KvLogLvl::Error) << "Faulty http code for request to " << path
                                         << ", request_type: " << type_code << "\n";
            cleanup();
            return 1;
        }
        if (settings_.curl_verbose) log_response(path);
        // cleanup runs after log_response because it zeroes http_code, which the log prints.
        cleanup();
        return 0;
    }
}

// The answer of an accepted request; the token of a login answer is masked like the password.
void curlAPI::log_response(const std::string& path) const {
    std::string answer = response_stream.str();
    if (path.find(kTokenPath) != std::string::npos) {
        answer = masked_in_json(answer, token_of(answer));
    }
    KvLogStream(KvLogLvl::Info) << ": HTTP Code: " << http_code << ", Server response: '" << answer
                                << "'" << std::endl;
}

int curlAPI::construct_http_request(const std::string& path, const RequestType& type,
                                    const std::string& body) {
    // Every request except the login needs the token from a successful login.
    if (token.empty() && path.find(kTokenPath) == std::string::npos) {
        KvLogStream(KvLogLvl::Error)
            << kConstructSignature << ": login first before sending any requests\n";
        return 1;
    }
    // Any earlier header list is dropped, so headers do not pile up when a request is built again.
    headers_.reset();
    // libcurl leaves out a custom header whose value is empty: the login goes without a token.
    const std::string token_header = "x-xsrf-token: " + token;
    for (const char* line :
         {"Accept: application/json", "Content-Type: application/json", token_header.c_str()}) {
        // On the first append, headers_ is empty and the returned list becomes its head; later
        // appends return that same head. A null return (allocation failure) leaves headers_ owning
        // what was built so far.
        curl_slist* list = curl_slist_append(headers_.get(), line);
        if (list == nullptr) return 1;
        if (!headers_) headers_.reset(list);
    }

    CURL* handle = curl_handle.get();
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_.get());
    switch (type) {
        case RequestType::Get:
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
            break;
        case RequestType::Post:
            // The size is set before CURLOPT_COPYPOSTFIELDS, which copies that many bytes, so the
            // body may contain NULs and the caller's string may go away. DELETE sends its body the
            // same way under a custom method.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
            break;
        case RequestType::Delete:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
            break;
    }
    const std::string url = settings_.url + path;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // The request cycle follows a redirect itself, after checking where it leads: libcurl
    // would send the token header to any host.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &curlAPI::write_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    // This is a whole-transfer limit in seconds, and libcurl treats 0 as no limit. NOPROGRESS 0 is
    // needed or libcurl never calls honour_shutdown.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(settings_.timeout));
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &honour_shutdown);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, settings_.curl_verbose ? 1L : 0L);
    if (settings_.curl_verbose) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &trace_masked);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &token);
        KvLogStream(KvLogLvl::Info) << ": URL: " << path << std::endl;
        if (type == RequestType::Post) {
            KvLogStream(KvLogLvl::Info)
                << ": POST BODY: '" << masked(body, json_escaped(settings_.password)) << "'"
                << std::endl;
        }
    }
    // With TLS enabled the peer is verified against the ca_info file; otherwise peer and host
    // checks are both off.
    if (settings_.enable_ssl) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.ca_info.c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    return 0;
}

int curlAPI::send_http_request() {
    if (!curl_handle) {
        KvLogStream(KvLogLvl::Error) << kSendSignature << ": set up request before sending it\n";
        return 1;
    }
    // The buffer and its error flags are reset before each send, so a retried or redirected answer
    // does not append to the one before it.
    response_stream.str("");
    response_stream.clear();
    const CURLcode code = curl_easy_perform(curl_handle.get());
    if (code != CURLE_OK) {
        KvLogStream(KvLogLvl::Error)
            << kSendSignature
            << ": error occurred while sending request: " << curl_easy_strerror(code) << "\n";
        return 1;
    }
    curl_easy_getinfo(curl_handle.get(), CURLINFO_RESPONSE_CODE, &http_code);
    return 0;
}

bool curlAPI::redirected() const {
    // Only a 3xx with a Location libcurl could resolve counts. A 3xx without one falls through to
    // check_http_code and fails there.
    if (!curl_handle || http_code < 300 || http_code > 399) return false;
    char* location = nullptr;
    return curl_easy_getinfo(curl_handle.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
           location != nullptr;
}

int curlAPI::follow_redirect(const std::string& path, const RequestType& type, unsigned int& hops) {
    char* location = nullptr;
    curl_easy_getinfo(curl_handle.get(), CURLINFO_REDIRECT_URL, &location);
    const std::string target = location == nullptr ? std::string() : std::string(location);
    const std::string answer = ": the answer to the request to " + path + " redirects it (HTTP " +
                               std::to_string(http_code) + ") to " + target;
    if (type != RequestType::Get) {
        KvLogStream(KvLogLvl::Error)
            << kRedirectSignature << answer << "; only a GET request is redirected" << std::endl;
        return 1;
    }
    const std::string origin = origin_of(settings_.url);
    if (origin.empty() || origin_of(target) != origin) {
        KvLogStream(KvLogLvl::Error)
            << kRedirectSignature << answer << ", which is not the platform's origin " << origin
            << std::endl;
        return 1;
    }
    // hops is raised before the comparison: with a limit of N, N redirects are followed and
    // redirect N+1 fails.
    if (++hops > kMaxRedirects) {
        KvLogStream(KvLogLvl::Error)
            << kRedirectSignature << ": the request to " << path << " was redirected more than "
            << kMaxRedirects << " times" << std::endl;
        return 1;
    }
    curl_easy_setopt(curl_handle.get(), CURLOPT_URL, target.c_str());
    return 0;
}

// Returns 0 when accepted, 2 when the request should be resent, and 1 on failure.
int curlAPI::check_http_code(bool quiet) {
    if (http_code == 200 || http_code == 201) return 0;
    if (http_code == 503) {
        // attempt is the count before the increment. With api_request_attempts_number 3, the 503s
        // seen at counts 0, 1 and 2 are resent and the fourth fails, so there are at most four
        // sends.
        const std::uint32_t attempt = attempts_count++;
        if (attempt < settings_.api_request_attempts_number) {
            if (!quiet) {
                KvLogStream(KvLogLvl::Info)
                    << "Received code " << http_code << ", resending the request\n";
            }
            kv_interruption::sleep_for(
                std::chrono::seconds(settings_.api_request_attempts_timeout));
            return 2;
        }
        KvLogStream(KvLogLvl::Error) << "The request failed with code " << http_code << " after "
                                     << settings_.api_request_attempts_number << " attempts\n";
        KvLogStream(KvLogLvl::Error)
            << "It looks like an internal error in the VMmanager ISPsystem platform\n";
        return 1;
    }
    // Any other code fails. Its answer is searched only for an error object whose code and msg are
    // logged.
    KvLogStream(KvLogLvl::Error) << kCheckSignature << ": http code " << http_code << std::endl;
    const std::string answer = response_stream.str();
    if (answer.empty()) {
        KvLogStream(KvLogLvl::Error) << kCheckSignature << ": response is empty\n";
        return 1;
    }
    // An answer that is not JSON throws ptree_error; it is logged and the result is still 1.
    try {
        const pt::ptree tree = kv_json::read_tree(answer);
        const auto error = tree.get_child_optional("error");
        if (!error) {
            KvLogStream(KvLogLvl::Error)
                << kCheckSignature << ": there is no error object in response, "
                << "can't handle it: " << answer << std::endl;
            return 1;
        }
        if (const auto code = error->get_child_optional("code")) {
            KvLogStream(KvLogLvl::Error)
                << kCheckSignature << ": error code: " << code->get_value<std::string>()
                << std::endl;
        }
        if (const auto msg = error->get_child_optional("msg")) {
            KvLogStream(KvLogLvl::Error)
                << kCheckSignature << ": msg: " << msg->get_value<std::string>() << std::endl;
        }
    } catch (const pt::ptree_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kCheckSignature << ": ptree exception: " << e.what() << std::endl;
    }
    return 1;
}

int curlAPI::login() {
    // The values are escaped, so any password logs in.
    const std::string body = "{\"email\": \"" + json_escaped(settings_.email) +
                             "\", \"password\": \"" + json_escaped(settings_.password) + "\"}";
    // quiet keeps the 503 resend notices out of the log for the login.
    if (process_curl_api_request(kLoginPath, RequestType::Post, body, true) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to login\n";
        return 1;
    }
    try {
        // response_stream still holds the login answer after cleanup. An answer without "token"
        // throws and goes to the handlers below.
        token = kv_json::read_tree(response_stream.str()).get<std::string>("token");
        return 0;
    } catch (const pt::ptree_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kLoginSignature << ": ptree exception: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kLoginSignature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    // With the token empty, construct_http_request refuses every request except another login.
    token.clear();
    return 1;
}
