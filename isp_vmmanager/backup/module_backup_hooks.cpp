// The backup preparation and release of a virtual machine, and the clean-up of the files the
// module recorded.

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/json/object.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/error_text.h"
#include "common/file_descriptor.h"
#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/masked_secrets.h"
#include "common/new_file.h"
#include "common/secret_file.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/backup/background_command.h"
#include "isp_vmmanager/backup/ceph_export.h"
#include "isp_vmmanager/backup/disk_layout.h"
#include "isp_vmmanager/backup/disk_snapshots.h"
#include "isp_vmmanager/backup/guest_agent.h"
#include "isp_vmmanager/disk_record.h"
#include "isp_vmmanager/host/host_tools.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

const char* const kPrepareSig =
    "virtual bool KvModuleIspVmmanager::prepare_resource_before_backup(const bool&)";
const char* const kCleanupSig = "void KvModuleIspVmmanager::common_cleanup()";
const char* const kSnapshotSig = "bool KvModuleIspVmmanager::create_kvm_snapshots() const";
const char* const kCephSig =
    "bool KvModuleIspVmmanager::prepare_ceph_params(const string&, const string&, std::string&, "
    "std::string&, std::string&)";
const char* const kDefaultScript = "/opt/korvessa/scripts/isp_vmmanager.sh";
const char* const kTimeoutParameter = "execution_script_timeout";
constexpr unsigned int kDefaultScriptTimeout = 5;
constexpr mode_t kWorkFileMode = 0644;
constexpr unsigned int kMinScriptTimeout = 1;
constexpr unsigned int kMaxScriptTimeout = 600;
// Beyond its time-out from its start, what a "before" script cut short by its time-out or a
// shutdown is given to end before "after" runs.
constexpr std::chrono::seconds kBeforeScriptGrace{2};

void log_prepare_error(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << kPrepareSig << text << std::endl;
}

// Every tool the hooks run goes through execute_command, which lets a pause or a shutdown take
// effect before the tool starts and once it has ended.
int run_interruptible(const std::string& cmd, std::string& out) {
    return kv_utils_common::execute_command(cmd, out);
}

void pause_interruptible(std::chrono::milliseconds duration) {
    kv_interruption::sleep_for(duration);
}

}  // namespace

bool KvModuleIspVmmanager::kvm_run_script_inside_vm(const std::string& path, std::string args,
                                                    const unsigned int& script_timeout) const {
    return run_in_guest(path, args, script_timeout, {}, {});
}

bool KvModuleIspVmmanager::run_in_guest(const std::string& path, const std::string& args,
                                        unsigned int timeout, const GuestStarted& started,
                                        const GuestEnded& ended) const {
    const guest_agent::GuestCommand command{vm_internal_name, path, args, timeout, started, ended};
    return guest_agent::run(command, &run_interruptible, &pause_interruptible);
}

disk_snapshots::SnapshotSet KvModuleIspVmmanager::snapshot_set() const {
    disk_snapshots::SnapshotSet set;
    set.domain = vm_internal_name;
    set.directory = options_.tmp_operation_directory;
    set.archive = options_.archive_name;
    set.disks = &vm_disks;
    set.left_out = disks_left_out_;
    set.made = &overlays_made_;
    return set;
}

