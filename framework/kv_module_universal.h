#pragma once
// The generic engine of a backup module: parses the command line into one operation, drives it
// and calls the hooks that a concrete module overrides.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/module_resource_lock.h"
#include "framework/kv_module_options.h"
#include "framework/kv_module_os_snapshot.h"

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
    // Hooks of the concrete module.
    virtual bool prepare_resource_before_backup(const bool& replica) = 0;
    virtual bool release_resource_after_backup() = 0;
    virtual bool load_module_config() = 0;
    virtual void usage_custom() = 0;
    virtual int check_client(const bool& verbose) = 0;
    virtual std::string get_full_module_version() = 0;
    virtual int list_header_labels() = 0;
    virtual int list_all_resources() = 0;
    virtual int list_all_resources_with_header_labels() = 0;
    virtual bool resource_exists() = 0;
    virtual bool before_restore() = 0;
    virtual bool after_restore() = 0;
    virtual bool after_restore_last_file() = 0;
    virtual bool deployment(const bool& replica) = 0;
    virtual void autonomous_options() = 0;
    virtual void make_archiving() = 0;

    // Hooks with a framework default.
    virtual bool check_supported_client_defined_storage(int type);
    virtual void list_restore_parameters() {}
    virtual void load_custom_module_parameters() {}
    virtual bool need_esign_for_operation(KvModuleOperations operation);
    virtual bool delete_from_client_defined_storage(
        std::vector<std::pair<int, std::string>> storages);
    virtual int get_config_option_presence_type(const std::string& name);
    virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                             const std::string& old_value);
    virtual std::string archive_sign_filename();
    virtual int define_restore_directory();
    virtual void handle_shutdown_signal();
    virtual bool apply_replica();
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

    // Remote backup, chosen by make_backup when options_.remote_backup_host is set: the archiver
    // runs on that host over ssh as options_.remote_user, with the task secret, the file list
    // and the restriction list copied there by scp and the meta file copied back into the
    // snapshot directory here. Autonomous mode, signing and encryption are refused before any
    // connection; so are user and host names that ssh or scp would misread and paths that scp
    // cannot carry unchanged (see the definition). True when the archiver succeeded and the meta
    // file came back; whatever was copied to the remote host is removed on every path after the
    // copying began, also on a shutdown signal. While the archiver runs, pause and continue
    // signals reach the local ssh client. Main flow only.
    bool make_backup_remotely();
    // Removes the copied files and the snapshot directory on the remote host through
    // ssh_prefix (the ssh command line up to the remote command); false when either removal
    // failed (each failure is a Warning). Main flow, or the shutdown clean-up.
    bool cleanup_remote_host(const std::string& ssh_prefix);

    // Adds the files of special_files_ (path -> name in the archive) to the existing archive:
    // writes them as a new file list into options_.resource_list_file and runs the archiver in
    // its adding mode. True when there is nothing to add or the archiver succeeded.
    bool append_some_special();

    // 0 when file is whole or cannot be examined (a Warning); 7, the restore's failure code,
    // when it has holes, i.e. it was not restored completely (an Error with the free space left
    // in the temporary directory).
    int check_file_to_restore_for_sparse(const std::string& file) const;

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
    // Block-device snapshots of the resource (kv_module_os_snapshot.cpp): a module that backs
    // up files freezes the block device beneath them with an LVM or dattobd snapshot, works on
    // the snapshot mounted read-only and removes it afterwards. The calling order is create,
    // work on the snapshot, then remove (single mode) or remove all (both modes). Creation sets
    // defect_flag_ and clears it only when the snapshot was established completely. Main flow
    // only. External commands run through kv_utils_common::execute_command.
    using block_device_info = KvBlockDeviceInfo;
    // The mount point of the file system that holds path (stat), or "" after an Error.
    std::string get_mountpoint(const std::string& path) const;
    // The device mounted at mountpoint as /proc/mounts lists it, with symbolic links resolved
    // (realpath) when resolve is set; "" after an Error.
    std::string get_block_device(const std::string& mountpoint, bool resolve) const;
    // Fills info from lsblk; false after an Error. Output of lsblk that is not JSON raises the
    // parser's exception.
    bool get_block_device_info(const std::string& device, block_device_info& info) const;
    // snapshot_size_ per cent of device_size, rounded to whole 512-byte sectors.
    uintmax_t calculate_OS_snapshot_size(uintmax_t device_size) const;
    // Single mode, kept in os_snapshot_. Snapshots device (when empty: the device beneath the
    // option field resource, and then mountpoint is found too), runs the before and after
    // scripts around it and, when mount is set, mounts it read-only at mount_dir (always
    // tmp_operation_directory/task_id). On success device names the snapshot's own device and
    // mountpoint the mount point of the snapshotted file system. False when snapshots are not
    // used or a step failed; a snapshot made before the failure stays for remove_OS_snapshot.
    bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                            std::string& mountpoint);
    // Mounts device at mount_dir, set to tmp_operation_directory/task_id (created if missing),
    // with the mount options given ("-o ..."). A directory that cannot be created raises the
    // filesystem exception.
    bool mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                           const std::string& options) const;
    // Unmounts the device mounted at the single mode's directory and removes the directory;
    // true when nothing is mounted there. False, leaving the directory, when the directory is
    // still mounted afterwards (umount took another mount of the device).
    bool umount_OS_snapshot() const;
    // Unmounts and destroys the single mode's snapshot; true when snapshots are not used or
    // none was made. os_snapshot_ stays set.
    bool remove_OS_snapshot();
    // Multiple mode: as create_OS_snapshot for the device beneath path (when device is empty),
    // mounting at mount_dir (tmp_operation_directory/task_id when empty), which must not exist
    // yet. Each success appends one entry to os_snapshots_. A snapshot whose mount or after
    // script fails is unmounted and destroyed again before the false result.
    bool create_OS_snapshot_multiple(const std::string& path, std::string& device, bool mount,
                                     std::string& mount_dir, std::string& mountpoint);
    // Creates mount_dir (tmp_operation_directory/task_id when empty) with its missing parents
    // and mounts device there; false when the directory existed already or mount fails.
    bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_dir,
                                    const std::string& options) const;
    // umount_OS_snapshot for mount_dir.
    bool umount_OS_snapshot_multiple(const std::string& mount_dir) const;
    // Removes the single mode's snapshot, then unmounts and destroys every entry of the multiple
    // mode, each even after a failure; false when any of the latter failed. The entries stay.
    bool remove_all_OS_snapshots();
    const std::string& get_OS_snapshot_type() const { return snapshot_type_; }
    bool is_OS_snapshot_using() const { return use_snapshot_; }
    const std::string& script_before_snapshot() const { return script_before_snapshot_; }
    const std::string& script_after_snapshot() const { return script_after_snapshot_; }
    const std::string& script_error_snapshot() const { return script_error_snapshot_; }

    std::unique_ptr<Snapshot> os_snapshot_;
    std::vector<OsSnapshot> os_snapshots_;
    // The device the single mode's snapshot was taken of, for its removal.
    std::string os_snapshot_device_;

  private:
    struct OsSnapshotSource;
    // Creation steps shared by both modes: the checks up to the snapshot size, then the before
    // script, the provider's create and, when create fails, the error script.
    bool start_OS_snapshot(const char* signature, const std::string& path,
                           const std::string& device, const std::string& mountpoint,
                           OsSnapshotSource& source);
    bool make_OS_snapshot(Snapshot& snapshot, const OsSnapshotSource& source, std::string& device,
                          bool& before_script_failed);
    bool run_OS_snapshot_script(const std::string& script, const std::string& when,
                                const std::string& argument);
    bool umount_OS_snapshot_directory(const char* signature, const std::string& directory) const;

  protected:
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

    // Runs the ssh command line cmd that starts the archiver on the remote host, like
    // run_kvfd_command; the archiver's reported process id names a remote process and is never
    // used here: kvfd_pid_ holds the local ssh client while it runs, 0 afterwards.
    bool run_remote_kvfd_command(const std::string& cmd, std::string& out, std::string& info);
    // Steps of the remote backup (each logs its own failure).
    bool remote_backup_steps();
    bool refuse_unsupported_remote_backup(std::string& command);
    bool remote_names_usable() const;
    bool remote_ssh_step(const std::string& cmd, std::string& out);
    bool copy_to_remote_host(const std::string& source, const std::string& target);
    bool finish_remote_backup(const std::string& ssh, const std::string& command);
    bool fail_remote_backup();

    // The ssh prefix while the remote host holds files of the running remote backup, else "".
    std::string remote_cleanup_prefix_;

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
