// The steps of a restore's deployment that stand on their own: the metadata adapted to the
// restore type, the time allowed for a disk's restoration and the following of platform tasks,
// against the stand-in platform.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "module/rest_test_support.h"

namespace {

namespace json = boost::json;

// The log lines of update_config_new_VM begin with this text, and the expected log lines below are
// built on it.
const std::string kUpdateSig =
    "int KvModuleIspVmmanager::update_config_new_VM(boost::json::object*, "
    "std::shared_ptr<curlAPI>)";

// Makes the protected members under test callable. It is built with default options and set up
// through conf in each test.
class RestoreModule : public KvModuleIspVmmanager {
  public:
    RestoreModule() : KvModuleIspVmmanager(KvModuleOptions()) {}
    using KvModuleIspVmmanager::calculate_timeout;
    using KvModuleIspVmmanager::check_task_status;
    using KvModuleIspVmmanager::conf;
    using KvModuleIspVmmanager::update_config_new_VM;
};

class RestoreStepsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { standin_ = new rest_test::Standin(); }
    static void TearDownTestSuite() {
        delete standin_;
        standin_ = nullptr;
    }

    void SetUp() override {
        standin_->call("reset");
        module_.conf.url = standin_->url();
        module_.conf.email = rest_test::Standin::kEmail;
        module_.conf.password = rest_test::Standin::kPassword;
        module_.conf.timeout = 5;
        client_ = std::make_shared<curlAPI>(module_.conf);
        ASSERT_EQ(client_->login(), 0);
    }

    // Whether the log holds the text; a coloured level puts its reset before a line end.
    bool logged(std::string text) const {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return log_.has(text);
    }

    static rest_test::Standin* standin_;
    RestoreModule module_;
    std::shared_ptr<curlAPI> client_;
    // Captures the module's log for logged() and for the failure messages.
    rest_test::LogCapture log_;
};

rest_test::Standin* RestoreStepsTest::standin_ = nullptr;

// The stored metadata of a machine with two disks, one interface and one address.
const char* const kStored = R"({"id":101,"name":"web","node":{"id":2,"ip_addr":"198.51.100.7"},
  "disks":[{"id":1001,"name":"sys","size_mib":20480,"storage":{"id":11,"name":"local-hdd"}},
           {"id":1002,"name":"data","size_mib":51200,"storage":{"id":11,"name":"local-hdd"}}],
  "interfaces":[{"mac_address":"52:54:00:00:00:02"}],"ipv4":[{"ip_addr":"10.20.0.12"}]})";

struct UpdateCase {
    const char* name;
    int32_t type;
    uint64_t storage;
    std::function<void(json::object&)> input;  // changes to the stored metadata
    // The code update_config_new_VM should return: 0 in the cases that succeed, 12 in every
    // failing one.
    int result;
    // Null in the failing cases, where the metadata is not compared at all.
    std::function<void(json::object&)> expected;  // changes the adaptation makes
    std::vector<std::string> log;                 // Errors expected, in full
};

// Uses at(), so a missing "disks" key or index throws rather than adding one.
json::value& disk(json::object& m, std::size_t i) {
    return m.at("disks").as_array().at(i);
}

void set_storages(json::object& m, uint64_t id) {
    for (auto& d : m.at("disks").as_array()) d.as_object().at("storage").as_object().at("id") = id;
}