bool KvModuleIspVmmanager::create_kvm_snapshots() const {
    try {
        return disk_snapshots::create(snapshot_set(), &run_interruptible);
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kSnapshotSig << ": filesystem exception: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kSnapshotSig << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

bool KvModuleIspVmmanager::commit_kvm_snapshots() const {
    using disk_snapshots::SnapshotOutcome;
    const SnapshotOutcome outcome = !snapshot_finished_ ? SnapshotOutcome::Interrupted
                                    : snapshots_created ? SnapshotOutcome::Created
                                                        : SnapshotOutcome::Failed;
    disk_snapshots::Release release;
    release.outcome = outcome;
    release.repeated = release_passes_++ > 0;
    const commit_watch::Tools tools{&run_interruptible, &background_command::start,
                                    &pause_interruptible};
    return disk_snapshots::commit(snapshot_set(), release, tools);
}

void KvModuleIspVmmanager::common_cleanup() {
    if (obsolete_files.empty()) return;
    try {
        for (const auto& path : obsolete_files) {
            if (!fs::exists(path)) continue;
            std::cout << "Delete obsoleted file: " << path << std::endl;
            fs::remove(path);
        }
        obsolete_files.clear();
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kCleanupSig << ": filesystem exception: " << korvessa::error_text(e) << std::endl;
    }
}

bool KvModuleIspVmmanager::release_resource_after_backup() {
    release_in_progress_ = true;
    // A snapshot whose command was cut short may still freeze the guest: its "after" script
    // follows once the commit has waited for the snapshot to come to an end.
    const bool snapshot_unfinished = snapshot_started_ && !snapshot_finished_;
    if (!snapshot_unfinished) finish_guest_scripts();
    common_cleanup();
    bool released = true;
    if (snapshot_started_) released = commit_kvm_snapshots();
    if (snapshot_unfinished) finish_guest_scripts();
    release_in_progress_ = false;
    return released;
}

void KvModuleIspVmmanager::finish_guest_scripts() {
    if (!after_script_owed_) return;
    if (!before_script_ended_) wait_for_before_script();
    KvLogStream(KvLogLvl::Info) << "The backup ends without the guest's \"after\" script having "
                                   "run: it runs now, as \"before\" did"
                                << std::endl;
    const bool ran = run_after_script();
    // Tried once more here, whatever came of it: a request that fails again is not repeated.
    after_script_owed_ = false;
    if (ran) {
        KvLogStream(KvLogLvl::Info) << "The guest's \"after\" script ended with 0" << std::endl;
    } else {
        KvLogStream(KvLogLvl::Error)
            << "The guest's \"after\" script failed (see above): what \"before\" did in the "
               "guest may still hold"
            << std::endl;
    }
}

// Cut short by its time-out or a shutdown: "before" has the rest of its bound to end first, so
// that "after" never runs beside it.
void KvModuleIspVmmanager::wait_for_before_script() const {
    const guest_agent::ExitSeen seen =
        guest_agent::wait_for_exit(vm_internal_name, before_script_pid_, before_script_deadline_,
                                   &run_interruptible, &pause_interruptible);
    if (seen == guest_agent::ExitSeen::Exited) return;
    KvLogStream(KvLogLvl::Warning)
        << "The guest's \"before\" script (pid " << before_script_pid_ << ") "
        << (seen == guest_agent::ExitSeen::Running
                ? "is still running at its bound"
                : "has an end that could not be read from the guest agent by its bound")
        << "; the \"after\" script runs all the same" << std::endl;
}

void KvModuleIspVmmanager::handle_shutdown_signal() {
    // The release keeps no half-done state of its own: run again, it deletes what is still
    // recorded and commits what is still on an overlay.
    if (release_in_progress_) release_started_ = false;
    // A deployment stopped after it asked for the deletion of the machine keeps the backup.
    if (report_changes()) remove_tmp_directory_ = false;
    KvModuleUniversal::handle_shutdown_signal();
}

bool KvModuleIspVmmanager::fail_preparation() {
    release_resource_after_backup();
    return false;
}

bool KvModuleIspVmmanager::prepare_resource_before_backup(const bool&) {
    if (check_client(false) != 0) {
        log_prepare_error(": unable to run module on this client.See logs\n");
        return false;
    }
    try {
        curlAPI client(conf);
        return prepare_backup_steps(client);
    } catch (const fs::filesystem_error& e) {
        log_prepare_error(std::string(": filesystem exception: ") + korvessa::error_text(e));
    } catch (const std::exception& e) {
        log_prepare_error(std::string(": exception: ") + korvessa::error_text(e));
    }
    return fail_preparation();
}

// Steps from the login on; an exception thrown here ends the preparation with the release.
bool KvModuleIspVmmanager::prepare_backup_steps(curlAPI& client) {
    const std::string& tmp = options_.tmp_operation_directory;
    const std::string metadata_file = tmp + "/" + options_.archive_name + ".vm.config";
    options_.resource_list_file = tmp + "/" + options_.archive_name + "." + "kvfd.list";
    if (client.login() != 0) {
        log_prepare_error(": can't login to the url: " + conf.url);
        return false;
    }
    pt::ptree metadata;
    if (client.get_VM_config(options_.resource, metadata) != 0) {
        log_prepare_error(": can't get VM configuration: '" + options_.resource + "'\n");
        return false;
    }
    // Another run with this archive name in this directory would write over the metadata, the
    // file list and the overlays of this one: the metadata file is made new, and one that is
    // there already stays as it is.
    int error = 0;
    kv_files::FileDescriptor metadata_fd =
        kv_files::create_new_file(metadata_file, kWorkFileMode, error);
    if (!metadata_fd.valid()) {
        log_prepare_error(": can't create the VM configuration file: " + metadata_file + ": " +
                          std::strerror(error) +
                          (error == EEXIST
                               ? "; another backup with the archive name " + options_.archive_name +
                                     " may be using this directory, the file is "
                                     "left as it is"
                               : std::string()));
        return fail_preparation();
    }
    // Made new just now, the file is this run's own: every failure from here on removes it, so
    // that a refused backup leaves nothing to refuse the next one.
    obsolete_files.push_back(metadata_file);
    // A backup without the machine's metadata could never be restored. Written through the
    // descriptor that made the file: its name may stand for something else by now.
    error =
        client.save_VM_config(metadata_fd.get(), metadata_file) != 0 ? EIO : metadata_fd.close();
    if (error != 0) {
        log_prepare_error(": can't save VM configuration: " + metadata_file);
        return fail_preparation();
    }
    stored_metadata::Machine stored;
    if (!check_saved_metadata(metadata_file, stored)) return fail_preparation();
    bool active = false;
    if (!check_host_and_state(client, metadata, active)) return fail_preparation();
    ArchiveMap archive;
    archive.emplace(metadata_file, disk_record::kMetadataFileName);
    if (!read_disks(client, metadata, stored)) return fail_preparation();
    // Nothing has changed yet: a layout no restore could give back is refused here.
    const std::string layout = disk_layout::problem(vm_disks);
    if (!layout.empty()) {
        log_prepare_error(": " + layout);
        return fail_preparation();
    }
    if (!work_names_free()) return fail_preparation();
    if (active && !snapshot_running_machine()) return fail_preparation();
    if (!list_disk_files(archive)) return fail_preparation();
    if (!write_disk_record(archive)) return fail_preparation();
    if (!write_file_list(archive)) return fail_preparation();
    return true;
}

// Every file this run is going to make in the work directory, besides the metadata file made
// already and the overlays (disk_snapshots::overlays_free): a file of that name that stands
// there now belongs to someone else.
std::vector<std::string> KvModuleIspVmmanager::work_file_names() const {
    const std::string& tmp = options_.tmp_operation_directory;
    std::vector<std::string> names{options_.resource_list_file, tmp + "/" + options_.archive_name +
                                                                    "." + disk_record::kFileName};
    for (const auto& disk : vm_disks) {
        if (disk.device.source_type != disk_codes::Network) continue;
        const std::string& target = disk.device.target_dev;
        names.push_back(ceph_export_file(target));
        names.push_back(ceph_export::key_file_path(tmp, options_.archive_name, target));
    }
    return names;
}

bool KvModuleIspVmmanager::work_names_free() const {
    bool free = true;
    for (const auto& name : work_file_names()) {
        boost::system::error_code ec;
        if (fs::symlink_status(name, ec).type() == fs::file_not_found) continue;
        log_prepare_error(": the work file " + name +
                          " of this backup is taken already (another backup with the archive "
                          "name " +
                          options_.archive_name +
                          " may be using this directory): the backup is refused before any "
                          "change, and the file there is left as it is");
        free = false;
    }
    return free;
}

// The saved metadata read back as a restore reads it: a backup that a restore would refuse
// must not report success.
bool KvModuleIspVmmanager::check_saved_metadata(const std::string& file,
                                                stored_metadata::Machine& stored) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) {
        log_prepare_error(": can't read the saved VM configuration: " + file);
        return false;
    }
    std::string problem;
    try {
        boost::json::object object;
        if (!stored_metadata::read(text, object)) {
            problem = "the VM metadata is not an object";
        } else {
            // Refused only when no restore type can use it; a disks-only restore (type 2)
            // does not create a machine from it.
            problem = stored_metadata::check(object, false, stored);
            stored_metadata::Machine created;
            const std::string creation =
                problem.empty() ? stored_metadata::check(object, true, created) : std::string();
            if (!creation.empty()) {
                KvLogStream(KvLogLvl::Warning)
                    << "restores of type 1 and 3 of this backup will be refused: " << creation
                    << "; restore_type 2 can restore its disks\n";
            }
        }
    } catch (const boost::system::system_error& e) {
        problem = "the VM metadata is no JSON: " + e.code().message();
    } catch (const std::exception& e) {
        problem = std::string("the VM metadata can't be read: ") + e.what();
    }
    if (problem.empty()) return true;
    log_prepare_error(": the VM configuration could not be restored from this backup: " + problem);
    return false;
}

