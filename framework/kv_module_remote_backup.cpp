/*
 * Runs the backup archiver on a remote host over ssh and scp instead of locally.
 * remote_backup_steps builds the local command, appends the remote destination, refuses modes the
 * remote path lacks, and checks every name and path before connecting. It then tests the host,
 * copies the task secret, resource list and restriction list, runs the command there and copies
 * the meta file back. remote_cleanup_prefix_ holds the ssh prefix from the moment the host is
 * ready until the run ends, so any later failure, thrown or returned, goes through
 * fail_remote_backup and removes what was copied. backup_done_ becomes true only at the end of a
 * full success.
 */
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/kv_module_universal.h"
#include "framework/kvfd_command_pieces.h"

// The archiver runs on another host. Values are quoted twice: once for the remote shell, which
// reads the remote command, and once more for the local shell, which hands that command to ssh
// as one word. scp reads its remote paths literally in its SFTP mode and through the remote
// shell in its legacy mode; no quoting suits both, so the paths it carries must be plain
// (kv_utils_common::is_shell_plain), which makes both readings the same.

namespace fs = boost::filesystem;

namespace {

const char* const kRemoteSignature = "bool KvModuleUniversal::make_backup_remotely()";
const char* const kCleanupSignature = "bool KvModuleUniversal::cleanup_remote_host(const string&)";
const char* const kSsh = "/usr/bin/ssh";
const char* const kScp = "/usr/bin/scp";
const char* const kRemoteTasksDirectory = "/opt/korvessa/var/tasks/";
constexpr int kConnectTimeoutSeconds = 5;

using kv_utils_common::shell_quote;

// Wraps text in double quotes with backslash escapes, for log messages only; shell commands use
// shell_quote.
std::string quoted_name(const std::string& text) {
    return korvessa::as_quoted(text, '"', '\\');
}

// Starts with ": " so that it reads on after a signature constant in the log line.
std::string command_failure(const std::string& cmd, const std::string& out) {
    return ": the following command produced an error: " + cmd + "\n" + "command output: " + out;
}

// Letters, digits, '.', '_' and '-', and no leading '-': nothing that ssh or scp could read as
// an option, as a second name ('@', ':') or as shell text (ssh puts the host into the commands
// of its configuration).
bool is_usable_remote_name(const std::string& name) {
    static const char kAllowed[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
    if (name.empty() || name.front() == '-') return false;
    for (char c : name) {
        // '\0' is tested separately because strchr finds the string's own terminator for it and
        // would report the character as allowed.
        if (c == '\0' || std::strchr(kAllowed, c) == nullptr) return false;
    }
    return true;
}

// An absolute path that scp carries unchanged whether or not a shell reads it.
bool is_portable_path(const std::string& path) {
    return !path.empty() && path.front() == '/' && kv_utils_common::is_shell_plain(path);
}

}  // namespace

// Turns any exception from the steps into a logged error and a false result. Through
// fail_remote_backup, a throw after the host was prepared still triggers remote cleanup.
bool KvModuleUniversal::make_backup_remotely() {
    try {
        return remote_backup_steps();
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature << ": filesystem error: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return fail_remote_backup();
}

bool KvModuleUniversal::remote_backup_steps() {
    // Cleared first so that a failure anywhere below leaves it false; only finish_remote_backup
    // sets it.
    backup_done_ = false;
    std::string command;
    if (!make_backup_cmd_common(command)) return false;
    // Must follow make_backup_cmd_common. Besides refusing autonomous, signed and encrypted runs,
    // it appends the destination, the -X restriction path and the stderr redirection to the
    // command built there.
    if (!refuse_unsupported_remote_backup(command)) return false;
    // Names and paths are checked before any connection, so a refused one leaves nothing on the
    // remote host.
    if (!remote_names_usable()) return false;
    // Ends in a space, so callers append one shell_quote'd remote command. The user and host are
    // quoted for the local shell.
    const std::string ssh = std::string(kSsh) + " -q -l " + shell_quote(options_.remote_user) +
                            " " + shell_quote(options_.remote_backup_host) + " ";
    if (!remote_host_ready(ssh)) return false;
    // Cleanup is armed only now, once the directories exist on the remote host. From here every
    // failure path removes the copied files and the snapshot directory.
    remote_cleanup_prefix_ = ssh;
    if (!copy_files_to_remote_host()) return fail_remote_backup();
    return finish_remote_backup(ssh, command);
}

bool KvModuleUniversal::remote_host_ready(const std::string& ssh) {
    const std::string& host = options_.remote_backup_host;
    KvLogStream(KvLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
    std::string out;
    // BatchMode and disabled password login make ssh fail within the 5-second timeout instead of
    // waiting at a password prompt.
    if (!remote_ssh_step(ssh + " -o ConnectTimeout=" + std::to_string(kConnectTimeoutSeconds) +
                             " -o PasswordAuthentication=no -o PubkeyAuthentication=yes"
                             " -o BatchMode=yes 'exit 0'",
                         out)) {
        KvLogStream(KvLogLvl::Error) << kRemoteSignature << ": the ssh unable to connect. "
                                     << "command output: " << out << "\n"
                                     << "ssh connection failed to: " << host << std::endl;
        return false;
    }
    const std::string& directory = options_.tmp_operation_directory;
    out.clear();
    // The inner shell_quote protects the directory for the remote shell; the outer one makes the
    // whole remote command a single word for the local shell.
    if (!remote_ssh_step(ssh + shell_quote("test -d " + shell_quote(directory)), out)) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature << "command output: " << out << "\n"
            << "folder: " << directory << " does not exist on remote host: " << host << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
    // -p lets the command succeed when the directories already exist.
    const std::string mkdir =
        ssh + shell_quote("mkdir -p " + shell_quote(snapshot_directory_path()) + " " +
                          kRemoteTasksDirectory);
    out.clear();
    if (remote_ssh_step(mkdir, out)) return true;
    KvLogStream(KvLogLvl::Error) << kRemoteSignature << command_failure(mkdir, out) << std::endl;
    return false;
}

bool KvModuleUniversal::copy_files_to_remote_host() {
    KvLogStream(KvLogLvl::Info) << "Coping files to remote host: " << options_.remote_backup_host
                                << std::endl;
    const std::string secret = get_task_secret();
    // The secret and the resource list go to the same absolute paths on the remote host, and the
    // remote command and cleanup_remote_host refer to them by those paths.
    if (!copy_to_remote_host(secret, secret)) return false;
    if (!copy_to_remote_host(options_.resource_list_file, options_.resource_list_file)) {
        return false;
    }
    // A missing restriction list is not an error. When present, it is copied into the snapshot
    // directory, where scp keeps its file name; that is the path refuse_unsupported_remote_backup
    // passes after -X.
    return !fs::exists(options_.restriction_list_path) ||
           copy_to_remote_host(options_.restriction_list_path, snapshot_directory_path());
}

bool KvModuleUniversal::refuse_unsupported_remote_backup(std::string& command) {
    if (options_.autonomous) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature << ": Autonomous mode is not supported for remote backup kvfd mode"
            << std::endl;
        return false;
    }
    const std::string secret = get_task_secret();
    // Appended after the autonomous check, so a refused autonomous run leaves the command
    // untouched. Later refusals return with it partly extended, and the caller then stops.
    command += kvfd_command::media_server_destination(options_, secret, meta_filename());
    if (options_.sign_backup) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature
            << ": Digital signature is not supported for remote backup kvfd mode" << std::endl;
        return false;
    }
    if (options_.local_restrictions && fs::exists(options_.restriction_list_path)) {
        // The -X path names where copy_files_to_remote_host places the list on the remote host,
        // not its local path.
        command += " -X " +
                   kvfd_command::word(snapshot_directory_path() + "/" +
                                      fs::path(options_.restriction_list_path).filename().string());
    }
    // Only "nocrypt" is accepted; any other crypto setting refuses the remote mode.
    if (options_.crypto != "nocrypt") {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature
            << ": Encrytping signature is not supported for remote backup kvfd mode" << std::endl;
        return false;
    }
    // stderr is merged into stdout so the archiver's error messages come back in the captured
    // output.
    command += " 2>&1";
    return true;
}

bool KvModuleUniversal::remote_names_usable() const {
    if (!is_usable_remote_name(options_.remote_user)) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature
            << ": remote user name refused: " << quoted_name(options_.remote_user) << std::endl;
        return false;
    }
    if (!is_usable_remote_name(options_.remote_backup_host)) {
        KvLogStream(KvLogLvl::Error) << kRemoteSignature << ": remote host name refused: "
                                     << quoted_name(options_.remote_backup_host) << std::endl;
        return false;
    }
    // Lists every path that scp or a remote shell command will carry, checked here once. The
    // restriction list adds both its local path and the remote copy path, built as in
    // refuse_unsupported_remote_backup.
    std::vector<std::string> paths = {options_.tmp_operation_directory, options_.resource_list_file,
                                      "/opt/korvessa/var/tasks//task_secret_" + options_.task_id,
                                      meta_filename()};
    if (fs::exists(options_.restriction_list_path)) {
        paths.push_back(options_.restriction_list_path);
        paths.push_back(snapshot_directory_path() + "/" +
                        fs::path(options_.restriction_list_path).filename().string());
    }
    for (const std::string& path : paths) {
        if (is_portable_path(path)) continue;
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature << ": remote backup cannot copy the path " << quoted_name(path)
            << " (an absolute path of letters, digits and _@%+=:,./- is needed)" << std::endl;
        return false;
    }
    return true;
}