TEST_F(RestoreStepsTest, UpdateConfigNewVm) {
    const auto none = [](json::object&) {};
    const auto keep_busy = [](json::object& m) {
        // For type 1, each ipv4 entry is expected to get without_allocation true.
        for (auto& a : m.at("ipv4").as_array()) a.as_object()["without_allocation"] = true;
    };
    const auto new_place = [](json::object& m) {
        m.at("interfaces").as_array().at(0).as_object().at("mac_address") = "52:54:00:aa:bb:cc";
        m.at("ipv4").as_array().at(0).as_object().at("ip_addr") = "10.0.0.9";
        m.at("node") = json::object{{"id", 1u}, {"ip_addr", "127.0.0.1"}};
    };
    // When an exception stops the adaptation, the metadata is logged after this prefix, following
    // the exception line.
    const std::string metadata_error = kUpdateSig + ": metadata: ";
    const UpdateCase cases[] = {
        {"type 1 keeps its addresses busy", 1, 0, none, 0, keep_busy, {}},
        {"type 1 on another storage",
         1,
         12,
         none,
         0,
         [&](json::object& m) {
             keep_busy(m);
             set_storages(m, 12);
         },
         {}},
        {"type 1 keeps a given without_allocation",
         1,
         0,
         [](json::object& m) {
             // The first address already has without_allocation false, so only the second gains
             // it. A given value is kept, not overwritten.
             m.at("ipv4") =
                 json::array{json::object{{"ip_addr", "a"}, {"without_allocation", false}},
                             json::object{{"ip_addr", "b"}}};
         },
         0,
         [](json::object& m) {
             m.at("ipv4").as_array().at(1).as_object()["without_allocation"] = true;
         },
         {}},
        {"type 2 changes nothing, storage ignored", 2, 12, none, 0, none, {}},
        {"type 3 on this node with new addresses", 3, 0, none, 0, new_place, {}},
        {"type 3 on another storage",
         3,
         5,
         none,
         0,
         [&](json::object& m) {
             new_place(m);
             set_storages(m, 5);
         },
         {}},
        {"type 3 with two interfaces",
         3,
         0,
         [](json::object& m) { m.at("interfaces").as_array().push_back(json::object{}); },
         12,
         nullptr,
         {kUpdateSig + ": VM metadata contains more than one interface\n"}},
        {"type 3 with two addresses",
         3,
         0,
         [](json::object& m) { m.at("ipv4").as_array().push_back(json::object{}); },
         12,
         nullptr,
         {kUpdateSig + ": VM metadata contains more than one IPv4 address\n"}},
        {"type 3 with an interface that is no object",
         3,
         0,
         [](json::object& m) { m.at("interfaces") = json::array{1}; },
         12,
         nullptr,
         {kUpdateSig + ": the only entry in interfaces array is not an object\n"}},
        {"type 3 with a node that is no object",
         3,
         0,
         [](json::object& m) { m.at("node") = "far"; },
         12,
         nullptr,
         {kUpdateSig + ": node is not an object\n"}},
        {"type 3 without interfaces",
         3,
         0,
         [](json::object& m) { m.at("interfaces") = json::array(); },
         12,
         nullptr,
         {kUpdateSig + ": exception: out of range\n", metadata_error}},
        {"type 3 with ipv4 no array",
         3,
         0,
         [](json::object& m) { m.at("ipv4") = 7; },
         12,
         nullptr,
         {kUpdateSig + ": ipv4 is not an array\n"}},
        {"unknown type", -1, 0, none, 12, nullptr, {kUpdateSig + ": unexpected restore type\n"}},
        {"type 4", 4, 0, none, 12, nullptr, {kUpdateSig + ": unexpected restore type\n"}},
        {"disks without storage",
         1,
         12,
         [](json::object& m) { disk(m, 1).as_object().erase("storage"); },
         12,
         nullptr,
         {kUpdateSig + ": exception: out of range\n", metadata_error}},
        {"disks no array",
         1,
         12,
         [](json::object& m) { m.at("disks") = json::object(); },
         12,
         nullptr,
         {kUpdateSig + "disks is not array\n"}},
        {"disk entry no object",
         1,
         12,
         [](json::object& m) { disk(m, 0) = "vda"; },
         12,
         nullptr,
         {kUpdateSig + "disks array entry is not an object\n"}},
        {"storage no object",
         1,
         12,
         [](json::object& m) { disk(m, 0).as_object()["storage"] = 1; },
         12,
         nullptr,
         {kUpdateSig + "storage is not an object\n"}},
        {"type 1 without ipv4",
         1,
         0,
         [](json::object& m) { m.erase("ipv4"); },
         12,
         nullptr,
         {kUpdateSig + ": exception: out of range\n", metadata_error}},
        {"type 1 with ipv4 no array",
         1,
         0,
         [](json::object& m) { m.at("ipv4") = "x"; },
         12,
         nullptr,
         {kUpdateSig + "ipv4 is not array\n"}},
        {"type 1 with an address that is no object",
         1,
         0,
         [](json::object& m) { m.at("ipv4") = json::array{"x"}; },
         12,
         nullptr,
         {kUpdateSig + ": ipv4 array entry is not an object\n"}},
    };
    // module_ is shared by every case, so conf is set again for each one, and the log is cleared
    // so the log checks only see that case's lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        module_.conf.restore_type = c.type;
        module_.conf.target_storage = c.storage;
        module_.conf.ip_address = "10.0.0.9";
        module_.conf.mac_address = "52:54:00:aa:bb:cc";
        json::object metadata = json::parse(kStored).as_object();
        c.input(metadata);
        // Copied after the case's input edits and before the call, so it holds the input that
        // c.expected then changes as the adaptation should.
        json::object expected = metadata;
        EXPECT_EQ(module_.update_config_new_VM(&metadata, client_), c.result) << log_.text();
        if (c.expected) {
            c.expected(expected);
            EXPECT_EQ(json::serialize(metadata), json::serialize(expected));
        }
        for (const auto& line : c.log) EXPECT_TRUE(logged(line)) << log_.text();
        // A case that expects no log lines also requires that the word "Error" appears nowhere in
        // the log.
        if (c.log.empty()) {
            EXPECT_EQ(log_.text().find("Error"), std::string::npos) << log_.text();
        }
    }
}