// The record of which image holds which disk, beside the metadata in the archive.
bool KvModuleIspVmmanager::write_disk_record(ArchiveMap& archive) {
    std::vector<disk_record::Entry> entries;
    for (std::size_t i = 0; i < vm_disks.size(); ++i) {
        const disk_info& disk = vm_disks[i];
        disk_record::Entry entry{disk.id, disk.name, disk.device.target_dev, disk.device.format,
                                 disk.device.virtual_size};
        if (disk.device.source_type == disk_codes::Network) {
            entry.format = "raw";
            entry.virtual_size = fs::file_size(ceph_export_file(disk.device.target_dev));
        } else if (disk.device.backing_chain.empty()) {
            log_prepare_error(": disk ID: " + disk.id + ", name: " + disk.name +
                              " has no image file to back up");
            return false;
        }
        if (!disk_record::is_restorable_format(entry.format)) {
            log_prepare_error(": disk ID: " + disk.id + ", name: " + disk.name + " is in the " +
                              entry.format + " format, which no restore writes back");
            return false;
        }
        entries.push_back(entry);
    }
    const std::string problem = disk_record::check_entries(entries);
    if (!problem.empty()) {
        log_prepare_error(": the disks can't be recorded for a restore: " + problem);
        return false;
    }
    const std::string file = options_.tmp_operation_directory + "/" + options_.archive_name + "." +
                             disk_record::kFileName;
    // Made new: a file of that name belongs to another run, and stays as it is.
    int error = 0;
    kv_files::FileDescriptor fd = kv_files::create_new_file(file, kWorkFileMode, error);
    if (!fd.valid()) {
        log_prepare_error(": can't create the disk record: " + file + ": " + std::strerror(error));
        return false;
    }
    obsolete_files.push_back(file);
    error = kv_files::write_fully(fd.get(), disk_record::write(entries));
    const int closed = error == 0 ? fd.close() : error;
    if (closed != 0) {
        log_prepare_error(": can't write the disk record: " + file + ": " + std::strerror(closed));
        return false;
    }
    archive.emplace(file, disk_record::kFileName);
    return true;
}

