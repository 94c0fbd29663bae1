#pragma once
// The backup module for the virtual machines of the VMmanager platform.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/kv_module_universal.h"
#include "isp_vmmanager/backup/disk_snapshots.h"
#include "isp_vmmanager/backup/overlay_record.h"
#include "isp_vmmanager/disk_info.h"
#include "isp_vmmanager/disk_record.h"
#include "isp_vmmanager/platform/curlapi.h"
#include "isp_vmmanager/restore/deployment_changes.h"
#include "isp_vmmanager/stored_metadata.h"

class KvModuleIspVmmanager : public KvModuleUniversal {
  public:
    explicit KvModuleIspVmmanager(KvModuleOptions options);
    ~KvModuleIspVmmanager() override;

  protected:
    // Backup preparation (the framework's backup sequence calls it before the archiver; false
    // ends the backup with exit code 6): checks that the machine can be backed up here, saves
    // its metadata, finds its disk files and, before it changes anything, that a restore could
    // give each disk back (disk_layout), runs the guest scripts around one external snapshot
    // of a running machine, exports its Ceph disks and writes the archiver's file list. On most
    // failures the release has run before it returns false, removing every work file this run
    // made (the metadata file from the moment it was made). replica is not read.
    bool prepare_resource_before_backup(const bool& replica) override;
    // Backup release (the backup sequence calls it after the archiver whatever its outcome, the
    // shutdown path when a backup is interrupted): deletes the recorded files and commits every
    // disk that is on its overlay. False when a disk stays on its overlay (the backup then ends
    // with exit code 6). It may run more than once: each run does what is left.
    bool release_resource_after_backup() override;
    // Lets a shutdown that stopped the main flow inside the release run the release again; a
    // shutdown that stops a deployment after it changed the platform logs what became of the
    // machine and, once the deletion was asked for, keeps the restore directory.
    void handle_shutdown_signal() override;
    bool load_module_config() override;
    void usage_custom() override;
    int check_client(const bool& verbose) override;
    std::string get_full_module_version() override;
    int list_header_labels() override;
    int list_all_resources() override;
    int list_all_resources_with_header_labels() override;
    bool resource_exists() override;
    bool before_restore() override;
    // Deletes the recorded files (common_cleanup); called after the archiver and by every
    // failure of the deployment. After a deployment's change it first logs what became of the
    // machine (deployment_changes::notices), and once the deletion of the machine was asked for
    // (or while a disk's task may still read its image) it keeps the files and the restore
    // directory instead. A directory this run did not make is left as found. Always true.
    bool after_restore() override;
    bool after_restore_last_file() override;
    bool deployment(const bool& replica) override;
    void autonomous_options() override;
    void make_archiving() override;
    void list_restore_parameters() override;

    // Deletes the recorded temporary files in recording order (the release of a backup and the
    // restore's after_restore call it); the list is emptied unless a filesystem error ends the
    // pass, which is logged.
    void common_cleanup();

    // Runs path with the blank-separated args inside the guest through its agent and waits at
    // most script_timeout seconds for it; true only when it exited with 0.
    bool kvm_run_script_inside_vm(const std::string& path, std::string args,
                                  const unsigned int& script_timeout) const;
    // One atomic, quiesced, disk-only external snapshot of every disk of vm_disks onto its
    // overlay in the temporary directory; true when virsh reported success.
    bool create_kvm_snapshots() const;
    // Commits every disk that is on its overlay back into its own file and removes the
    // overlay; false when a disk stays on its overlay (named in an Error).
    bool commit_kvm_snapshots() const;
    // The Ceph user, key and monitor host of the disk with target device target, from the
    // domain XML and libvirt's secrets; true when all three were found.
    bool prepare_ceph_params(const std::string& target, const std::string& domain_xml,
                             std::string& user, std::string& key, std::string& host) const;

