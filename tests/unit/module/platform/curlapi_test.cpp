/*
 * Exercises curlAPI against rest_test::Standin, a local HTTP server started once for the whole
 * suite, which the tests steer through call (rules, redirects, metadata styles, task plans) and
 * whose received requests they read back. Each test resets the server, gets its own temporary
 * directory and mostly works with a client that has already logged in. The tests cover refusal
 * before login, resend counting on 503, when a 4xx marks a request refused, node and disk lookups,
 * how the metadata is cut out of the answer and saved, machine lifecycles run as tasks, refusal of
 * deeply nested JSON, the rules for following redirects, and json_escaped.
 */
#include "isp_vmmanager/platform/curlapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/exceptions.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/bounded_json.h"
#include "common/file_descriptor.h"
#include "common/temporary_directory.h"
#include "module/rest_test_support.h"

namespace {

namespace json = boost::json;
using boost::property_tree::ptree;

class CurlApiTest : public ::testing::Test {
  protected:
    // A stand-in that does not start fails every case, with the reason; nothing is skipped.
    static void SetUpTestSuite() {
        // A start failure is kept rather than thrown out of the suite setup, so SetUp can fail
        // each test with the reason.
        try {
            standin_ = new rest_test::Standin();
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete standin_;
        standin_ = nullptr;
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body; the test is reported as
        // failed, with start_error_ as the message.
        ASSERT_NE(standin_, nullptr) << start_error_;
        // Clears what earlier tests set up and sent, so request counts such as the empty list in
        // NothingGoesOutBeforeLogin start from zero.
        standin_->call("reset");
        dir_ = kv_files::TemporaryDirectory::create("curlapi_test.");
    }

    // A path in the test's own directory: the tests of this suite run side by side.
    std::string file_path(const std::string& name) const { return dir_.path() + "/" + name; }

    // Points a client at the running server with the credentials it accepts.
    static conf settings() {
        conf c;
        c.url = standin_->url();
        c.email = rest_test::Standin::kEmail;
        c.password = rest_test::Standin::kPassword;
        c.timeout = 5;
        c.api_request_attempts_timeout = 1;
        return c;
    }

    // A client that has logged in.
    static std::unique_ptr<curlAPI> client() {
        auto api = std::make_unique<curlAPI>(settings());
        if (api->login() != 0) throw std::runtime_error("login failed");
        return api;
    }

    // Makes the server answer the next `times` requests to path with status and body. Rules added
    // one after another for a path are used in that order, as the 503-then-404 case depends on. A
    // json::string body is used where the exact answer text matters.
    static void rule(const std::string& path, int status, json::value body, int times = 1) {
        standin_->call("add_rule",
                       {{"path", path}, {"status", status}, {"body", body}, {"times", times}});
    }

    // Saves the client's last fetched metadata and returns its bytes, removing the file so a later
    // call in the same test does not read leftovers.
    std::string saved(curlAPI& api) const {
        const std::string file = file_path("saved.vm.config");
        EXPECT_EQ(api.save_VM_config(file), 0);
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(file.c_str());
        return text.str();
    }

    static rest_test::Standin* standin_;
    static std::string start_error_;
    rest_test::LogCapture log_;
    kv_files::TemporaryDirectory dir_;
};

rest_test::Standin* CurlApiTest::standin_ = nullptr;
std::string CurlApiTest::start_error_;

// boost::json::value_to throws when the value is not a JSON string.
std::string text_of(const json::value& value) {
    return json::value_to<std::string>(value);
}

// Without a login, get_VM_list fails while the request is being built: three lines are logged and
// the server receives nothing.
TEST_F(CurlApiTest, NothingGoesOutBeforeLogin) {
    curlAPI api(settings());
    std::vector<ips_vmmanager_vm_info> list;
    EXPECT_EQ(api.get_VM_list(list), 1);
    EXPECT_TRUE(
        log_.has("int curlAPI::construct_http_request(const string&, const RequestType&, "
                 "const string&): login first before sending any requests"));
    EXPECT_TRUE(
        log_.has("Error occurred while construcing a request to /vm/v3/host, request "
                 "type: 0"));
    EXPECT_TRUE(log_.has("Unable to get VM list"));
    EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(CurlApiTest, ResendCountStartsAgainForEachRequest) {
    conf c = settings();
    c.api_request_attempts_number = 2;
    c.api_request_attempts_timeout = 0;
    curlAPI api(c);
    ASSERT_EQ(api.login(), 0);
    // With times nullptr, every version request gets 503. With 2 attempts, each call sends 3
    // requests and logs "Received code 503" twice, so 1 login + 3 + 3 = 7 requests and 4 lines in
    // all; had the count carried over, the second call would send fewer.
    standin_->call("add_rule", {{"path", "/vm/v3/version"}, {"status", 503}, {"times", nullptr}});
    std::string panel, version;
    EXPECT_EQ(api.version(panel, version), 1);
    EXPECT_EQ(api.version(panel, version), 1);
    EXPECT_EQ(standin_->requests().size(), 1u + 3u + 3u);
    std::size_t resends = 0;
    // Steps one character past each match so find moves on to the next one.
    for (std::size_t at = 0; (at = log_.text().find("Received code 503", at)) != std::string::npos;
         ++at) {
        ++resends;
    }
    EXPECT_EQ(resends, 4u);
    EXPECT_TRUE(log_.has("The request failed with code 503 after 2 attempts"));
}

// A request answered 4xx did nothing, unless an earlier attempt of it went unanswered (503),
// which the platform may have carried out before the resend found its work done.
TEST_F(CurlApiTest, ARequestIsRefusedOnlyWhenNoAttemptOfItMayHaveActed) {
    conf c = settings();
    c.api_request_attempts_number = 2;
    c.api_request_attempts_timeout = 0;
    curlAPI api(c);
    ASSERT_EQ(api.login(), 0);
    std::string panel, version;
    // A lone 400 means nothing was done: refused.
    rule("/vm/v3/version", 400, json::object{});
    EXPECT_EQ(api.version(panel, version), 1);
    EXPECT_TRUE(api.last_refused());
    // The 503 attempt may have acted before the resend got 404, so the call fails but is not
    // marked refused.
    rule("/vm/v3/version", 503, json::object{});
    rule("/vm/v3/version", 404, json::object{});
    EXPECT_EQ(api.version(panel, version), 1);
    EXPECT_FALSE(api.last_refused());
    // 500 is not a 4xx, so it never counts as refused.
    rule("/vm/v3/version", 500, json::object{});
    EXPECT_EQ(api.version(panel, version), 1);
    EXPECT_FALSE(api.last_refused());
}

TEST_F(CurlApiTest, LoginAnswerWithoutTokenFails) {
    // A 200 answer with an id but no token.
    rule("/auth/v4/public/token", 200, {{"id", 1}});
    curlAPI api(settings());
    EXPECT_EQ(api.login(), 1);
    EXPECT_TRUE(log_.has("int curlAPI::login(): ptree exception: No such node (token)"));
    std::string panel, version;
    // The failed login left the client logged out, so this call sends nothing and the login
    // request is the only one received.
    EXPECT_EQ(api.version(panel, version), 1);  // still not logged in
    EXPECT_EQ(standin_->requests().size(), 1u);
}

TEST_F(CurlApiTest, NodeOfThisHost) {
    auto api = client();
    std::string ip;
    uint64_t id = 0;
    // The server's default node list holds one node, id 1, on the loopback address.
    ASSERT_EQ(api->get_node_info(ip, id), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(id, 1u);

    // The first local node in list order counts, and old pairs stay in front.
    json::array nodes{
        {{"id", 4}, {"ip", "198.51.100.9"}, {"storages", json::array{{{"id", 40}, {"name", "x"}}}}},
        {{"id", 5}, {"ip", "127.0.0.1"}, {"storages", json::array{{{"id", 50}, {"name", "a"}}}}},
        {{"id", 6}, {"ip", "127.0.0.1"}, {"storages", json::array{{{"id", 60}, {"name", "b"}}}}}};
    // Two answers, since get_node_info and get_node_storages each fetch the node list.
    rule("/vm/v3/node", 200, {{"list", nodes}}, 2);
    ASSERT_EQ(api->get_node_info(ip, id), 0);
    EXPECT_EQ(id, 5u);
    std::vector<std::pair<uint64_t, std::string>> storages{{99, "old"}};
    // Only node 5's storage is added; node 6 shares the address but comes later.
    ASSERT_EQ(api->get_node_storages(storages), 0);
    EXPECT_EQ(storages, (std::vector<std::pair<uint64_t, std::string>>{{99, "old"}, {50, "a"}}));
}

TEST_F(CurlApiTest, NoNodeOfThisHost) {
    auto api = client();
    // The only listed node has another address; times 2 again covers both lookups.
    rule("/vm/v3/node", 200, {{"list", json::array{{{"id", 4}, {"ip", "198.51.100.9"}}}}}, 2);
    std::string ip;
    uint64_t id = 0;
    EXPECT_EQ(api->get_node_info(ip, id), 1);
    EXPECT_TRUE(
        log_.has("int curlAPI::get_node_info(std::string&, uint64_t&): unable to find "
                 "info about current node"));
    std::vector<std::pair<uint64_t, std::string>> storages;
    // Failing to find the node leaves the vector untouched, here empty.
    EXPECT_EQ(api->get_node_storages(storages), 1);
    EXPECT_TRUE(storages.empty());
}

// How the platform writes the metadata answer, and what the client keeps of it.
struct MetadataCase {
    const char* style;
    // What get_VM_config must return: 6 when the metadata pattern is absent.
    int result;
    const char* kept_prefix;  // the start of the saved text, when kept
    // A log fragment that must appear, or nullptr for no log check.
    const char* log;
};

TEST_F(CurlApiTest, MetadataIsCutOutOfTheAnswer) {
    const MetadataCase cases[] = {
        {"compact", 0, "{\"id\":101,", nullptr},
        {"blank", 0, " {\"id\":101,", nullptr},
        // Not the last member, or a pretty answer: the text cut out is no object, so the metadata
        // member of the parsed answer is kept, written anew.
        {"not_last", 0, "{\"id\":101,", nullptr},
        {"pretty", 0, "{\"id\":101,", nullptr},
        {"absent", 6, nullptr,
         "int curlAPI::get_VM_config(const string&, boost::property_tree::ptree&)metadata pattern "
         "is not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        // Makes the server write the same metadata in the named style; a fresh client per style
        // keeps one case's saved metadata out of the next.
        standin_->call("set_metadata_style", {{"style", c.style}});
        log_.clear();
        auto api = client();
        ptree metadata;
        ASSERT_EQ(api->get_VM_config("101", metadata), c.result) << log_.text();
        if (c.log != nullptr) {
            EXPECT_TRUE(log_.has(c.log)) << log_.text();
        }
        // A failed read has nothing to save.
        if (c.result != 0) continue;
        EXPECT_EQ(metadata.get<std::string>("internal_name"), "101_web");
        const std::string text = saved(*api);
        // rfind with position 0 can only match at the start, so this is a prefix test; the "blank"
        // style keeps the leading space it was cut with.
        EXPECT_EQ(text.rfind(c.kept_prefix, 0), 0u) << text;
        const json::value kept = json::parse(text);
        EXPECT_EQ(kept.at("disks").as_array().size(), 2u);
        // The saved text ends at the object's closing brace, without a trailing newline.
        EXPECT_NE(text.back(), '\n');
        EXPECT_EQ(text.back(), '}');
    }
}

TEST_F(CurlApiTest, CompactAnswerKeepsExactlyTheObject) {
    const std::string object = R"({"id":7,"name":"n","disks":[]})";
    // A compact answer with the object as its only member.
    rule("/vm/v3/host/7/metadata", 200, json::string("{\"metadata\":" + object + "}"));
    auto api = client();
    ptree metadata;
    ASSERT_EQ(api->get_VM_config("7", metadata), 0);
    // The saved file is byte for byte the object text from the answer, not a rewrite of the parsed
    // tree.
    EXPECT_EQ(saved(*api), object);
}

TEST_F(CurlApiTest, SavingReplacesAFileAndReportsAnUnwritablePath) {
    auto api = client();
    ptree metadata;
    ASSERT_EQ(api->get_VM_config("103", metadata), 0);
    const std::string file = file_path("replace.vm.config");
    {
        // 100000 bytes of filler, far longer than the metadata: leftovers past its end would make
        // the parse below fail.
        std::ofstream old(file);
        old << std::string(100000, 'x');
    }
    ASSERT_EQ(api->save_VM_config(file), 0);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(json::parse(text.str()).at("id").as_int64(), 103);
    std::remove(file.c_str());

    // A directory that does not exist: save returns 1 and names the path.
    EXPECT_EQ(api->save_VM_config("/nonexistent-dir/vm.config"), 1);
    EXPECT_TRUE(
        log_.has("int curlAPI::save_VM_config(const string&) const: failed to open "
                 "/nonexistent-dir/vm.config"));
}

// The metadata goes into the file its descriptor stands for, whatever its name names meanwhile
// (a link put there after the file was made).
TEST_F(CurlApiTest, SavingThroughADescriptorWritesTheFileItMade) {
    auto api = client();
    ptree metadata;
    ASSERT_EQ(api->get_VM_config("103", metadata), 0);
    const std::string file = file_path("fd.vm.config");
    const std::string moved = file_path("fd.vm.config.moved");
    const std::string outside = file_path("outside");
    std::ofstream(outside) << "kept";
    // O_EXCL makes sure the file is new. It is then renamed and a symlink to outside put at its
    // old name, so a save that reopened the name would write into outside.
    kv_files::FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), file.c_str()), 0);
    // The metadata must land in moved, the file behind fd, while outside still holds "kept".
    ASSERT_EQ(api->save_VM_config(fd.get(), file), 0);
    std::ifstream in(moved);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(json::parse(text.str()).at("id").as_int64(), 103);
    std::ifstream kept(outside);
    std::stringstream kept_text;
    kept_text << kept.rdbuf();
    EXPECT_EQ(kept_text.str(), "kept");
    for (const auto& path : {file, moved, outside}) std::remove(path.c_str());
}

TEST_F(CurlApiTest, SingleValuesOfAMachine) {
    auto api = client();
    // Keys with a dot reach into nested members, as node.ip_addr does.
    EXPECT_EQ(api->get_value_from_VM_config("101", "state"), "active");
    EXPECT_EQ(api->get_value_from_VM_config("102", "node.ip_addr"), "198.51.100.7");
    // A missing key lets the property tree's ptree_bad_path escape.
    EXPECT_THROW(api->get_value_from_VM_config("101", "no_such_key"),
                 boost::property_tree::ptree_bad_path);
    // An unknown machine fails with a runtime_error whose text is fixed, after the error is
    // logged.
    try {
        api->get_value_from_VM_config("999", "state");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "http code exception");
    }
    EXPECT_TRUE(log_.has("Unable to get specific key from VM config"));
}

// Follows a task to its end; the status that ended it.
std::string finish(curlAPI& api, const std::string& task) {
    // Polls while get_task_state returns false (success) and the status is "running", at most 10
    // times. It returns the first other status, the status last read, or "unset" if the first poll
    // already failed.
    std::string status = "unset";
    for (int poll = 0; poll < 10 && !api.get_task_state(task, status); ++poll) {
        if (status != "running") return status;
    }
    return status;
}

TEST_F(CurlApiTest, MachineLifecycleThroughTasks) {
    auto api = client();
    std::string task;
    ASSERT_EQ(api->start_VM("103", task), 0);
    std::string status = "unset";
    // The first poll right after start_VM must still find the task running.
    ASSERT_FALSE(api->get_task_state(task, status));
    EXPECT_EQ(status, "running");
    EXPECT_EQ(finish(*api, task), "complete");
    EXPECT_EQ(api->get_value_from_VM_config("103", "state"), "active");

    ASSERT_EQ(api->stop_VM("103", task), 0);
    EXPECT_EQ(finish(*api, task), "complete");
    EXPECT_EQ(api->get_value_from_VM_config("103", "state"), "stopped");

    ptree metadata;
    ASSERT_EQ(api->get_VM_config("103", metadata), 0);
    std::string id;
    // The metadata of 103, saved to text, is sent to create_VM; the new machine, reached by the id
    // it returns, carries 103's name.
    ASSERT_EQ(api->create_VM(saved(*api), id, task), 0);
    EXPECT_EQ(finish(*api, task), "complete");
    EXPECT_EQ(api->get_value_from_VM_config(id, "name"), "mail");

    ASSERT_EQ(api->delete_VM(id, task), 0);
    EXPECT_EQ(finish(*api, task), "complete");
    const json::array sent = standin_->requests();
    bool deleted = false;
    for (const auto& r : sent) {
        // The DELETE path must carry keep_ip_busy=true in its query.
        if (text_of(r.at("method")) == "DELETE") {
            EXPECT_EQ(text_of(r.at("path")), "/vm/v3/host/" + id + "?keep_ip_busy=true");
            deleted = true;
        }
    }
    EXPECT_TRUE(deleted);
}

TEST_F(CurlApiTest, TaskFailuresAndUnknownTasks) {
    // Stop tasks need no polls and end as failed.
    standin_->call("set_task_plan", {{"polls", 0}, {"outcome", {{"stop", "failed"}}}});
    auto api = client();
    std::string task;
    ASSERT_EQ(api->stop_VM("101", task), 0);
    EXPECT_EQ(finish(*api, task), "failed");

    std::string status = "before";
    // An unknown task id fails and leaves status as it was.
    EXPECT_TRUE(api->get_task_state("no-such-task", status));
    EXPECT_EQ(status, "before");
    EXPECT_TRUE(
        log_.has("bool curlAPI::get_task_state(std::string, std::string&): consul_id "
                 "no-such-task is not found in tasks list"));
    const std::size_t sent = standin_->requests().size();
    // A value outside the actions the client handles fails before any request goes out.
    EXPECT_EQ(api->manipulate_host(static_cast<HostActionType>(7), "101", task), 1);
    EXPECT_TRUE(log_.has(": unrecognized action"));
    EXPECT_EQ(standin_->requests().size(), sent);
}

TEST_F(CurlApiTest, DiskTargetsAndSizes) {
    auto api = client();
    std::map<std::string, std::string> targets{{"stale", "vdz"}};
    const std::size_t sent = standin_->requests().size();
    ASSERT_EQ(api->get_disk_targets(targets), 0);
    EXPECT_EQ(standin_->requests().size(), sent + 1) << "one request for the whole list";
    EXPECT_EQ(targets.at("1001"), "vda");
    EXPECT_EQ(targets.at("1002"), "vdb");
    // The map is replaced, not merged: the stale entry is gone.
    EXPECT_EQ(targets.count("stale"), 0u);
    // A disk listed twice has two target devices: none of them can be relied on.
    rule("/vm/v3/disk", 200,
         json::string(
             R"({"list":[{"id":1001,"target_dev":"vda"},{"id":1001,"target_dev":"vdb"}]})"));
    EXPECT_EQ(api->get_disk_targets(targets), 1);
    EXPECT_TRUE(
        log_.has("int curlAPI::get_disk_targets(std::map<std::string, std::string>&): the disk "
                 "1001 is listed twice"));
    EXPECT_EQ(targets.at("1002"), "vdb") << "the targets read before stay";

    uint64_t size = 0;
    ASSERT_EQ(api->get_disk_size("101", "1002", size), 0);
    EXPECT_EQ(size, 51200u);
    // 12 comes back for a missing disk, for an unknown machine, for a size that is not a number
    // and for a negative size.
    EXPECT_EQ(api->get_disk_size("101", "4242", size), 12);
    EXPECT_TRUE(
        log_.has("int curlAPI::get_disk_size(const string&, const string&, uint64_t&): "
                 "the disk 4242 wasn't found"));
    EXPECT_EQ(api->get_disk_size("999", "1002", size), 12);
    EXPECT_TRUE(log_.has("uint64_t&): failed to get VM config"));
    rule("/vm/v3/host/101/metadata", 200,
         json::string(R"({"metadata":{"disks":[{"id":1002,"size_mib":"big"}]}})"));
    EXPECT_EQ(api->get_disk_size("101", "1002", size), 12);
    EXPECT_TRUE(log_.has("uint64_t&): ptree exception: "));
    // The property tree's reader would give 2^64 - 5.
    rule("/vm/v3/host/101/metadata", 200,
         json::string(R"({"metadata":{"disks":[{"id":1002,"size_mib":-5}]}})"));
    // Set beforehand to show that a refused size leaves the output as it was.
    size = 7;
    EXPECT_EQ(api->get_disk_size("101", "1002", size), 12);
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(log_.has("uint64_t&): the size of the disk 1002 is not a whole number of MiB: -5"));
}

TEST_F(CurlApiTest, RestoreFromAnImageWhoseNameNeedsEscaping) {
    // The name holds quotes and a backslash, so the request body must escape it for the server to
    // record the exact path.
    const std::string image = file_path("disk \"one\" \\ image.raw");
    {
        std::ofstream out(image, std::ios::binary);
        out << "disk image bytes";
    }
    auto api = client();
    std::string task;
    ASSERT_EQ(api->restore_image("1001", image, task), 0) << log_.text();
    EXPECT_EQ(finish(*api, task), "complete");
    const json::value state = standin_->call("snapshot");
    bool restored = false;
    for (const auto& disk : state.at("disks").as_array()) {
        if (disk.at("id").as_int64() == 1001) {
            EXPECT_EQ(text_of(disk.at("restored_from")), image);
            restored = true;
        }
    }
    EXPECT_TRUE(restored);
    std::remove(image.c_str());

    // A path with no file behind it fails and is logged.
    EXPECT_EQ(api->restore_image("1001", "/no/such/image", task), 1);
    EXPECT_TRUE(log_.has("Unable to restore disk from image"));
}

// An object nested depth levels deep around innermost: {"a":{"a":...innermost...}}.
std::string nested(std::size_t depth, const std::string& innermost) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += innermost;
    text.append(depth, '}');
    return text;
}