bool KvModuleIspVmmanager::check_host_and_state(curlAPI& client, const pt::ptree& metadata,
                                                bool& active) {
    node_ip_address = metadata.get_child("node").get<std::string>("ip_addr");
    vm_internal_name = client.get_value_from_VM_config(metadata, "internal_name");
    bool here = false;
    for (const auto& address : client.get_ip_addresses_list())
        here = here || address == node_ip_address;
    if (!here) {
        KvLogStream(KvLogLvl::Error)
            << "Can't backup VM on this host, it's running on " << node_ip_address << std::endl;
        return false;
    }
    const std::string node = kv_utils_common::get_nodename();
    const std::string& id = options_.resource;
    active = client.get_value_from_VM_config(id, "state") == "active";
    if (active) {
        std::cout << "VM ID: " << id << ", internal name: " << vm_internal_name
                  << " is active and run on this host: " << node << std::endl;
        if (client.get_value_from_VM_config(id, "guest_agent") == "false") {
            log_prepare_error(
                ": you MUST install a guest agent on yourvirtual machine to perform a backup");
            return false;
        }
        return true;
    }
    std::cout << "VM ID: " << id << ", internal name: " << vm_internal_name
              << " is not active but it belongs to the node: " << node << std::endl;
    std::string allowed;
    if (find_special_param("backup_if_shutdown", allowed) &&
        (allowed == "true" || allowed == "yes")) {
        return true;
    }
    log_prepare_error(": can't backup offline VM ID: '" + id + "'");
    return false;
}

