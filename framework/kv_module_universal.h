#pragma once
// The generic engine of a backup module: parses the command line into one operation, drives it
// and calls the hooks that a concrete module overrides.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/module_resource_lock.h"
#include "framework/kv_module_options.h"

class KvModuleSignalHandler;

class KvModuleUniversal {
  public:
    explicit KvModuleUniversal(const KvModuleOptions& options);
    KvModuleUniversal(const KvModuleUniversal&) = delete;
    KvModuleUniversal& operator=(const KvModuleUniversal&) = delete;
    virtual ~KvModuleUniversal();

    // Installs the signal handlers and parses the command line; false rejects it (exit 14).
    bool init(int argc, char** argv);
    // Runs the selected operation; the result is the process exit code.
    unsigned int run();

    const KvModuleOptions& options() const { return options_; }

    // Module parameters (option -e).
    void parce_param_string();
    bool find_special_param(const std::string& name, std::string& value) const noexcept;
    bool has_special_param_passed_from_client(const std::string& name) const;

    // Lets the main flow honour the signals received so far: waits while the module is paused
    // and never returns once a shutdown has begun (kv_interruption::service_point, which hooks
    // call directly).
    void service_signals();

  protected:
    // Hooks of the concrete module. Every hook runs on the main flow, called through step()
    // where a sequence calls it, so a pause holds before it and a shutdown never lets it start;
    // inside, its waits, polls and tool runs honour the signals too (kv_interruption). The one
    // exception is named: release_resource_after_backup and handle_shutdown_signal may run as
    // the shutdown's clean-up on the signal handler's service thread, once the main flow has
    // stopped. Operations are named by their codes (KvModuleOperations); a bool hook counts as
    // success only when it returns true.

    // Backup (9), backup of a list (10), create replica (12, replica true): after the existence
    // test and the unpack of the reference snapshot, before the archiver runs. Prepares the
    // resource and writes the archiver's file list. false ends the operation with exit code 6
    // (backup_failed); the hook then has undone what it did itself.
    virtual bool prepare_resource_before_backup(const bool& replica) = 0;
    // Operations 9, 10 and 12: after the archiver's run, whatever its result. false ends the
    // operation with 6 and no result lines. When a shutdown signal ends the operation before the
    // main flow began the release, it runs as the shutdown's clean-up instead, on the service
    // thread, its result ignored; either way at most once per operation.
    virtual bool release_resource_after_backup() = 0;
    // Operations 1, 3, 4 and 5 first; 9 to 13 right after the resource lock. false logs
    // "Unable to load configuration from config file." and ends with 2 (setup_failed).
    virtual bool load_module_config() = 0;
    // Usage (-h): prints the module's own lines after the framework's usage text.
    virtual void usage_custom() = 0;
    // Client check (1, verbose true): its result is the exit code (0, or 2 when the check or the
    // login failed). The module's other hooks call it with verbose false.
    virtual int check_client(const bool& verbose) = 0;
    // Usage (-h): the version text printed after "Version: ".
    virtual std::string get_full_module_version() = 0;
    // Listings: header labels (5), resources (3), resources under their labels (4). Each result
    // is the exit code (0; 2 when the client check or the login failed; 12 on an exception).
    virtual int list_header_labels() = 0;
    virtual int list_all_resources() = 0;
    virtual int list_all_resources_with_header_labels() = 0;
    // Operations 9, 10 and 12, after the local restrictions: whether the resource can be backed
    // up. false logs "... Resource doesn't exist." and ends with 2.
    virtual bool resource_exists() = 0;
    // Restore (11, after the restore directory and the meta file) and apply replica (13, after
    // the meta file): before the archiver runs. false ends with 7 (restore_failed); a restore is
    // then closed as a last one (its directory removed), a replica removes its reference
    // snapshot directory.
    virtual bool before_restore() = 0;
    // Operations 11 and 13: after the archiver's run, whatever its result. false ends with 7, as
    // above.
    virtual bool after_restore() = 0;
    // A restore with the parameter last:true (11) and every replica application (13), after
    // after_restore. false ends with 7 and the same clean-up.
    virtual bool after_restore_last_file() = 0;
    // A last restore (11, replica false) unless without_deployment_restore:yes, and every
    // replica application (13, replica true): puts the restored data in service. false ends
    // with 7 and the same clean-up.
    virtual bool deployment(const bool& replica) = 0;
    // Show backup options (15): prints the module's special backup parameters; exit code 0.
    virtual void autonomous_options() = 0;
    // Operations 9, 10 and 12, at the close of a successful backup, only when the module
    // supports archiving and the client asked for it; nothing in its result is checked.
    virtual void make_archiving() = 0;