bool KvModuleUniversal::remote_ssh_step(const std::string& cmd, std::string& out) {
    // Signals are serviced before and after each blocking command, so a pause or shutdown that
    // arrived during a slow transfer is handled as soon as the command returns. Only exit status 0
    // counts as success.
    service_signals();
    const int status = kv_utils_common::execute_command(cmd, out);
    service_signals();
    return status == 0;
}

bool KvModuleUniversal::copy_to_remote_host(const std::string& source, const std::string& target) {
    // The whole user@host:path is quoted for the local shell only. The remote side reads target
    // unquoted, which is why remote_names_usable demands plain paths.
    const std::string cmd =
        std::string(kScp) + " " + shell_quote(source) + " " +
        shell_quote(options_.remote_user + "@" + options_.remote_backup_host + ":" + target);
    std::string out;
    if (remote_ssh_step(cmd, out)) return true;
    KvLogStream(KvLogLvl::Error) << kRemoteSignature << command_failure(cmd, out) << std::endl;
    return false;
}

bool KvModuleUniversal::finish_remote_backup(const std::string& ssh, const std::string& command) {
    const std::string& host = options_.remote_backup_host;
    KvLogStream(KvLogLvl::Info) << "Starting remote KVFD execution on remote host: " << host
                                << std::endl;
    const std::string run = ssh + shell_quote(command);
    std::string out;
    std::string info;
    if (!run_remote_kvfd_command(run, out, info)) {
        KvLogStream(KvLogLvl::Error) << kRemoteSignature << ": remote KVFD command " << run << "\n"
                                     << " produced an error, "
                                     << "kvfd out: " << out;
        return fail_remote_backup();
    }
    service_signals();
    KvLogStream(KvLogLvl::Info) << "Remote KVFD execution finished successfully" << std::endl;
    if (!fetch_remote_meta_file(ssh)) return fail_remote_backup();
    // A cleanup failure is only a warning here, because the backup is already complete and its
    // meta file fetched.
    if (!cleanup_remote_host(ssh)) {
        KvLogStream(KvLogLvl::Warning)
            << kRemoteSignature << ": unable to cleanup remote host: " << host << std::endl;
    }
    // Disarms cleanup before reporting success, so a later fail_remote_backup cannot delete the
    // remote files again.
    remote_cleanup_prefix_.clear();
    backup_done_ = true;
    return true;
}