// The disks to back up come from the metadata as the platform's answer was read; the saved file
// (stored) is what a restore will read. Both must name the same disks, in the same order, before
// the host is asked anything about them.
bool KvModuleIspVmmanager::read_disks(curlAPI& client, const pt::ptree& metadata,
                                      const stored_metadata::Machine& stored) {
    const pt::ptree& disks = metadata.get_child("disks");
    if (disks.size() != stored.disks.size()) {
        log_prepare_error(
            ": the disks of the saved VM configuration differ from those being "
            "backed up");
        return false;
    }
    std::size_t position = 0;
    for (const auto& entry : disks) {
        const auto id = entry.second.get_child_optional("id");
        const auto name = entry.second.get_child_optional("name");
        if (!id || !name) {
            log_prepare_error(": disk object in VM metadata shouldcontain both id and name\n");
            return false;
        }
        disk_info disk;
        disk.id = id->get_value<std::string>();
        disk.name = name->get_value<std::string>();
        if (stored.disks[position].id != disk.id) {
            log_prepare_error(
                ": the disks of the saved VM configuration differ from those "
                "being backed up at disk ID: " +
                disk.id);
            return false;
        }
        ++position;
        if (client.get_real_disk_path(node_ip_address, vm_internal_name, disk) != 1) {
            log_prepare_error("Failed to get real disk path for disk ID: " + disk.id +
                              ", name: " + disk.name);
            return false;
        }
        vm_disks.push_back(disk);
    }
    return true;
}

unsigned int KvModuleIspVmmanager::script_timeout() const {
    std::string value;
    if (!find_special_param(kTimeoutParameter, value)) return kDefaultScriptTimeout;
    const auto timeout = static_cast<std::uint32_t>(std::stoull(value));
    if (timeout >= kMinScriptTimeout && timeout <= kMaxScriptTimeout) return timeout;
    KvLogStream(KvLogLvl::Info) << "Selected value '" << timeout << "' for parameter '"
                                << kTimeoutParameter << "' is out of range [" << kMinScriptTimeout
                                << ", " << kMaxScriptTimeout << "]" << std::endl;
    KvLogStream(KvLogLvl::Info) << "The default value will be used: " << kDefaultScriptTimeout
                                << " (seconds)" << std::endl;
    return kDefaultScriptTimeout;
}

