#pragma once
// The generic engine of a backup module: parses the command line into one operation, drives it
// and calls the hooks that a concrete module overrides.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/config_file.h"
#include "common/module_resource_lock.h"
#include "common/temporary_directory.h"
#include "framework/kv_module_options.h"
#include "framework/kv_module_os_snapshot.h"

class KvModuleSignalHandler;

class KvModuleUniversal {
  public:
    // One storage record of a task's client-defined storages.
    struct ClientDefinedStorageInfo {
        std::int32_t type = 0;  // 1 "local-directory", 2 "s3", 3 "default"
        std::int32_t id = 0;    // the record's id, its low 32 bits
        // type 1: the storage directory; type 2: the JSON text of the "s3" value; type 3: empty
        std::string path;
    };

    // The parts of an archive name that points into a client-defined storage:
    // type word, one separator character, decimal id, "@", file name.
    struct ClientDefinedArchiveInfo {
        std::int32_t type = 0;  // as in ClientDefinedStorageInfo
        std::int32_t id = 0;
        std::string name;  // the archive file name: the text after the second "@"
    };

    explicit KvModuleUniversal(const KvModuleOptions& options);
    KvModuleUniversal(const KvModuleUniversal&) = delete;
    KvModuleUniversal& operator=(const KvModuleUniversal&) = delete;
    virtual ~KvModuleUniversal();

    // Installs the signal handlers, parses the command line and, for a backup, a restore, a
    // deletion from or a verification in a client-defined storage (unless --need_esign is
    // given), loads the task's storage records and prepares the first usable one. False rejects
    // the command line or the storages (main then exits with 14).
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