bool KvModuleUniversal::fetch_remote_meta_file(const std::string& ssh) {
    const std::string& host = options_.remote_backup_host;
    const std::string meta = meta_filename();
    // Checks for the meta file first, so a missing one is reported as such rather than as an scp
    // error.
    const std::string test = ssh + shell_quote("test -f " + shell_quote(meta));
    std::string out;
    if (!remote_ssh_step(test, out)) {
        KvLogStream(KvLogLvl::Error)
            << kRemoteSignature << command_failure(test, out) << "\n"
            << "metafile: " << meta << " does not exist on remote host: " << host << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
    // The meta file is copied back to the same path locally.
    const std::string copy = std::string(kScp) + " " +
                             shell_quote(options_.remote_user + "@" + host + ":" + meta) + " " +
                             shell_quote(meta);
    out.clear();
    if (remote_ssh_step(copy, out)) return true;
    KvLogStream(KvLogLvl::Error) << kRemoteSignature << command_failure(copy, out) << std::endl;
    return false;
}

// Always returns false, so callers can end with return fail_remote_backup(). Clearing the prefix
// makes a second call do nothing.
bool KvModuleUniversal::fail_remote_backup() {
    if (!remote_cleanup_prefix_.empty()) {
        cleanup_remote_host(remote_cleanup_prefix_);
        remote_cleanup_prefix_.clear();
    }
    return false;
}

bool KvModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix) {
    KvLogStream(KvLogLvl::Info) << "Cleaning remote host" << std::endl;
    // One rm covers the copied files and the meta file; if any one is missing, rm reports failure
    // but still removes the others.
    std::string files = "rm " + shell_quote(options_.resource_list_file) + " " +
                        shell_quote(get_task_secret()) + " " + shell_quote(meta_filename());
    const std::string directory = snapshot_directory_path();
    boost::system::error_code ec;
    // The error_code overload keeps this from throwing, since it also runs on the failure path
    // after an exception was caught.
    if (fs::exists(options_.restriction_list_path, ec)) {
        files += " " + shell_quote(directory + "/" +
                                   fs::path(options_.restriction_list_path).filename().string());
    }
    bool clean = true;
    // rm goes first because rmdir only removes an empty directory. Both are tried even when rm
    // fails, and either failure makes the result false.
    for (const std::string& remote : {files, "rmdir " + shell_quote(directory)}) {
        const std::string cmd = ssh_prefix + shell_quote(remote);
        std::string out;
        if (remote_ssh_step(cmd, out)) continue;
        KvLogStream(KvLogLvl::Warning)
            << kCleanupSignature << command_failure(cmd, out) << std::endl;
        clean = false;
    }
    return clean;
}