    // Restore. Reads the restore parameters into conf (called by before_restore): 0 usable, 14
    // not usable (a new machine without its addresses, an unknown wake-up value).
    int get_special_parameters();
    // Adapts the stored metadata, in place, to conf's restore type and target storage: 0
    // adapted, 12 not (logged). Called by deployment with its shared client, which only a new
    // machine's node lookup uses.
    int update_config_new_VM(boost::json::object* metadata, std::shared_ptr<curlAPI> client);
    // The seconds allowed for the platform task that restores a disk, from the disk's
    // "size_mib" in the machine's metadata as get_VM_config gives it (read by the caller right
    // before the restoration): 0 with timeout set, 12 when the disk is not in the metadata or
    // its size is not plausible (disk_size::plausible_mib; logged, timeout untouched).
    int calculate_timeout(const boost::property_tree::ptree& metadata, const std::string& disk_id,
                          uint64_t& timeout);
    // Follows a platform task once a second, printing each new status, for at most timeout
    // seconds (0 stands for 300): 0 completed, 1 failed (or the polling met an exception), 2
    // timed out. A shutdown signal takes effect at every poll and during every wait.
    int check_task_status(std::shared_ptr<curlAPI> client, const std::string& task,
                          const uint64_t& timeout) const;

    // Platform connection settings and restore parameters; every REST client takes a copy.
    ::conf conf;
    std::vector<std::string> obsolete_files;
    std::string vm_internal_name;
    std::string node_ip_address;
    std::vector<disk_info> vm_disks;
    bool snapshots_created = false;

  private:
    using ArchiveMap = std::map<std::string, std::string>;

    // Steps of the preparation; each logs its own failure.
    bool prepare_backup_steps(curlAPI& client);
    bool check_host_and_state(curlAPI& client, const boost::property_tree::ptree& metadata,
                              bool& active);
    // Fills vm_disks from metadata's disks, which must be those of stored (the saved file read
    // back), id for id in order, before any disk is looked up on the host.
    bool read_disks(curlAPI& client, const boost::property_tree::ptree& metadata,
                    const stored_metadata::Machine& stored);
    bool snapshot_running_machine();
    // The snapshot of vm_disks as this run takes it and releases it.
    disk_snapshots::SnapshotSet snapshot_set() const;
    // What the caller of a guest program is told (guest_agent::GuestCommand): the guest's
    // process id once the program started, and its exit once the guest reported it.
    using GuestStarted = std::function<void(const std::string&)>;
    using GuestEnded = std::function<void()>;
    // The guest's script for parameter (else its default script, when it has one) with
    // argument; started and ended (when given) are told as above. True too when there is no
    // script to run; none (when given) is then set when the guest answered that it has no
    // default script, and stays as it is when the test's request failed.
    bool run_guest_script(const char* parameter, const char* argument, unsigned int timeout,
                          const GuestStarted& started = {}, const GuestEnded& ended = {},
                          bool* none = nullptr);
    bool run_in_guest(const std::string& path, const std::string& args, unsigned int timeout,
                      const GuestStarted& started, const GuestEnded& ended) const;
    // Runs the guest's "after" script when it is owed (see after_script_owed_): once, with
    // the script time-out, after the "before" script whose exit the guest has not reported
    // has ended or spent its bound (its time-out and kBeforeScriptGrace from its start), with
    // a Warning should it outlive that bound; logs what "after" gave. The release calls it on
    // every way out of a backup, on the main flow or on the shutdown's clean-up.
    void finish_guest_scripts();
    // Waits for the "before" script whose exit the guest has not reported, until it ends or its
    // deadline passes; a Warning says what was seen at the deadline.
    void wait_for_before_script() const;
    // Runs the guest's "after" script; it is no longer owed once the guest agent has answered
    // with its process id, or has answered that the guest has no "after" script. A request
    // that failed (the start, or the test for the default script) leaves it owed:
    // finish_guest_scripts tries it once more.
    bool run_after_script();
    unsigned int script_timeout() const;
    bool list_disk_files(ArchiveMap& archive);
    bool export_ceph_disk(const disk_info& disk, ArchiveMap& archive);
    bool check_saved_metadata(const std::string& file, stored_metadata::Machine& stored);
    bool write_disk_record(ArchiveMap& archive);
    std::string ceph_export_file(const std::string& target) const;
    bool write_file_list(const ArchiveMap& archive);
    // The paths of the work files the run makes after the metadata file (the file list, the
    // disk record, each Ceph disk's export and key file), and whether none of them is taken:
    // each one taken is named in an Error. Asked before anything changes.
    std::vector<std::string> work_file_names() const;
    bool work_names_free() const;
    // Logs nothing itself: runs the release and returns false.
    bool fail_preparation();

