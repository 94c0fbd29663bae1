// Test driver for the framework's block-device snapshots: one module object whose snapshot
// members are called on request, so that a test can look at the machine between the steps.
//
//   kv_blockdev_snapshot_probe [--datto-info FILE] RESOURCE TMP_DIR TASK_ID MODULE_PARAMS
//
// Reads one JSON request per line on stdin ({"op": ..., arguments}) and answers each with one
// JSON line on stdout: the operation's results, "log" (the statements logged meanwhile, as
// [level, text] pairs) and "defect_flag"; "exception" when the operation threw. --datto-info
// makes the dattobd provider read FILE instead of the kernel's status file. The request
// "install_signals" installs the module's signal handler, so that SIGTERM ends the probe the
// way it ends a module (clean-up, exit code 17).

#include <boost/json.hpp>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/kv_logger.h"
#include "framework/kv_module_signal_handler.h"
#include "framework/kv_module_universal.h"
#include "framework/os_snapshot/dattobd_status_file.h"
#include "framework/os_snapshot/snapshot_dattobd.h"
#include "framework/os_snapshot/snapshot_factory.h"
#include "framework/test_module.h"

namespace json = boost::json;

namespace {

// Keeps every statement with its level word; the colour codes of Error and Warning removed.
class LevelRecorder : public KvDestination::KvLogger {
  public:
    // The sink is main's log array, which collects the statements of one request and is cleared
    // after each reply.
    explicit LevelRecorder(json::array* sink) : sink_(sink) { print_time_ = false; }

  protected:
    // Escape sequences are removed from ESC up to the next 'm', and a trailing blank left by
    // colouring is dropped; the rest is split at the first ": " into level and text. Example:
    // "\033[31mError: disk full \033[0m\n" becomes "Error: disk full \n", then "Error: disk full",
    // and is stored as ["Error", "disk full"].
    int write_log_impl(const std::string& text) override {
        std::string plain;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // An ESC with no 'm' after it ends the statement there, and the rest of the text is
            // lost.
            if (text[i] == '\033') {
                const auto end = text.find('m', i);
                if (end == std::string::npos) break;
                i = end;
            } else {
                plain += text[i];
            }
        }
        while (!plain.empty() && plain.back() == '\n') plain.pop_back();
        // a coloured statement ends in a blank before its reset code
        if (text.find('\033') != std::string::npos && !plain.empty() && plain.back() == ' ') {
            // This only applies when the text had an escape code, so a plain statement keeps its
            // own trailing blank.
            plain.pop_back();
        }
        const auto colon = plain.find(": ");
        // A statement with no ": " is stored with an empty level word. Later ": " occurrences stay
        // in the text part.
        if (colon == std::string::npos) {
            sink_->push_back(json::array{"", plain});
        } else {
            sink_->push_back(json::array{plain.substr(0, colon), plain.substr(colon + 2)});
        }
        return 0;
    }

  private:
    json::array* sink_;
};

