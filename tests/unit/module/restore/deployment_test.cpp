// A whole deployment of a new machine against the stand-in platform, and what a shutdown that
// lands once it has ended says of its changes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/temporary_directory.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"
#include "module/rest_test_support.h"

namespace {

namespace json = boost::json;

class DeploymentModule : public KvModuleIspVmmanager {
  public:
    explicit DeploymentModule(KvModuleOptions options) : KvModuleIspVmmanager(options) {}
    using KvModuleIspVmmanager::conf;
    using KvModuleIspVmmanager::deployment;
    using KvModuleIspVmmanager::handle_shutdown_signal;
};

// Machine 101 of the stand-in as a backup stores it, with its disk record and two raw images.
void write_backup(const std::string& directory) {
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream out(directory + "/" + name, std::ios::binary);
        out << text;
    };
    write("vm.config",
          R"({"id":101,"name":"web","node":{"id":1,"ip_addr":"127.0.0.1"},"disks":[)"
          R"({"id":1001,"name":"sys","size_mib":20480,"boot_order":1,"storage":{"id":11}},)"
          R"({"id":1002,"name":"data","size_mib":51200,"boot_order":2,"storage":{"id":11}}],)"
          R"("interfaces":[{"mac_address":"52:54:00:00:00:02"}],"ipv4":[{"ip_addr":"10.0.0.2"}]})");
    write("vm.disks",
          R"({"version":1,"disks":[)"
          R"({"id":1001,"name":"sys","image":"vda","format":"raw","virtual_size":1024},)"
          R"({"id":1002,"name":"data","image":"vdb","format":"raw","virtual_size":1024}]})");
    write("vda", std::string(1024, 's'));
    write("vdb", std::string(1024, 'd'));
}

class DeploymentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { standin_ = new rest_test::Standin(); }
    static void TearDownTestSuite() {
        delete standin_;
        standin_ = nullptr;
    }

    void SetUp() override { start_case(); }

    // A new case: the platform as it starts, and a backup unpacked into a directory of its own
    // (the previous case's directory goes).
    void start_case() {
        standin_->call("reset");
        standin_->call("set_task_plan", {{"polls", 0}});
        directory_ = kv_files::TemporaryDirectory::create("kv-deployment-");
        write_backup(directory_.path());
    }

    std::unique_ptr<DeploymentModule> module() const {
        KvModuleOptions options;
        options.tmp_operation_directory = directory_.path();
        auto made = std::make_unique<DeploymentModule>(options);
        made->conf.url = standin_->url();
        made->conf.email = rest_test::Standin::kEmail;
        made->conf.password = rest_test::Standin::kPassword;
        made->conf.timeout = 5;
        made->conf.restore_type = 3;
        made->conf.ip_address = "10.0.0.9";
        made->conf.mac_address = "52:54:00:aa:bb:cc";
        return made;
    }

    static rest_test::Standin* standin_;
    kv_files::TemporaryDirectory directory_;
    rest_test::LogCapture log_;
};

rest_test::Standin* DeploymentTest::standin_ = nullptr;

TEST_F(DeploymentTest, ShutdownAfterTheDeploymentReportsNoChange) {
    // (the deployment succeeds, a shutdown then logs an Error on what it changed)
    const std::pair<bool, bool> cases[] = {{true, false}, {false, true}};
    for (const auto& [succeeds, reported] : cases) {
        start_case();
        if (!succeeds) {
            standin_->call("add_rule", {{"path", "/vm/v3/host/104/stop"}, {"status", 400}});
        }
        const auto restore = module();
        EXPECT_EQ(restore->deployment(false), succeeds) << log_.text();
        log_.clear();
        restore->handle_shutdown_signal();
        EXPECT_EQ(log_.has("Error"), reported) << log_.text();
        EXPECT_EQ(log_.has("the new VM 104 created by this restore"), reported) << log_.text();
    }
}

}  // namespace
