/*
 * Checks module_config::read against a table of config texts. Each case writes its text to a
 * per-process temporary file, loads it into a fresh conf, compares the return value and the loaded
 * fields with the case, and matches the captured log against an expected fragment. A fragment
 * holding PATH is compared after PATH is replaced by the real file path, and an empty fragment
 * demands an empty log. Two more tests cover a read that fails partway, which keeps the values set
 * before the failing line, and paths that cannot be opened as a file.
 */
#include "isp_vmmanager/module_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "module/rest_test_support.h"

namespace {

// Start of the error lines the reader logs; the expected messages are built by appending the
// detail to it.
const std::string kSig = "virtual bool KvModuleIspVmmanager::load_module_config()";

// One row of the table: the config text, whether read must return true, an optional check of the
// loaded fields, and a log fragment.
struct ConfigCase {
    const char* name;
    const char* text;
    bool loads;
    // Runs on the conf after the read whether it succeeded or not, so a failing case can still
    // check what was set; nullptr skips the check.
    std::function<void(const conf&)> check;
    std::string log;  // a fragment the log must hold ("" for an empty log)
};

class ModuleConfigTest : public ::testing::Test {
  protected:
    // ctest runs the cases as parallel processes: each needs a file of its own
    void SetUp() override {
        // The process id keeps parallel processes apart; the cases of one test all reuse this one
        // file, because load rewrites it before each read.
        path_ =
            ::testing::TempDir() + "kv_module_config_test." + std::to_string(getpid()) + ".conf";
    }
    // std::remove only fails, harmlessly, when the test never wrote the file, as in
    // MissingFileOrDirectory.
    void TearDown() override { std::remove(path_.c_str()); }

    bool load(const std::string& text, conf& settings) {
        // The unnamed ofstream is flushed and closed at the end of this statement, so read sees
        // the whole text; binary mode keeps the CRLF case's \r\n bytes as written.
        std::ofstream(path_, std::ios::binary) << text;
        return module_config::read(path_, settings);
    }