TEST_F(CurlApiTest, MetadataNestedDeeplyIsAccepted) {
    // Both depths must be read and saved byte for byte; a fresh client per depth keeps the first
    // metadata out of the second check.
    for (const std::size_t depth : {std::size_t{40}, std::size_t{900}}) {
        SCOPED_TRACE(depth);
        const std::string object = "{\"id\":7,\"deep\":" + nested(depth, "1") + "}";
        rule("/vm/v3/host/7/metadata", 200, json::string("{\"metadata\":" + object + "}"));
        auto api = client();
        ptree metadata;
        ASSERT_EQ(api->get_VM_config("7", metadata), 0) << log_.text();
        EXPECT_EQ(metadata.get<std::string>("id"), "7");
        EXPECT_EQ(saved(*api), object);
    }
}

// Answers nested far too deep are refused as JSON errors; none of them may crash the client.
TEST_F(CurlApiTest, HostileNestingIsRefused) {
    // 100000 levels. Each place that parses an answer (version, host list, metadata, a 4xx error
    // body, login) must fail with the same depth message.
    const std::string deep = nested(100000, "1");
    const std::string refused = "ptree exception: <unspecified file>(1): nesting deeper than " +
                                std::to_string(kv_json::kMaxDepth) + " levels";
    auto api = client();
    std::string panel, version;

    rule("/vm/v3/version", 200, json::string(deep));
    EXPECT_EQ(api->version(panel, version), 1);
    EXPECT_TRUE(log_.has("int curlAPI::version(std::string&, std::string&): " + refused));

    rule("/vm/v3/host", 200, json::string("{\"list\":[" + deep + "]}"));
    std::vector<ips_vmmanager_vm_info> list;
    EXPECT_EQ(api->get_VM_list(list), 1);
    EXPECT_TRUE(
        log_.has("int curlAPI::get_VM_list(std::vector<ips_vmmanager_vm_info>&): " + refused));

    rule("/vm/v3/host/7/metadata", 200, json::string("{\"metadata\":" + deep + "}"));
    ptree metadata;
    EXPECT_EQ(api->get_VM_config("7", metadata), 1);
    EXPECT_TRUE(log_.has("boost::property_tree::ptree&): " + refused));

    rule("/vm/v3/version", 400, json::string("{\"error\":" + deep + "}"));
    EXPECT_EQ(api->version(panel, version), 1);
    EXPECT_TRUE(log_.has("int curlAPI::check_http_code(bool): " + refused));

    // 100000 unclosed '[' exceed the depth limit before the end of the text is reached, so the
    // nesting message, not a syntax error, is expected.
    rule("/auth/v4/public/token", 200, json::string(std::string(100000, '[')));
    conf verbose = settings();
    verbose.curl_verbose = true;
    curlAPI fresh(verbose);
    EXPECT_EQ(fresh.login(), 1);
    EXPECT_TRUE(log_.has("int curlAPI::login(): " + refused));
}