// The script a parameter names, else the guest's default script when it has one.
bool KvModuleIspVmmanager::run_guest_script(const char* parameter, const char* argument,
                                            unsigned int timeout, const GuestStarted& started,
                                            const GuestEnded& ended, bool* none) {
    std::string script;
    if (find_special_param(parameter, script)) {
        return run_in_guest(script, argument, timeout, started, ended);
    }
    bool test_ended = false;
    if (!run_in_guest(host_tools::kGuestTest, "-f " + std::string(kDefaultScript), 1, {},
                      [&test_ended] { test_ended = true; })) {
        // Only the guest's own answer tells that there is no script: a test whose request
        // failed or timed out tells nothing.
        if (none != nullptr) *none = test_ended;
        return true;
    }
    std::cout << "Default script exists in VM: " << kDefaultScript << std::endl;
    return run_in_guest(kDefaultScript, argument, timeout, started, ended);
}

bool KvModuleIspVmmanager::run_after_script() {
    bool none = false;
    const bool ran = run_guest_script(
        "script_after_snapshot", "after", script_timeout_value_,
        [this](const std::string&) { after_script_owed_ = false; }, {}, &none);
    // Without a process id "after" has not started (a request failed) and stays owed, unless
    // the guest said that it has no "after" script.
    if (none) after_script_owed_ = false;
    return ran;
}

bool KvModuleIspVmmanager::snapshot_running_machine() {
    const unsigned int timeout = script_timeout();
    // Nothing happens in the guest unless the snapshot can be taken as this run's own: every
    // overlay path free, and the domain's disks outside the backup known, to be left alone.
    const disk_snapshots::SnapshotSet set = snapshot_set();
    if (!disk_snapshots::overlays_free(set) ||
        !disk_snapshots::disks_left_out(set, &run_interruptible, disks_left_out_)) {
        KvLogStream(KvLogLvl::Error) << "Can't create snapshot" << std::endl;
        return false;
    }
    // Once "before" has started in the guest, every way out runs the guest's "after" script
    // once (finish_guest_scripts in the release, when this step does not run it), whatever
    // "before" gave.
    script_timeout_value_ = timeout;
    const auto before_started = [this, timeout](const std::string& pid) {
        before_script_pid_ = pid;
        before_script_deadline_ =
            std::chrono::steady_clock::now() + std::chrono::seconds(timeout) + kBeforeScriptGrace;
        after_script_owed_ = true;
    };
    const bool before = run_guest_script("script_before_snapshot", "before", timeout,
                                         before_started, [this] { before_script_ended_ = true; });
    if (!before) return false;
    snapshot_started_ = true;
    snapshots_created = create_kvm_snapshots();
    snapshot_finished_ = true;
    if (!snapshots_created) {
        KvLogStream(KvLogLvl::Error) << "Can't create snapshot" << std::endl;
        return false;
    }
    return run_after_script();
}

bool KvModuleIspVmmanager::list_disk_files(ArchiveMap& archive) {
    for (const auto& disk : vm_disks) {
        std::cout << "   Disk: " << disk.name;
        if (disk.device.source_type == disk_codes::Network) {
            if (!export_ceph_disk(disk, archive)) return false;
            continue;
        }
        std::cout << ", target: " << disk.device.target_dev << ", real files: " << std::endl;
        for (const auto& path : disk.device.backing_chain) {
            std::cout << "       " << path << std::endl;
            archive.emplace(path, disk.device.target_dev);
        }
    }
    return true;
}