    std::string path_;
    // Collects what the code under test logs; the table clears it before each case so fragments
    // from earlier rows cannot match.
    rest_test::LogCapture log_;
};

TEST_F(ModuleConfigTest, Table) {
    // The values an untouched conf holds; a file of only comments and blank lines must leave all
    // of them as they are.
    const auto defaults = [](const conf& c) {
        EXPECT_EQ(c.url, "");
        EXPECT_EQ(c.timeout, 1);
        EXPECT_FALSE(c.enable_ssl);
        EXPECT_FALSE(c.curl_verbose);
        EXPECT_EQ(c.api_request_attempts_number, 5u);
        EXPECT_EQ(c.api_request_attempts_timeout, 1u);
    };
    // The full warning for 0; the other out-of-range rows match only its start. In the -1 row the
    // unsigned count shows up as 4294967295, and like 0 and 61 it falls back to 5.
    const std::string number_warning =
        "Selected value \"0\" for parameter api_request_attempts_number is out of range [1, 60]";
    const ConfigCase cases[] = {
        {"comments and empty lines", "# a comment\n\n   \n\t# indented comment\n", true, defaults,
         ""},
        {"full file, CRLF line ends",
         "url https://vm.example/\r\nemail a@b.c\r\npassword pw\r\nca_info /etc/ca.pem\r\n"
         "timeout 30\r\nenable_ssl yes\r\ncurl_verbose true\r\n"
         "api_request_attempts_number 60\r\napi_request_attempts_timeout 3\r\n",
         true,
         [](const conf& c) {
             // The url is expected to lose its trailing slash, and both "yes" and "true" switch a
             // boolean on.
             EXPECT_EQ(c.url, "https://vm.example");
             EXPECT_EQ(c.email, "a@b.c");
             EXPECT_EQ(c.password, "pw");
             EXPECT_EQ(c.ca_info, "/etc/ca.pem");
             EXPECT_EQ(c.timeout, 30);
             EXPECT_TRUE(c.enable_ssl);
             EXPECT_TRUE(c.curl_verbose);
             EXPECT_EQ(c.api_request_attempts_number, 60u);
             EXPECT_EQ(c.api_request_attempts_timeout, 3u);
         },
         ""},
        {"one slash removed", "url http://h//\n", true,
         [](const conf& c) { EXPECT_EQ(c.url, "http://h/"); }, ""},
        {"tab and blank runs", "email\t  me@x\n  ca_info   a   b\t\n", true,
         [](const conf& c) {
             // Runs of blanks and tabs inside a value shrink to one space and trailing blanks go;
             // the password row below keeps its inner blanks as written.
             EXPECT_EQ(c.email, "me@x");
             EXPECT_EQ(c.ca_info, "a b");
         },
         ""},
        {"password keeps inner blanks", "  password\t a  b\tc  \r\n", true,
         [](const conf& c) { EXPECT_EQ(c.password, "a  b\tc"); }, ""},
        {"hash inside a value and last line wins", "url http://a#b\nurl http://c#d\n", true,
         [](const conf& c) { EXPECT_EQ(c.url, "http://c#d"); }, ""},
        {"enable_ssl in capitals", "enable_ssl TRUE\n", false, nullptr,
         kSig + ": unrecognized value of enable_ssl option. Set it to \"true\" or \"false\""},
        {"curl_verbose odd values ignored", "curl_verbose YES\ncurl_verbose\n", true,
         [](const conf& c) { EXPECT_FALSE(c.curl_verbose); }, ""},
        {"curl_verbose switched off again", "curl_verbose yes\ncurl_verbose   no\n", true,
         [](const conf& c) { EXPECT_FALSE(c.curl_verbose); }, ""},
        {"key without value", "# one\n# two\nurl\n", false, nullptr,
         kSig + ": wrong definition in the config file: PATH, line: 3"},
        {"unknown key", "\n\nproxy http://p\n", false, nullptr,
         kSig + ": wrong definition in the config file: PATH, line: 3"},
        {"negative timeout", "timeout -5\n", true, [](const conf& c) { EXPECT_EQ(c.timeout, -5); },
         ""},
        {"timeout with trailing letters", "timeout 7s\n", true,
         [](const conf& c) { EXPECT_EQ(c.timeout, 7); }, ""},
        {"timeout not a number", "timeout soon\n", false, nullptr,
         kSig + ": invalid_argument exception occurred while parsing timeout value: timeout soon"},
        {"timeout too large", "timeout 12345678901\n", false, nullptr,
         kSig + ": out_of_range exception occurred while parsing timeout value:timeout "
                "12345678901"},
        {"attempts number 0", "api_request_attempts_number 0\n", true,
         [](const conf& c) { EXPECT_EQ(c.api_request_attempts_number, 5u); },
         number_warning + " \033[0m\n\033[1;33mWarning: The default value will be used: 5"},
        {"attempts number 61", "api_request_attempts_number 61\n", true,
         [](const conf& c) { EXPECT_EQ(c.api_request_attempts_number, 5u); },
         "Selected value \"61\" for parameter"},
        {"attempts number -1", "api_request_attempts_number -1\n", true,
         [](const conf& c) { EXPECT_EQ(c.api_request_attempts_number, 5u); },
         "Selected value \"4294967295\" for parameter"},
        {"attempts timeout 0", "api_request_attempts_timeout 0\n", true,
         [](const conf& c) { EXPECT_EQ(c.api_request_attempts_timeout, 1u); },
         "The default value will be used: 1"},
        {"attempts timeout not a number", "api_request_attempts_timeout x\n", false, nullptr,
         kSig + ": invalid_argument exception occurred while parsing api_request_attempts_timeout "
                "value: api_request_attempts_timeout x"},
        {"account in UTF-8", "email \xd0\xbc\xd1\x8b@x\npassword \xd0\xbf\xd0\xb0 \xd1\x80\n", true,
         [](const conf& c) { EXPECT_EQ(c.password, "\xd0\xbf\xd0\xb0 \xd1\x80"); }, ""},
        {"password not UTF-8", "url http://h\npassword caf\xe9\n", false, nullptr,
         kSig + ": the value of password is not valid UTF-8 text, so it cannot be sent to the "
                "platform"},
        {"email not UTF-8", "email \xff@x\n", false, nullptr,
         kSig + ": the value of email is not valid UTF-8 text, so it cannot be sent to the "
                "platform"},
        {"attempts number out of int range", "api_request_attempts_number 99999999999\n", false,
         nullptr,
         kSig + ": out_of_range exception occurred while parsing api_request_attempts_number "
                "value:api_request_attempts_number 99999999999"},
    };
    // Every row starts with an empty log and a default conf, so nothing carries over between rows;
    // SCOPED_TRACE names the row in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        conf settings;
        // On a mismatch the log is printed, which shows why read passed or failed.
        EXPECT_EQ(load(c.text, settings), c.loads) << log_.text();
        if (c.check) c.check(settings);
        std::string expected = c.log;
        // Only the first PATH is replaced; no fragment holds it twice.
        const auto at = expected.find("PATH");
        if (at != std::string::npos) expected.replace(at, 4, path_);
        // An empty fragment means the read may log nothing at all, not even a warning.
        if (expected.empty()) {
            EXPECT_EQ(log_.text(), "");
        } else {
            EXPECT_TRUE(log_.has(expected)) << log_.text();
        }
    }
}

TEST_F(ModuleConfigTest, FailureStopsReadingButKeepsEarlierValues) {
    conf settings;
    EXPECT_FALSE(load("url http://first\nenable_ssl maybe\nemail late@x\n", settings));
    EXPECT_EQ(settings.url, "http://first");
    EXPECT_EQ(settings.email, "");
}

TEST_F(ModuleConfigTest, MissingFileOrDirectory) {
    // A path with no such directory and a path that is a directory must both fail at opening, with
    // the same message naming the path.
    for (const std::string& path : {std::string("/nonexistent/kv.conf"), ::testing::TempDir()}) {
        SCOPED_TRACE(path);
        log_.clear();
        conf settings;
        EXPECT_FALSE(module_config::read(path, settings));
        EXPECT_TRUE(log_.has(kSig + ": failed to open config file located " + path));
    }
}

}  // namespace