void redirect(rest_test::Standin& standin, const std::string& path, int status,
              const std::string& location, const std::string& method = "") {
    json::object args{{"path", path}, {"status", status}, {"location", location}};
    // The method goes to the server only when one is given.
    if (!method.empty()) args["method"] = method;
    standin.call("add_redirect", std::move(args));
}

// The requests a stand-in received as "METHOD path" lines, each with whether it carried a
// token header.
std::vector<std::string> received(rest_test::Standin& standin) {
    std::vector<std::string> lines;
    for (const auto& r : standin.requests()) {
        // The token header must be on every request after login and missing from the login POST
        // itself.
        const bool token = r.at("headers").as_object().contains("x-xsrf-token");
        lines.push_back(text_of(r.at("method")) + " " + text_of(r.at("path")) +
                        (token ? " +token" : ""));
    }
    return lines;
}

TEST_F(CurlApiTest, GetFollowsARedirectWithinThePlatform) {
    auto api = client();
    // A 302 to another path on the same origin, for a GET.
    redirect(*standin_, "/vm/v3/version", 302, standin_->url() + "/vm/v3/version?moved=1");
    std::string panel, version;
    ASSERT_EQ(api->version(panel, version), 0);
    EXPECT_EQ(panel, "vmmanager");
    // The followed GET carries the token as well.
    EXPECT_EQ(received(*standin_),
              (std::vector<std::string>{"POST /auth/v4/public/token", "GET /vm/v3/version +token",
                                        "GET /vm/v3/version?moved=1 +token"}));
}

