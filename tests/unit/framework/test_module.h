/*
 * TestModule derives from KvModuleUniversal and stubs every hook with a fixed success value. It
 * re-exports protected members through using declarations, so tests can set options_ and read
 * parsed state directly. The inline helpers swap the static logger routing. record_logging sends
 * every level into a vector owned by the caller. quiet_logging turns logging off. Both clear
 * read_config_ first, so no settings file on the host is read. Tests call record_logging in SetUp
 * and quiet_logging when done, because the routing is static and outlives each test.
 */
#pragma once
// A module with inert hooks that exposes the framework's state to tests.

#include <memory>
#include <string>
#include <vector>

#include "common/kv_logger.h"
#include "framework/kv_module_universal.h"
#include "log_recorder.h"

class TestModule : public KvModuleUniversal {
  public:
    explicit TestModule(const KvModuleOptions& options = KvModuleOptions())
        : KvModuleUniversal(options) {}

    // Parses argv given as strings (argv[0] is "prog").
    bool parse(std::vector<std::string> args) {
        // argv[0] is prepended so the parser sees the arguments as main would. The char pointers
        // point into strings owned by args, which outlive the call.
        args.insert(args.begin(), "prog");
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        return parse_module_options(static_cast<int>(argv.size()), argv.data(), options_);
    }

    using KvModuleUniversal::add_to_kvfd_list_file;
    using KvModuleUniversal::append_some_special;
    using KvModuleUniversal::archive_filename;
    using KvModuleUniversal::archive_sign_filename;
    using KvModuleUniversal::block_size_;
    using KvModuleUniversal::check_file_to_restore_for_sparse;
    using KvModuleUniversal::check_local_restrictions;
    using KvModuleUniversal::close_backup;
    using KvModuleUniversal::close_restore;
    using KvModuleUniversal::compress_mode_str;
    using KvModuleUniversal::defect_flag_;
    using KvModuleUniversal::define_restore_directory;
    using KvModuleUniversal::file_list_;
    using KvModuleUniversal::get_task_secret;
    using KvModuleUniversal::hash_algorithm_;
    using KvModuleUniversal::hash_length_;
    using KvModuleUniversal::ignore_errors_snapshot_;
    using KvModuleUniversal::is_paused;
    using KvModuleUniversal::kvfd_option_values_;
    using KvModuleUniversal::kvfd_pid_;
    using KvModuleUniversal::last_file_;
    using KvModuleUniversal::leveldb_directory_path;
    using KvModuleUniversal::make_backup_locally;
    using KvModuleUniversal::make_restore;
    using KvModuleUniversal::meta_filename;
    using KvModuleUniversal::numeric_owner_;
    using KvModuleUniversal::options_;
    using KvModuleUniversal::pack_snapshot_file;
    using KvModuleUniversal::read_local_restrictions;
    using KvModuleUniversal::reference_snapshot_directory_;
    using KvModuleUniversal::run_kvfd_command;
    using KvModuleUniversal::script_before_snapshot_;
    using KvModuleUniversal::snapshot_directory_path;
    using KvModuleUniversal::snapshot_filename;
    using KvModuleUniversal::snapshot_size_;
    using KvModuleUniversal::snapshot_type_;
    using KvModuleUniversal::special_files_;
    using KvModuleUniversal::special_params_;
    using KvModuleUniversal::tmp_catalog_;
    using KvModuleUniversal::unpack_snapshot_file;
    using KvModuleUniversal::use_snapshot_;
    using KvModuleUniversal::without_deployment_restore_;

  protected:
    // Each hook returns success or 0 and does nothing, so the base class flows run without
    // touching real resources.
    bool prepare_resource_before_backup(const bool&) override { return true; }
    bool release_resource_after_backup() override { return true; }
    bool load_module_config() override { return true; }
    void usage_custom() override {}
    int check_client(const bool&) override { return 0; }
    std::string get_full_module_version() override { return "test"; }
    int list_header_labels() override { return 0; }
    int list_all_resources() override { return 0; }
    int list_all_resources_with_header_labels() override { return 0; }
    bool resource_exists() override { return true; }
    bool before_restore() override { return true; }
    bool after_restore() override { return true; }
    bool after_restore_last_file() override { return true; }
    bool deployment(const bool&) override { return true; }
    void autonomous_options() override {}
    void make_archiving() override {}
};

// Routes every level, Debug included, into lines; keeps away from the host's settings file.
inline void record_logging(std::vector<std::string>* lines) {
    // The LogRecorder keeps the lines pointer, so the vector must stay alive until quiet_logging
    // or another record_logging replaces this routing.
    KvLogStream::read_config_ = false;
    KvLogStream::reset_routing();
    KvLogStream::m_logging_enabled = true;
    KvLogStream::global_log_level_ = KvLogLvl::DebugMask;
    KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(lines));
}

// Whether one recorded statement holds text.
inline bool logged(const std::vector<std::string>& lines, const std::string& text) {
    // The search goes through recorded_lines, so text counts only when it falls within a single
    // statement.
    for (const auto& line : recorded_lines(lines)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The rest of the first recorded statement that holds marker, without its line ends; "" when
// no statement holds it.
inline std::string logged_after(const std::vector<std::string>& lines, const std::string& marker) {
    // Unlike logged, this scans the raw stored lines. Only trailing newlines are stripped from the
    // rest.
    for (const auto& line : lines) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + marker.size());
        while (!rest.empty() && rest.back() == '\n') rest.pop_back();
        return rest;
    }
    return "";
}

// Silences the logger and keeps it away from the host's settings file.
inline void quiet_logging() {
    KvLogStream::read_config_ = false;
    KvLogStream::reset_routing();
    KvLogStream::m_logging_enabled = false;
}