TEST_F(RestoreStepsTest, MetadataLoggedWithTheChangesMadeSoFar) {
    module_.conf.restore_type = 3;
    module_.conf.mac_address = "52:54:00:aa:bb:cc";
    json::object metadata = json::parse(kStored).as_object();
    // With no address, type 3 fails after the MAC has already been set. The metadata as logged,
    // and as left, keeps that change.
    metadata.at("ipv4") = json::array();
    EXPECT_EQ(module_.update_config_new_VM(&metadata, client_), 12);
    EXPECT_TRUE(logged(kUpdateSig + ": metadata: " + json::serialize(metadata))) << log_.text();
    EXPECT_NE(json::serialize(metadata).find("52:54:00:aa:bb:cc"), std::string::npos);
}

TEST_F(RestoreStepsTest, UpdateConfigFailsWithoutNodeInfo) {
    module_.conf.restore_type = 3;
    standin_->call("add_rule", {{"path", "/vm/v3/node"}, {"status", 500}});
    json::object metadata = json::parse(kStored).as_object();
    EXPECT_EQ(module_.update_config_new_VM(&metadata, client_), 12);
    EXPECT_TRUE(logged(kUpdateSig + ": unable to get node info\n")) << log_.text();
}

TEST_F(RestoreStepsTest, CalculateTimeout) {
    // Each timeout starts at 7. A refused size must return 12 and leave it at 7.
    const uint64_t refused = 7;  // the timeout is left as it was
    // Sizes from 1 to 1023 MiB get 300 s, 10 GiB gets 322 and 100 GiB gets 2327. The accepted
    // range ends just below 1048576 × 1024 MiB; from there up, and at 0 or below, the size is
    // refused.
    const std::pair<int64_t, uint64_t> cases[] = {
        // size in MiB, seconds
        {1, 300},
        {1023, 300},
        {10 * 1024, 322},
        {100 * 1024, 2327},
        {1048575ll * 1024, 219902197928ull},
        {1048576ll * 1024 - 1, 219902197928ull},
        // Sizes no disk has would allow a task for ever, or for centuries.
        {1048576ll * 1024, refused},
        {std::numeric_limits<int64_t>::max(), refused},
        {0, refused},
        {-5, refused},
    };
    json::array disks;
    for (const auto& c : cases) disks.push_back(json::object{{"name", "d"}, {"size_mib", c.first}});
    const auto host = standin_->call("add_vm", {{"name", "sizes"}, {"disks", disks}}).as_int64();
    std::string vm = std::to_string(host);
    json::array ids;
    const json::value state = standin_->call("snapshot");
    for (const auto& h : state.at("hosts").as_array()) {
        if (h.at("id").as_int64() == host) ids = h.at("disks").as_array();
    }
    ASSERT_EQ(ids.size(), std::size(cases));
    boost::property_tree::ptree metadata;
    // calculate_timeout reads the metadata the client fetched, not the JSON built here.
    ASSERT_EQ(client_->get_VM_config(vm, metadata), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        uint64_t timeout = refused;
        EXPECT_EQ(module_.calculate_timeout(metadata, std::to_string(ids[i].as_int64()), timeout),
                  cases[i].second == refused ? 12 : 0)
            << cases[i].first;
        EXPECT_EQ(timeout, cases[i].second) << cases[i].first;
    }
    // The log gives the size in GiB: 100 is the case of 100 × 1024 MiB, whose timeout is 2327.
    EXPECT_TRUE(logged("Selected timeout for disk's size 100 is 2327\n")) << log_.text();

    uint64_t untouched = 7;
    // A disk id the metadata does not hold also returns 12 and leaves the timeout alone.
    EXPECT_EQ(module_.calculate_timeout(metadata, "4242", untouched), 12);
    EXPECT_EQ(untouched, 7u);
    EXPECT_TRUE(
        logged("int KvModuleIspVmmanager::calculate_timeout(const boost::property_tree::ptree&, "
               "const string&, uint64_t&): the disk 4242 wasn't found\n"))
        << log_.text();
}