struct RefusedRedirect {
    const char* name;
    RequestType type;
    std::string path;
    int status;
    std::string location;
    std::string error;  // after "the answer to the request to <path> redirects it "
};

// Whatever the redirect points at, the request fails at the answer that redirects it: nothing
// goes to another origin, and no changing request is sent again anywhere.
TEST_F(CurlApiTest, RedirectsThatFailTheRequest) {
    // Its url differs in port from the main server's, so it is another origin.
    rest_test::Standin elsewhere;  // another port of 127.0.0.1
    const std::string here = standin_->url();
    // The port after the url's last ':', for building urls that keep the port but change host or
    // scheme.
    const std::string port = here.substr(here.rfind(':') + 1);
    const std::vector<RefusedRedirect> cases = {
        {"another port", RequestType::Get, "/vm/v3/version", 302,
         elsewhere.url() + "/vm/v3/version", ", which is not the platform's origin " + here},
        {"another host", RequestType::Get, "/vm/v3/version", 302,
         "http://localhost:" + port + "/vm/v3/version",
         ", which is not the platform's origin " + here},
        {"another scheme", RequestType::Get, "/vm/v3/version", 301,
         "https://127.0.0.1:" + port + "/vm/v3/version",
         ", which is not the platform's origin " + here},
        {"DELETE", RequestType::Delete, "/vm/v3/host/101", 307, here + "/vm/v3/host/103",
         "; only a GET request is redirected"},
        {"POST", RequestType::Post, "/vm/v3/host/101/stop", 308, here + "/vm/v3/host/103/stop",
         "; only a GET request is redirected"},
        {"POST to another port", RequestType::Post, "/vm/v3/host/101/stop", 302,
         elsewhere.url() + "/vm/v3/host/101/stop", "; only a GET request is redirected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_->call("reset");
        elsewhere.call("reset");
        log_.clear();
        auto api = client();
        // Turns the request type into the method name the server records.
        const char* method = c.type == RequestType::Get      ? "GET"
                             : c.type == RequestType::Delete ? "DELETE"
                                                             : "POST";
        redirect(*standin_, c.path, c.status, c.location, method);
        EXPECT_EQ(api->process_curl_api_request(c.path, c.type, "", false), 1);
        EXPECT_TRUE(
            log_.has("int curlAPI::follow_redirect(const string&, const RequestType&, "
                     "unsigned int&): the answer to the request to " +
                     c.path + " redirects it (HTTP " + std::to_string(c.status) + ") to " +
                     c.location + c.error))
            << log_.text();
        EXPECT_TRUE(log_.has("Faulty http code for request to " + c.path)) << log_.text();
        // Only the login and the first request reached the server; the redirect target was never
        // asked.
        EXPECT_EQ(received(*standin_),
                  (std::vector<std::string>{"POST /auth/v4/public/token",
                                            std::string(method) + " " + c.path + " +token"}));
        EXPECT_TRUE(elsewhere.requests().empty());
        // Still 3 hosts, so no redirected DELETE was carried out at either path.
        const json::array hosts = standin_->call("snapshot").at("hosts").as_array();
        EXPECT_EQ(hosts.size(), 3u);
    }
}

TEST_F(CurlApiTest, RedirectsEndAfterFiveHops) {
    auto api = client();
    // A rule with no end whose answers redirect the version request to itself.
    standin_->call("add_rule", {{"path", "/vm/v3/version"},
                                {"status", 302},
                                {"times", nullptr},
                                {"headers", {{"Location", standin_->url() + "/vm/v3/version"}}}});
    std::string panel, version;
    EXPECT_EQ(api->version(panel, version), 1);
    // The first request plus five followed hops make 6 version requests, plus the login: 7; the
    // client then gives up.
    EXPECT_EQ(received(*standin_).size(), 1u + 6u);
    EXPECT_TRUE(log_.has("the request to /vm/v3/version was redirected more than 5 times"));
}

TEST(JsonEscaped, QuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(json_escaped("plain"), "plain");
    EXPECT_EQ(json_escaped("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(json_escaped("l1\nl2\tx\r\x01"), "l1\\nl2\\tx\\r\\u0001");
    // Non-ASCII UTF-8 text passes through unchanged.
    EXPECT_EQ(json_escaped("пароль"), "пароль");
}

}  // namespace