// A missing key or a value that is not a string gives "". A request without "op" therefore reaches
// handle_provider.
std::string text_of(const json::object& request, const char* key) {
    const json::value* value = request.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag_of(const json::object& request, const char* key) {
    const json::value* value = request.if_contains(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

// A missing key gives 0. A value that value_to cannot turn into uintmax_t throws, and main reports
// that as the reply's "exception".
uintmax_t number_of(const json::object& request, const char* key) {
    const json::value* value = request.if_contains(key);
    return value != nullptr ? json::value_to<uintmax_t>(*value) : 0;
}

json::array strings(const std::vector<std::string>& items) {
    json::array list;
    for (const auto& item : items) list.emplace_back(item);
    return list;
}

// Exposes the module's snapshot members and its defect flag, so that each request drives exactly
// one step.
class SnapshotProbe : public TestModule {
  public:
    explicit SnapshotProbe(const KvModuleOptions& options) : TestModule(options) {}

    // module_params must be set before parce_param_string runs, since that call parses the stored
    // option.
    void configure(const std::string& params) {
        options_.module_params = params;
        parce_param_string();
    }

    // device, mount_dir and mountpoint are copied out of the request, passed to the operation, and
    // echoed in the reply with whatever they hold afterwards.
    json::object handle(const json::object& request) {
        const std::string op = text_of(request, "op");
        std::string device = text_of(request, "device");
        std::string mount_dir = text_of(request, "mount_dir");
        std::string mountpoint = text_of(request, "mountpoint");
        const bool mount = flag_of(request, "mount");
        json::object reply;
        if (op == "mountpoint") {
            reply["result"] = get_mountpoint(text_of(request, "path"));
        } else if (op == "block_device") {
            reply["result"] =
                get_block_device(text_of(request, "mountpoint"), flag_of(request, "resolve"));
        } else if (op == "device_info") {
            block_device_info info;
            reply["result"] = get_block_device_info(device, info);
            reply["info"] =
                json::object{{"name", info.name},       {"size", info.size},
                             {"ro", info.ro},           {"type", info.type},
                             {"fstype", info.fstype},   {"fsver", info.fsver},
                             {"label", info.label},     {"uuid", info.uuid},
                             {"fsavail", info.fsavail}, {"mountpoints", strings(info.mountpoints)}};
        } else if (op == "size") {
            // The size comes from "device_size" through number_of, so an absent size is computed
            // from 0.
            reply["result"] = calculate_OS_snapshot_size(number_of(request, "device_size"));
        } else if (op == "create") {
            reply["result"] = create_OS_snapshot(device, mount, mount_dir, mountpoint);
        } else if (op == "create_multiple") {
            reply["result"] = create_OS_snapshot_multiple(text_of(request, "path"), device, mount,
                                                          mount_dir, mountpoint);
        } else if (op == "mount") {
            reply["result"] = mount_OS_snapshot(device, mount_dir, text_of(request, "options"));
        } else if (op == "mount_multiple") {
            reply["result"] =
                mount_OS_snapshot_multiple(device, mount_dir, text_of(request, "options"));
        } else if (op == "umount") {
            reply["result"] = umount_OS_snapshot();
        } else if (op == "umount_multiple") {
            reply["result"] = umount_OS_snapshot_multiple(mount_dir);
        } else if (op == "remove") {
            reply["result"] = remove_OS_snapshot();
        } else if (op == "remove_all") {
            reply["result"] = remove_all_OS_snapshots();
        } else if (op == "set_defect_flag") {
            // The reply carries only the echoed strings; main adds the flag's new value.
            defect_flag_ = flag_of(request, "value");
        } else if (op == "install_signals") {
            // The handler is kept in signal_handler_; after this, SIGTERM takes the module's
            // clean-up path.
            signal_handler_ = KvModuleSignalHandler::init(this);
        } else {
            // Provider operations return their own reply, which has no echoed device, mount_dir or
            // mountpoint.
            return handle_provider(op, request);
        }
        reply["device"] = device;
        reply["mount_dir"] = mount_dir;
        reply["mountpoint"] = mountpoint;
        return reply;
    }

    // Reports the module's snapshot members without changing them. main also uses it after every
    // request to read defect_flag.
    json::object state() const {
        json::array entries;
        for (const auto& entry : os_snapshots_) {
            entries.push_back(json::object{{"mount_dir", entry.mount_dir()},
                                           {"device", entry.device()},
                                           {"step", step_of(&entry.snapshot->record())}});
        }
        // "record" is null both when no snapshot object exists and when the object has no record.
        return json::object{
            {"defect_flag", defect_flag_},
            {"os_snapshot", os_snapshot_ != nullptr},
            {"record", os_snapshot_ ? step_of(&os_snapshot_->record()) : json::value(nullptr)},
            {"entries", entries},
            {"use_snapshot", is_OS_snapshot_using()},
            {"snapshot_type", get_OS_snapshot_type()},
            {"snapshot_size", snapshot_size_}};
    }

  private:
    // The step of a record, or null without one.
    static json::value step_of(const SnapshotRecord* record) {
        if (record == nullptr) return nullptr;
        return json::value(snapshot_step_name(record->step));
    }

    // The providers on their own, one object at a time.
    json::object handle_provider(const std::string& op, const json::object& request) {
        json::object reply;
        const std::string device = text_of(request, "device");
        // Provider operations need a provider from "factory" first. The dattobd_ requests build
        // their own SnapshotDattobd, so they run without one.
        if (op != "factory" && op.rfind("dattobd_", 0) != 0 && provider_ == nullptr) {
            reply["exception"] = "no provider: call factory first";
        } else if (op == "factory") {
            // Each factory request replaces the earlier provider. If it returns null, "result" is
            // false and later provider requests are refused until a factory call succeeds.
            provider_ = SnapshotFactory::createSnapshot(text_of(request, "device_type"),
                                                        text_of(request, "snapshot_type"));
            reply["result"] = provider_ != nullptr;
        } else if (op == "check") {
            reply["result"] = provider_->check(device);
        } else if (op == "provider_create") {
            std::string snapshot_device = text_of(request, "snapshot_device");
            reply["result"] = provider_->create(
                device, text_of(request, "device_name"), text_of(request, "mount_point"),
                text_of(request, "task_id"), number_of(request, "size"), snapshot_device);
            // Echoed after the call so a test sees the device name the provider reported back.
            reply["snapshot_device"] = snapshot_device;
        } else if (op == "provider_remove") {
            reply["result"] = provider_->remove(device);
        } else if (op == "dattobd_exists" || op == "dattobd_free_minor") {
            SnapshotDattobd dattobd;
            bool exists = false;
            // Starts as "unset" so a test can tell whether the call wrote a minor at all.
            std::string minor = "unset";
            reply["result"] = op == "dattobd_exists"
                                  ? dattobd.is_dattobd_snapshot_exists(device, exists, minor)
                                  : dattobd.get_dattobd_free_minor(minor);
            reply["exists"] = exists;
            reply["minor"] = minor;
        } else {
            reply["exception"] = "unknown operation: " + op;
        }
        return reply;
    }

  private:
    std::unique_ptr<Snapshot> provider_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --datto-info is only recognised as the first argument, and it is removed before the
    // positional arguments are counted.
    if (args.size() >= 2 && args[0] == "--datto-info") {
        dattobd_status_file::redirect(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    // Exactly four positional arguments are required; anything else prints the usage and exits
    // with 2.
    if (args.size() != 4) {
        std::cerr
            << "usage: kv_blockdev_snapshot_probe [--datto-info FILE] RESOURCE TMP_DIR TASK_ID "
               "MODULE_PARAMS"
            << std::endl;
        return 2;
    }
    json::array log;
    KvLogStream::read_config_ = false;
    KvLogStream::reset_routing();
    KvLogStream::m_logging_enabled = true;
    // Statements up to the Debug mask are logged; the host's logger settings file is not read,
    // since read_config_ is false.
    KvLogStream::global_log_level_ = KvLogLvl::DebugMask;
    KvLogStream::set_default_loggers(std::make_unique<LevelRecorder>(&log));

    KvModuleOptions options;
    options.resource = args[0];
    options.tmp_operation_directory = args[1];
    options.task_id = args[2];
    SnapshotProbe probe(options);
    // Configured before the first request, so every operation sees the parsed module parameters.
    probe.configure(args[3]);
    std::string line;
    while (std::getline(std::cin, line)) {
        json::object reply;
        try {
            // A line that is not JSON, or not an object (an empty line included), throws. It is
            // answered with "exception" instead of ending the probe.
            const json::object request = json::parse(line).as_object();
            // "state" is answered here, before handle, so it never reaches the provider dispatch.
            reply = text_of(request, "op") == "state" ? probe.state() : probe.handle(request);
        } catch (const std::exception& e) {
            reply["exception"] = e.what();
        }
        // The log is attached even after an exception, so statements logged before the throw stay
        // visible.
        reply["log"] = log;
        // Taken from state() after every request, so the flag reflects any change the operation
        // made.
        reply["defect_flag"] = probe.state().at("defect_flag");
        log.clear();
        // endl flushes, so a test reading one line per request gets each reply before it sends the
        // next request.
        std::cout << json::serialize(reply) << std::endl;
    }
    return 0;
}