    // Hooks with a framework default.

    // init, for operations 9, 11, 19 and 20: whether a client-defined storage record of this
    // type can be used; false fails its preparation (a task with such records ends with 14).
    virtual bool check_supported_client_defined_storage(int type);
    // List restore parameters (18): prints them; the exit code is 0 whatever it finds.
    virtual void list_restore_parameters() {}
    // init, at the end of the -e parsing: reads the module's own special parameters.
    virtual void load_custom_module_parameters() {}
    // run, when --need_esign is given: true answers 0 (the operation needs e-signature data),
    // false 14; nothing else runs.
    virtual bool need_esign_for_operation(KvModuleOperations operation);
    // Deletion from client-defined storages (19): true succeeds.
    virtual bool delete_from_client_defined_storage(
        std::vector<std::pair<int, std::string>> storages);
    // Configuration merge (2): how an option of the new file is treated, and the value that
    // settles a conflict between the old value and the new file.
    virtual int get_config_option_presence_type(const std::string& name);
    virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                             const std::string& old_value);
    // The archive's signature file: the archiver's -g argument and the "MAIN ARCHIVE SIGN
    // FILENAME:" line of a backup.
    virtual std::string archive_sign_filename();
    // Restore (11), after the configuration: extends the temporary directory to the restore
    // directory and creates it; 0 ready, anything else ends with 7.
    virtual int define_restore_directory();
    // SIGINT, SIGTERM or SIGSEGV: the clean-up of the running operation, on the service thread
    // once the main flow has stopped (never beside the operation it undoes); the process then
    // ends with 17 whatever it achieved.
    virtual void handle_shutdown_signal();
    // Apply replica (13), after before_restore: the archiver's replica run; false ends with 7.
    virtual bool apply_replica();
    // Restore (11): at its end and on its failures; removes the work directories (the restore
    // directory only for a last restore).
    virtual void close_restore();

    // Signals (pause, continue, shutdown).
    void send_signal_to_kvfd(int sig);
    void set_to_pause();
    bool is_paused();
    void continue_working();

    // Archiver runs and command lines.
    bool run_kvfd_command(const std::string& cmd, std::string& out, pid_t& pid, std::string& info);
    static std::string compress_mode_str(unsigned level);
    std::string get_task_secret();
    bool make_backup();
    bool make_backup_cmd_common(std::string& cmd);
    bool make_backup_locally();
    bool make_restore(const bool& replica);
    void add_kvfd_options_to_command(std::string& cmd) const;

    // Work files: T is tmp_operation_directory, N is archive_name.
    std::string archive_filename() const;
    std::string meta_filename() const;
    std::string snapshot_filename() const;
    std::string snapshot_directory_path() const;
    std::string leveldb_directory_path() const;
    std::string reference_snapshot_directory_path() const;
    int unpack_snapshot_file(const std::string& file);
    int pack_snapshot_file() const;
    bool close_backup(const bool& replica);
    void remove_reference_snapshot_directory() noexcept;
    std::vector<std::string> read_local_restrictions() const;
    bool check_local_restrictions() const;
    bool add_to_kvfd_list_file(const std::string& path,
                               const std::map<std::string, std::string>& records, bool append);

    bool reassign_resource_locker(const std::string& resource);

    // Hook scripts. Runs the script of that file name in /opt/korvessa/scripts (a script named
    // in another directory is looked for there, with a Warning) as the path + " " + args through
    // the shell; args is shell text, so the caller quotes every value it puts into it. True when
    // the script is a regular file and exits with 0. Called on the main flow (the block-device
    // snapshot sequence runs the user's scripts before and after a snapshot); it waits for the
    // script, and a shutdown signal ends the script and then the module.
    bool run_script(const std::string& script, const std::string& args);

    bool parse_module_options(int argc, char** argv, KvModuleOptions& options);
    void usage(const std::string& program);
    void module_properties();
    void init_kvfd_flags();

    // Operation sequences whose bodies live with the archiver runs, the client-defined storages
    // and the configuration merge; each returns the operation's exit code.
    unsigned int run_backup_operation();
    unsigned int run_restore_operation();
    unsigned int run_apply_replica_operation();
    unsigned int run_delete_from_client_defined_storage();
    unsigned int run_verify_in_client_defined_storage();
    bool upgrade_config();

    KvModuleOptions options_;
    std::map<std::string, std::string> special_files_;
    bool incremental_without_meta_ = false;
    bool remove_tmp_directory_ = true;
    std::string hash_algorithm_ = "sha2";
    int hash_length_ = 256;
    int block_size_ = 16384;
    bool file_list_ = false;
    bool numeric_owner_ = false;
    bool ignore_errors_snapshot_ = true;
    std::vector<std::string> kvfd_option_names_;
    std::map<std::string, std::string> kvfd_option_values_;
    bool last_file_ = false;
    std::string tmp_catalog_;
    bool without_deployment_restore_ = false;
    int kvfd_pid_ = 0;  // read by the signal thread through atomic loads
    std::atomic<bool> paused_{false};
    korvessa::module::resource_file_lock resource_lock_;
    std::string reference_snapshot_directory_;
    std::unique_ptr<KvModuleSignalHandler> signal_handler_;
    std::map<std::string, std::string> special_params_;
    bool terminated_ = false;
    bool backup_done_ = false;
    bool defect_flag_ = false;
    int client_storage_type_ = 0;
    int client_storage_id_ = 0;
    bool use_snapshot_ = false;
    std::string snapshot_type_;
    int snapshot_size_ = 10;
    std::string script_before_snapshot_;
    std::string script_after_snapshot_;
    std::string script_error_snapshot_;
    // The restore directory this process defined; only it is removed on a shutdown signal.
    std::string restore_directory_;
    // The backup sequence has handed the resource to its release; a shutdown must not repeat it.
    bool release_started_ = false;

  private:
    friend class KvModuleSignalHandler;

    // One step of an operation sequence: the signals received so far are honoured first, so a
    // pause holds the main flow before the step and a shutdown never lets it start. Every step
    // of the sequences (framework steps and hooks alike) is called through it, on the main flow.
    template <class Result, class... Params, class... Args>
    Result step(Result (KvModuleUniversal::*member)(Params...), Args&&... args) {
        service_signals();
        return (this->*member)(std::forward<Args>(args)...);
    }

    // Steps of the backup, restore and replica sequences.
    bool take_resource_lock(const std::string& key,
                            korvessa::module::resource_file_scoped_lock& scoped);
    void create_snapshot_directories();
    unsigned int check_backup_restrictions();
    bool release_after_backup();
    int define_and_keep_restore_directory();
    unsigned int finish_operation();
    unsigned int fail_restore();
    unsigned int close_restore_with(unsigned int code);
    unsigned int fail_apply_replica(unsigned int code);

    unsigned int run_operation();
    unsigned int dispatch();
    bool load_config_or_report();
    unsigned int backup_type_supported() const;
};