bool KvModuleIspVmmanager::prepare_ceph_params(const std::string& target,
                                               const std::string& domain_xml, std::string& user,
                                               std::string& key, std::string& host) const {
    try {
        if (!ceph_export::find_user_and_host(target, domain_xml, user, host)) return false;
        ceph_export::CephAccess access{user, "", host};
        if (!ceph_export::read_key(access, &run_interruptible)) return false;
        key = access.key;
        return true;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kCephSig << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

// The export step of one network disk, after the start of its "   Disk: " line.
bool KvModuleIspVmmanager::export_ceph_disk(const disk_info& disk, ArchiveMap& archive) {
    const std::string& target = disk.device.target_dev;
    const std::string& source = disk.device.source;
    std::cout << ", target: " << target << ", Ceph rados block device: " << source << std::endl;
    const std::string dumpxml = std::string(host_tools::kLangC) + host_tools::kVirsh + " dumpxml " +
                                kv_utils_common::shell_quote(vm_internal_name);
    std::string xml;
    if (run_interruptible(dumpxml, xml) != 0) {
        KvLogStream(KvLogLvl::Error) << "Can't get dumpxml of " << vm_internal_name << std::endl;
        KvLogStream(KvLogLvl::Error) << "Command: " << dumpxml << std::endl;
        KvLogStream(KvLogLvl::Error) << xml << std::endl;
        return false;
    }
    ceph_export::CephAccess access;
    if (!prepare_ceph_params(target, xml, access.user, access.key, access.host)) {
        KvLogStream(KvLogLvl::Error)
            << "Can't prepare ceph params to connect to RADOS block device: " << source
            << std::endl;
        return false;
    }
    const std::string file = ceph_export_file(target);
    const std::string key_path =
        ceph_export::key_file_path(options_.tmp_operation_directory, options_.archive_name, target);
    // The export file is made new here and recorded at once, so that the release removes what
    // a failed or interrupted export left; qemu-img writes into this very file through the
    // descriptor's entry in /proc, never through whatever the name may stand for meanwhile.
    int error = 0;
    kv_files::FileDescriptor export_fd = kv_files::create_new_file(file, kWorkFileMode, error);
    if (!export_fd.valid()) {
        KvLogStream(KvLogLvl::Error) << "Can't export: " << target << " to: " << file << ": "
                                     << std::strerror(error) << std::endl;
        return false;
    }
    obsolete_files.push_back(file);
    const kv_secrets::ScopedSecret masked_key(access.key);
    std::unique_ptr<kv_files::SecretFile> key_file;
    try {
        key_file = std::make_unique<kv_files::SecretFile>(key_path, access.key);
    } catch (const std::system_error& e) {
        KvLogStream(KvLogLvl::Error)
            << "Can't export: " << target << " to: " << file << ": " << e.what() << std::endl;
        return false;
    }
    // Made by this run: a shutdown during the export leaves it to the release.
    obsolete_files.push_back(key_path);
    const std::string cmd = ceph_export::export_command(
        source, access, key_path,
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(export_fd.get()));
    std::string out;
    const int status = run_interruptible(cmd, out);
    key_file.reset();
    if (status != 0) {
        KvLogStream(KvLogLvl::Error) << "Can't export: " << target << " to: " << file << std::endl;
        KvLogStream(KvLogLvl::Error)
            << "Command: " << ceph_export::mask_key(cmd, access.key) << std::endl;
        KvLogStream(KvLogLvl::Error) << ceph_export::mask_key(out, access.key) << std::endl;
        return false;
    }
    std::cout << "Ceph RADOS block device was exported to: " << file << std::endl;
    archive.emplace(file, target);
    return true;
}

std::string KvModuleIspVmmanager::ceph_export_file(const std::string& target) const {
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".ceph.export." +
           target;
}

bool KvModuleIspVmmanager::write_file_list(const ArchiveMap& archive) {
    std::cout << "File list to backup: " << std::endl;
    for (const auto& entry : archive) {
        std::cout << entry.first << " : " << entry.second << std::endl;
    }
    bool made = false;
    const bool written = add_to_kvfd_list_file(options_.resource_list_file, archive, false, &made);
    // Made by this run, whole or cut short: the release removes it.
    if (made) obsolete_files.push_back(options_.resource_list_file);
    if (!written) {
        log_prepare_error(": failed to add paths to resource list file: " +
                          options_.resource_list_file);
        return false;
    }
    return true;
}