    // Set once the snapshot command is about to run and once it has returned: a shutdown in
    // between leaves its outcome to be read from the domain.
    std::atomic<bool> snapshot_started_{false};
    std::atomic<bool> snapshot_finished_{false};
    std::atomic<bool> release_in_progress_{false};
    // The guest's scripts: "after" is owed from the moment the guest agent answered with the
    // process id of "before" (a shutdown lets that answer come: guest_agent::run) until it
    // answered with that of "after" or that the guest has no "after" script, or the release
    // tried it once more; "before" has ended once the guest reported its exit, and is given
    // until its deadline otherwise. Written on the main flow; the shutdown's clean-up reads
    // them once the main flow is held.
    std::atomic<bool> after_script_owed_{false};
    std::atomic<bool> before_script_ended_{false};
    std::string before_script_pid_;
    std::chrono::steady_clock::time_point before_script_deadline_{};
    unsigned int script_timeout_value_ = 5;
    // Commits of the snapshot begun so far: a later one follows a release that may have been
    // cut short.
    mutable std::atomic<int> release_passes_{0};
    // The domain's disks outside the backup that the snapshot leaves on their own files.
    std::vector<std::string> disks_left_out_;
    // The overlays this run's snapshot made: the only files the release may remove.
    mutable overlay_record::Record overlays_made_;
    // The record of a deployment's changes on the platform, noted at each request and read by
    // the failure's report and the shutdown's clean-up.
    deployment_changes::Record deployment_changes_;

    // Steps of the deployment; each logs its own Error and answers false on a failure. Those
    // before replace_machine change nothing on the platform.
    struct Deployment;
    bool deploy(Deployment& run);
    bool read_disk_record(Deployment& run);
    bool make_plan(Deployment& run);
    bool read_targets(Deployment& run, std::optional<std::map<std::string, std::string>>& into);
    bool plan_disks(Deployment& run);
    bool check_images(const Deployment& run);
    bool write_chosen_record(Deployment& run);
    // Removes the record of the images chosen that this run wrote (when it still stands at its
    // path) once the deployment succeeded or failed, unless the changes noted keep the backup.
    void remove_chosen_record(const Deployment& run);
    bool replace_machine(Deployment& run);
    bool match_created_disks(Deployment& run);
    bool stop_machine(Deployment& run);
    bool restore_disks(Deployment& run);
    // Restore types 1 and 2 replace or rewrite the stored machine: the lock that a backup of it
    // takes (its id), held in hold until the deployment ends, so that no backup and no other
    // restore works on it meanwhile. Empty when held or not needed (type 3 makes a machine of
    // its own); else the text of the Error (with ": " and line end) that refuses the restore
    // before it changes anything.
    std::string lock_machine(const std::string& id, ResourceLockHold& hold);
    bool confirm_disk(Deployment& run, const std::string& disk_id, uint64_t& timeout);
    bool wake_up(Deployment& run);
    // Notes how a changing request's task ended (kDone or kFailed; nothing when it timed out).
    using TaskNote = std::function<void(deployment_changes::Step)>;
    bool follow_task(Deployment& run, const std::string& task, uint64_t timeout,
                     const std::string& action, const TaskNote& note);
    // Logs text, then what after_restore does on a failure; false.
    bool fail_deployment(const std::string& text);
    // Logs what the recorded changes left behind (Errors); true when the restore directory is
    // to be kept. On the main flow and on the shutdown's clean-up.
    bool report_changes();
    // The metadata of a new machine: conf's addresses, this host's node (update_config_new_VM).
    int place_new_machine(boost::json::object& metadata, curlAPI& client);
};