class TaskStatusTest : public RestoreStepsTest {
  protected:
    // Follows a new stop task whose polls answer the statuses of script (null: unanswered);
    // the stdout it printed goes to out.
    int follow(json::array script, uint64_t timeout, std::string& out) {
        standin_->call("set_task_script", {{"action", "stop"}, {"statuses", script}});
        std::string task;
        EXPECT_EQ(client_->stop_VM("101", task), 0);
        last_task_ = task;
        ::testing::internal::CaptureStdout();
        // Only stdout is captured here; messages check_task_status sends to the log appear in
        // log_, not in out.
        const int result = module_.check_task_status(client_, task, timeout);
        out = ::testing::internal::GetCapturedStdout();
        return result;
    }

    void SetUp() override {
        RestoreStepsTest::SetUp();
        // The last status printed is kept for the process: start each test from "complete".
        std::string out;
        // A task that completes at once leaves "complete" as the last status printed. The log is
        // cleared afterwards so that this run does not show up in the tests.
        follow(json::array{"complete"}, 1, out);
        log_.clear();
    }

    std::string last_task_;
};

TEST_F(TaskStatusTest, RepeatedStatusPrintedOnce) {
    std::string out;
    // Returns 0 on completion. The second "running" is not printed, and "complete" is followed by
    // the completion line.
    EXPECT_EQ(follow(json::array{"running", "running", "complete"}, 0, out), 0);
    const std::string& t = last_task_;
    EXPECT_EQ(out, "Task: " + t + " status: running\nTask: " + t + " status: complete\nTask " + t +
                       " was completed\n");
}

TEST_F(TaskStatusTest, Failed) {
    std::string out;
    // Returns 1 on failure. The "was failed" line goes to the log, not to stdout.
    EXPECT_EQ(follow(json::array{"running", "failed"}, 0, out), 1);
    const std::string& t = last_task_;
    EXPECT_EQ(out, "Task: " + t + " status: running\nTask: " + t + " status: failed\n");
    EXPECT_TRUE(logged("Task " + t + " was failed\n")) << log_.text();
}

TEST_F(TaskStatusTest, UnansweredUntilTheTimeOut) {
    std::string out;
    // A null status prints as an empty status. When the 2 s run out, the result is 2.
    EXPECT_EQ(follow(json::array{nullptr}, 2, out), 2);
    EXPECT_EQ(out,
              "Task: " + last_task_ + " status: \nThe task was broken due to timeout 2 sec... \n");
    // Two polls, one second apart.
    int polls = 0;
    for (const auto& r : standin_->requests()) {
        if (json::value_to<std::string>(r.at("path")).find(last_task_) != std::string::npos)
            ++polls;
    }
    EXPECT_EQ(polls, 2);
}

TEST_F(TaskStatusTest, RunningUntilTheTimeOut) {
    std::string out;
    // "running" is printed once even though the script keeps answering it for the whole second.
    EXPECT_EQ(follow(json::array{"running"}, 1, out), 2);
    EXPECT_EQ(out, "Task: " + last_task_ +
                       " status: running\nThe task was broken due to timeout 1 sec... \n");
}

TEST_F(TaskStatusTest, PreviousStatusSpansTasks) {
    std::string out;
    EXPECT_EQ(follow(json::array{"running", "complete"}, 0, out), 0);
    const std::string first = last_task_;
    // The second task's first status is the last one printed: it is not printed again.
    EXPECT_EQ(follow(json::array{"complete"}, 0, out), 0);
    // Only the completion line is printed, because "complete" was the last status of the previous
    // task.
    EXPECT_EQ(out, "Task " + last_task_ + " was completed\n");
    EXPECT_NE(first, last_task_);
}

}  // namespace