    // Called by the storage preparation in init for each record in turn: whether the module can
    // serve storages of this type; false ends the preparation (and init) at once. Default false.
    virtual bool check_supported_client_defined_storage(int type);
    // List restore parameters (18): prints them; the exit code is 0 whatever it finds.
    virtual void list_restore_parameters() {}
    // init, at the end of the -e parsing: reads the module's own special parameters.
    virtual void load_custom_module_parameters() {}
    // Called by run when --need_esign is given: true (exit 0) when the operation needs
    // electronic-signature data, else exit 14. Default: only the verification (operation 20).
    virtual bool need_esign_for_operation(KvModuleOperations operation);
    // Operation 19: deletes the archives of a parsed deletion request, (type, text) pairs in
    // request order; true gives exit 0, false 12. The default only warns and returns true. A -M
    // snapshot has been unpacked by then into a directory of the process's own, removed after
    // the hook; options_.resolved_meta_file names the meta file (the -M file itself for a
    // ".meta").
    virtual bool delete_from_client_defined_storage(
        std::vector<std::pair<int, std::string>> storages);
    // Operation 20: checks the archive and the -M file against the --esign signatures and prints
    // "VERIFICATION RESULT:" with the verdict; true gives exit 0 whatever the verdict, false
    // (request unusable) 12.
    virtual bool verify_in_client_defined_storage();
    // Reads "archive_name", "archive_sign" and "snapshot_sign" of the --esign JSON object into
    // the outputs (an absent key leaves its output as it was); false when the text is no
    // non-empty JSON object.
    virtual bool parse_esign_json(const std::string& json, std::string& archive_name,
                                  std::string& archive_sign, std::string& snapshot_sign);
    // Operation 2, once per variable of the new file: 0 means the variable is mandatory (kept
    // with an empty value when neither the old nor the update file has one); any other value
    // lets it be left out. Default 0.
    virtual int get_config_option_presence_type(const std::string& name);
    // Operation 2: the value that an old file's variable takes in the merged file. Default: the
    // old value unchanged.
    virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                             const std::string& old_value);
    // The archive's signature file: the archiver's -g argument and the "MAIN ARCHIVE SIGN
    // FILENAME:" line of a backup.
    virtual std::string archive_sign_filename();
    // Restore (11), after the configuration: extends the temporary directory to the restore
    // directory and creates it (restore_directory_made_ says whether this run did); 0 ready,
    // anything else ends with 7.
    virtual int define_restore_directory();
    // SIGINT, SIGTERM or SIGSEGV: the clean-up of the running operation, on the service thread
    // once the main flow has stopped (never beside the operation it undoes): the block-device
    // snapshots are unmounted and destroyed first (remove_all_OS_snapshots), for any operation.
    // The process then ends with 17 whatever it achieved.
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
    // Records a ".meta" file as the meta file; unpacks a ".snap" file into T/<stem>.snap_dir
    // (the reference snapshot directory), deletes it outside autonomous mode and records the
    // ".meta" file found in it. 0, or 12 with an Error; filesystem errors of the directory
    // are thrown.
    int unpack_snapshot_file(const std::string& file);
    // The same with parent in the place of T.
    int unpack_snapshot_file_into(const std::string& file, const std::string& parent);
    int pack_snapshot_file() const;
    bool close_backup(const bool& replica);
    void remove_reference_snapshot_directory() noexcept;
    // Removes the snapshot directory T/N.snap_dir if this process created it and it is not the
    // reference snapshot directory: a backup that ends without packing it (a failure, a
    // shutdown) leaves nothing in T but the client's files. Main flow, or the shutdown clean-up.
    void remove_own_snapshot_directory() noexcept;
    std::vector<std::string> read_local_restrictions() const;
    bool check_local_restrictions() const;
    // Writes the archiver's file list: without append into a file made new at path (never a
    // file or link that stands there already: refused), with append at the end of the regular
    // file there, made new when there is none; never through a symbolic link. True when every
    // line was written. *made (when given) tells whether this call made the file, also when the
    // write then failed, so that the caller removes what it made and only that.
    bool add_to_kvfd_list_file(const std::string& path,
                               const std::map<std::string, std::string>& records, bool append,
                               bool* made = nullptr);

    bool reassign_resource_locker(const std::string& resource);

    // The hold of a second resource lock (hold_resource_lock): the lock is released and its
    // file removed when the hold is destroyed. Movable, not copyable; an empty hold holds
    // nothing.
    class ResourceLockHold {
      public:
        ResourceLockHold() = default;
        ResourceLockHold(ResourceLockHold&& other) noexcept;
        ResourceLockHold& operator=(ResourceLockHold&& other) noexcept;
        ResourceLockHold(const ResourceLockHold&) = delete;
        ResourceLockHold& operator=(const ResourceLockHold&) = delete;
        ~ResourceLockHold();

      private:
        friend class KvModuleUniversal;
        KvModuleUniversal* owner_ = nullptr;
    };
    enum class ResourceLockResult { held, busy, unavailable };
    // Takes, without waiting and beside the operation's own lock, the lock that an operation on
    // resource itself takes (a backup of it locks its resource name), and keeps it in hold
    // until hold is destroyed; a shutdown signal releases it with the operation's own lock.
    // held: the lock is held now (also when resource locks are off or resource is the
    // operation's own lock key, which is held already: hold then stays empty). busy: another
    // process holds it (Error logged). unavailable: the lock file cannot be made or opened
    // (Error logged). On busy and unavailable a failed deployment ends with exit code 2
    // (setup_failed) instead of 7. Main flow only; one second lock at a time.
    ResourceLockResult hold_resource_lock(const std::string& resource, ResourceLockHold& hold);

    // Client-defined storages. Loads the records of the task's storage-methods file into
    // client_defined_storages_; false only when the task secret file is missing or the file
    // cannot be read (init then fails).
    bool load_client_defined_storages();
    // One record line (a JSON object with "id" and "method"); false, with an Error, when it is
    // not a record of a known form.
    static bool split_client_defined_storage_record(const std::string& line,
                                                    ClientDefinedStorageInfo& record);
    // Prepares the module for the first usable record (options and client_storage_*_); false
    // when a record's type is not supported or no record can be used.
    bool client_defined_storage_prepare();
    // Splits "<type word><separator><id>@<file name>"; true when the type word is known, an id
    // follows and the file name is not empty.
    static bool split_client_defined_archive_name(const std::string& name,
                                                  ClientDefinedArchiveInfo& info);
    // Parses a deletion request (a JSON object of type-word values) and appends its (type,
    // text) entries; false when the text is no JSON object.
    bool parse_json_of_client_defined_storage(const std::string& json,
                                              std::vector<std::pair<int, std::string>>& entries);

    // Electronic signatures. Writes the bytes of hexadecimal text to path (pairs that hold no
    // hex digit add nothing, an odd last digit is ignored); false when path cannot be written.
    bool write_esign(const std::string& hex, const std::string& path);
    // Verifies file against the signature in signature_file with the public key: with openssl
    // and the digest hash when use_openssl, else with the archiver; true when the tool accepts.
    bool check_filename_by_esing(const std::string& key, const std::string& hash,
                                 const std::string& signature_file, const std::string& file,
                                 bool use_openssl);

    // Configuration merge on upgrade (operation 2). upgrade_config merges the files named by
    // configs_list ("old:new:update") into the new file; true on success.
    bool upgrade_config();
    // The merged file: the new file's lines commented out as a description, then each variable
    // of the new file with the update value, else the old value (through the conflict hook),
    // else an empty value when mandatory. The result has no path of its own.
    kv_config::ConfigFile get_merged_config(const kv_config::ConfigFile& old,
                                            const kv_config::ConfigFile& current,
                                            const kv_config::ConfigFile& update);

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
    // connection; so are user and host names other than letters, digits, '.', '_' and '-'
    // (a leading '-' included) and paths that scp cannot carry unchanged (absolute paths of
    // letters, digits and _@%+=:,./- only). True when the archiver succeeded and the meta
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
    // The backup sequence's steps while the resource lock is held.
    unsigned int run_backup_steps();
    unsigned int run_restore_operation();
    unsigned int run_apply_replica_operation();
    unsigned int run_delete_from_client_defined_storage();
    unsigned int run_verify_in_client_defined_storage();

    KvModuleOptions options_;
    std::map<std::string, std::string> special_files_;
    bool incremental_without_meta_ = false;
    // False keeps the restore directory at the end of a restore and on a shutdown signal, which
    // reads it on the service thread.
    std::atomic<bool> remove_tmp_directory_{true};
    // Whether this run made the restore directory. One it found (an earlier step's, or one
    // that an earlier failed run kept) is left as found by a failure and a shutdown signal, and
    // removed only by a restore that succeeded.
    bool restore_directory_made_ = false;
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
    // The second lock of hold_resource_lock, and whether it was refused.
    korvessa::module::resource_file_lock second_lock_;
    bool second_lock_refused_ = false;
    std::string reference_snapshot_directory_;
    std::unique_ptr<KvModuleSignalHandler> signal_handler_;
    std::map<std::string, std::string> special_params_;
    bool terminated_ = false;
    bool backup_done_ = false;
    bool defect_flag_ = false;
    std::vector<ClientDefinedStorageInfo> client_defined_storages_;
    int client_storage_type_ = 0;  // type of the chosen storage, 0 none
    int client_storage_id_ = 0;    // id of the chosen storage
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
    // snapshot_size_ per cent of device_size, rounded to whole 512-byte sectors and computed
    // exactly; 0 after an Error when that does not fit in 64 bits.
    uintmax_t calculate_OS_snapshot_size(uintmax_t device_size) const;
    // Single mode, kept in os_snapshot_ with its record. Snapshots device
    // (when empty: the device beneath the option field resource, and then mountpoint is found
    // too), runs the before and after scripts around it and, when mount is set, mounts it
    // read-only at mount_dir (always tmp_operation_directory/task_id). On success device names
    // the snapshot's own device and mountpoint the mount point of the snapshotted file system.
    // False when snapshots are not used or a step failed; a snapshot made before the failure
    // stays recorded for remove_OS_snapshot. Refused (an Error, no tool run) while an earlier
    // snapshot of the single mode is still recorded. A size beyond 64 bits, or (with mount) a
    // mount directory that does not lie inside the temporary operation directory, fails before
    // any snapshot is made. Every step is recorded before its tool runs (see SnapshotRecord).
    bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                            std::string& mountpoint);
    // Mounts the single mode's recorded snapshot, whose device must be device, at mount_dir,
    // set to the canonical path of tmp_operation_directory/task_id (created if missing, with
    // the directories made recorded), with the mount options given ("-o ..."). The directory
    // must not be a symbolic link nor have a mount standing at it when mount runs (an Error
    // names what stands there), and afterwards its path must lead to the snapshot's mount on
    // top there; a mount that landed elsewhere is unmounted there again. False after an Error
    // otherwise.
    bool mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                           const std::string& options) const;
    // Unmounts the single mode's recorded snapshot: the mount that its record names (its mount
    // id, while the mount table shows the snapshot's device under that id: a freed id given to
    // another mount means that the snapshot's mount is gone), wherever that stands now (a parent
    // renamed, the mount moved, the directory's path leading elsewhere), and only while its path
    // leads to it on top there (statx, whatever the table's order), with "umount -- <its mount
    // point>", and with "umount -l -- <its mount point>"
    // only when that one reports the target busy and nothing is mounted beneath it. The mount
    // table is read again after the umount: one that took another mount instead is an Error.
    // Then removes the directories this run made for the mount, deepest first, never
    // recursively, each only when it is still the one made, empty and nothing is mounted at or
    // beneath it. Mounts that are not this run's own are never touched. True when the mount
    // table no longer shows this run's mount (also when no snapshot of this run was mounted).
    // False after an Error when an umount fails, another file system lies on top of the
    // snapshot, or one laid over a directory above hides it.
    bool umount_OS_snapshot() const;
    // Unmounts and destroys the single mode's recorded snapshot; true when snapshots are not
    // used, none was made, or the system shows it gone. The destroy runs only once the unmount
    // succeeded: false when the unmount or the destroy failed, and the record stays for the
    // next call. os_snapshot_ stays set; a snapshot recorded gone is not destroyed again.
    bool remove_OS_snapshot();
    // Multiple mode: as create_OS_snapshot for the device beneath path (when device is empty),
    // mounting at mount_dir (tmp_operation_directory/task_id when empty; set to its canonical
    // path), which must lie inside the temporary operation directory and must not exist yet.
    // The entry of os_snapshots_ is added before the provider's create runs. A snapshot whose
    // create, mount (its directory included) or after script fails is unmounted and destroyed
    // again at once; its entry is dropped when the system shows it gone, and stays otherwise
    // for remove_all_OS_snapshots.
    bool create_OS_snapshot_multiple(const std::string& path, std::string& device, bool mount,
                                     std::string& mount_dir, std::string& mountpoint);
    // Mounts the recorded snapshot of the multiple mode whose device is device at mount_dir
    // (tmp_operation_directory/task_id when empty; set to its canonical path), made with its
    // missing parents, as mount_OS_snapshot does; false as well when the directory existed.
    bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_dir,
                                    const std::string& options) const;
    // umount_OS_snapshot for mount_dir (a recorded mount of the multiple mode).
    bool umount_OS_snapshot_multiple(const std::string& mount_dir) const;
    // Removes the single mode's snapshot, then unmounts and destroys every recorded entry of
    // the multiple mode, each even after a failure, and then removes the directories made for
    // one mount that were kept while another's mount lay beneath them; false while any snapshot of
    // either mode stays mounted or attached. The entries stay; one recorded gone is not destroyed
    // again. A shutdown signal runs it as part of the clean-up: it works from the records alone,
    // whatever step the main flow was stopped at.
    bool remove_all_OS_snapshots();
    const std::string& get_OS_snapshot_type() const { return snapshot_type_; }
    bool is_OS_snapshot_using() const { return use_snapshot_; }
    const std::string& script_before_snapshot() const { return script_before_snapshot_; }
    const std::string& script_after_snapshot() const { return script_after_snapshot_; }
    const std::string& script_error_snapshot() const { return script_error_snapshot_; }

    std::unique_ptr<Snapshot> os_snapshot_;
    std::vector<OsSnapshot> os_snapshots_;

  private:
    struct OsSnapshotSource;
    // Creation steps shared by both modes: the checks up to the snapshot size.
    bool start_OS_snapshot(const char* signature, const std::string& path,
                           const std::string& device, const std::string& mountpoint,
                           OsSnapshotSource& source);
    bool run_OS_snapshot_script(const std::string& script, const std::string& when,
                                const std::string& argument);
    // The provider's create, recorded in the provider's record (written before its tool runs,
    // then brought up to date from the provider's presence); the error script when create
    // failed. True when the snapshot exists, with device naming it.
    bool make_recorded_OS_snapshot(Snapshot& snapshot, const OsSnapshotSource& source,
                                   std::string& device);
    // The canonical path of directory when it lies strictly inside the (canonical) temporary
    // operation directory, which must not be "/"; "" after an Error under signature otherwise.
    std::string OS_snapshot_mount_directory(const char* signature,
                                            const std::string& directory) const;
    // The mount of the recorded snapshot at wanted (see mount_OS_snapshot); must_be_new: the
    // directory must not exist yet. The Error of a failed mount carries the output in the
    // command line (result_in_error_line) or on a line of its own.
    bool mount_recorded_OS_snapshot(const char* signature, SnapshotRecord& record,
                                    const std::string& wanted, const std::string& options,
                                    bool must_be_new, bool result_in_error_line) const;
    // umount_OS_snapshot for the mount that record names (none: true at once), wherever it
    // stands now.
    bool umount_recorded_directory(const char* signature, SnapshotRecord* record) const;
    // The unmount (and the removal of the directories made) of the snapshot's recorded mount,
    // then the destroy; the destroy only once the unmount succeeded.
    bool remove_recorded_OS_snapshot(const char* signature, Snapshot& snapshot);
    // The record of the multiple mode whose snapshot may be mounted and whose mount directory
    // is directory as the caller named it at the mount, or else as it resolves now; nullptr.
    SnapshotRecord* recorded_mount_at(const std::string& directory) const;

  protected:
    bool use_snapshot_ = false;
    std::string snapshot_type_;
    int snapshot_size_ = 10;
    std::string script_before_snapshot_;
    std::string script_after_snapshot_;
    std::string script_error_snapshot_;
    // The restore directory this process made; only it is removed on a shutdown signal.
    std::string restore_directory_;
    // The temporary signature files of operation 20 that this process wrote and has not removed
    // yet; a shutdown removes them.
    std::vector<std::string> esign_files_;
    // The backup sequence has handed the resource to its release; a shutdown must not repeat it.
    bool release_started_ = false;
    // The backup sequence created the snapshot directory (it did not exist before).
    bool snapshot_directory_created_ = false;
    // Operation 19 (which takes no -d): the private directory that the -M snapshot is unpacked
    // into; removed at the operation's end, on its failures and by a shutdown.
    kv_files::TemporaryDirectory deletion_directory_;

  private:
    friend class KvModuleSignalHandler;

    // Removes the resource lock files (the second lock's first) and lets the locks go. Called
    // by the shutdown once the main flow has stopped and the clean-up has run: the exit that
    // follows runs no destructors, so the lock files would stay behind otherwise.
    void release_resource_lock() noexcept;
    // Lets the second lock go and removes its file unless another process holds it by now.
    void release_second_resource_lock() noexcept;
    // The exit code of a failed deployment: setup_failed when its second lock was refused.
    unsigned int deployment_failure_code() const;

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
    bool remote_host_ready(const std::string& ssh);
    bool copy_files_to_remote_host();
    bool remote_ssh_step(const std::string& cmd, std::string& out);
    bool copy_to_remote_host(const std::string& source, const std::string& target);
    bool finish_remote_backup(const std::string& ssh, const std::string& command);
    bool fetch_remote_meta_file(const std::string& ssh);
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

    bool load_and_prepare_client_defined_storages();
    // Operation 19 after its request was parsed: unpacks the -M snapshot into
    // deletion_directory_ and calls the deletion hook; the operation's exit code.
    unsigned int delete_with_snapshot(const std::vector<std::pair<int, std::string>>& entries);
    bool prepare_local_directory_storage(const ClientDefinedStorageInfo& record);
    // The temporary signature files of operation 20.
    std::string esign_filename(const std::string& kind) const;
    void remove_esign_file(const std::string& path);
    void remove_esign_files_quietly() noexcept;

    unsigned int run_operation();
    unsigned int dispatch();
    bool load_config_or_report();
    unsigned int backup_type_supported() const;
};
