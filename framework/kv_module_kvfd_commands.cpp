/*
 * Builds and runs the archiver (kvfd) command lines for a local backup, for a restore or replica
 * application, and for an update that appends special files to an existing archive. Each command
 * starts from kvfd_command::head with the module's hash and block settings and grows from options_
 * and module state. Backup and restore run through run_kvfd_command, which tracks the child in
 * kvfd_pid_, while the append runs through execute_command. make_backup_locally needs
 * make_backup_cmd_common to lay the start of its command, and make_restore may rewrite
 * options_.archive_name for the rest of the run.
 */
#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <string>

#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "common/shell_quote.h"
#include "framework/command_words.h"
#include "framework/kv_module_universal.h"
#include "framework/kvfd_command_pieces.h"

namespace {

using kvfd_command::kMasterKey;
using kvfd_command::kSecretKey;
using kvfd_command::word;

const char* const kCommonSignature = "bool KvModuleUniversal::make_backup_cmd_common(std::string&)";
const char* const kLocalSignature = "bool KvModuleUniversal::make_backup_locally()";
const char* const kRestoreSignature = "bool KvModuleUniversal::make_restore(const bool&)";
const char* const kAppendSignature = "bool KvModuleUniversal::append_some_special()";

// Example: {"a", "b"} with "," gives "a,b"; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& entries, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += separator;
        text += entries[i];
    }
    return text;
}

}  // namespace

// Maps the compression level to the archiver's mode name; any level outside 1 to 4 gives an error
// text instead, for example 7 gives "Wrong or deprecated compression type: 7".
std::string KvModuleUniversal::compress_mode_str(unsigned level) {
    switch (level) {
        case 1:
            return "None";
        case 2:
            return "fast";
        case 3:
            return "optimal";
        case 4:
            return "best";
        default:
            return "Wrong or deprecated compression type: " + std::to_string(level);
    }
}

// The path is still built for an empty task ID, after the error is logged; the parser rejects IDs
// holding a '/', so the name stays inside the tasks folder.
std::string KvModuleUniversal::get_task_secret() {
    if (options_.task_id.empty()) KvLogStream(KvLogLvl::Error) << "Task ID is empty" << std::endl;
    return "/opt/korvessa/var/tasks//task_secret_" + options_.task_id;
}

// Walks kvfd_option_names_ in order and keeps only names that have a value: names {a, b, c} with
// values {a: 1, c: 3} give "a:1,c:3" once the trailing comma is dropped, passed after -e; when no
// name has a value, nothing is added.
void KvModuleUniversal::add_kvfd_options_to_command(std::string& cmd) const {
    std::string list;
    for (const std::string& name : kvfd_option_names_) {
        const auto value = kvfd_option_values_.find(name);
        if (value != kvfd_option_values_.end()) list += name + ":" + value->second + ",";
    }
    if (list.empty()) return;
    list.pop_back();
    cmd += " -e " + word(list);
}

bool KvModuleUniversal::make_backup() {
    if (options_.remote_backup_host.empty()) return make_backup_locally();
    return make_backup_remotely();
}

// Overwrites cmd from scratch, and returns false with cmd possibly half built when the resource
// list file is missing or not a regular file, when a needed reference snapshot is not resolved, or
// when the backup type is not 1, 2 or 3.
bool KvModuleUniversal::make_backup_cmd_common(std::string& cmd) {
    const std::string head =
        "cd / && " + kvfd_command::head(hash_algorithm_, hash_length_, block_size_);
    const std::string& list_file = options_.resource_list_file;
    if (!list_file.empty()) {
        if (!boost::filesystem::exists(list_file)) {
            KvLogStream(KvLogLvl::Error)
                << kCommonSignature << ": resource list file doesn't exist: " << list_file
                << std::endl;
            return false;
        }
        if (!boost::filesystem::is_regular_file(list_file)) {
            KvLogStream(KvLogLvl::Error)
                << kCommonSignature << ": resource list file is not a regular file: " << list_file
                << std::endl;
            return false;
        }
        cmd = head + " -c " + word(list_file);
    } else {
        cmd = head + " -c " + word(options_.resource);
    }
    // -p is written only for values other than 1, the options default.
    if (options_.parallelism != 1) cmd += " -p " + std::to_string(options_.parallelism);
    add_kvfd_options_to_command(cmd);
    // The -x list always holds the master and secret key entries; with local restrictions enabled,
    // the entries read from the restriction list follow, all comma-joined.
    std::string keys = std::string(kMasterKey) + "," + kSecretKey;
    if (options_.local_restrictions) keys += "," + join(read_local_restrictions(), ",");
    cmd += " -x " + word(keys);
    if (numeric_owner_) cmd += " --numeric-owner";
    const unsigned type = options_.backup_type;
    // Differential (3) always needs the reference meta file; incremental (2) needs it unless
    // incremental_without_meta_ is set, and full (1) never does. Example: type 2 with
    // incremental_without_meta_ true adds no -S and passes.
    if (type == 3 || (type == 2 && !incremental_without_meta_)) {
        if (options_.resolved_meta_file.empty()) {
            KvLogStream(KvLogLvl::Error)
                << kCommonSignature << ": you must define reference snapshot name (-s option)"
                << std::endl;
            return false;
        }
        cmd += " -S " + word(options_.resolved_meta_file);
    } else if (type != 1 && type != 2) {
        KvLogStream(KvLogLvl::Error)
            << kCommonSignature << ": wrong backup type: " << type << std::endl;
        return false;
    }
    // Level 0 leaves out -z; the default 1 still writes "None".
    if (options_.compress != 0) {
        cmd += " -z " + word(compress_mode_str(static_cast<unsigned>(options_.compress)));
    }
    if (options_.memory_threshold != 0) {
        cmd += " --memory-threshold " + std::to_string(options_.memory_threshold);
    }
    return true;
}

bool KvModuleUniversal::make_backup_locally() {
    try {
        // Cleared first, so a failure or an exception leaves backup_done_ false.
        backup_done_ = false;
        std::string cmd;
        if (!make_backup_cmd_common(cmd)) return false;
        // Autonomous mode writes the archive and meta files locally; otherwise the media server
        // destination, built with the task secret, takes their place.
        if (options_.autonomous) {
            cmd += " -n " + word(archive_filename()) + " -m " + word(meta_filename());
        } else {
            const std::string secret = get_task_secret();
            cmd += kvfd_command::media_server_destination(options_, secret, meta_filename());
        }
        if (options_.sign_backup) cmd += kvfd_command::signing(archive_sign_filename());
        // The -X list is passed only when restrictions are enabled and the list file exists.
        if (options_.local_restrictions &&
            boost::filesystem::exists(options_.restriction_list_path)) {
            cmd += " -X " + word(options_.restriction_list_path);
        }
        if (!kvfd_command::append_encryption(cmd, options_, nullptr)) return false;
        cmd += " 2>&1";
        std::string out;
        std::string info;
        ::umask(022);
        const bool ok = run_kvfd_command(cmd, out, kvfd_pid_, info);
        ::umask(077);
        if (!ok) {
            KvLogStream(KvLogLvl::Error) << kLocalSignature << ": " << cmd << std::endl;
            KvLogStream(KvLogLvl::Error) << "kvfd out: " << out;
        }
        backup_done_ = ok;
        return ok;
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kLocalSignature << ": filesystem error: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kLocalSignature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

bool KvModuleUniversal::make_restore(const bool& replica) {
    try {
        std::string cmd = kvfd_command::head(hash_algorithm_, hash_length_, block_size_);
        if (options_.autonomous) {
            // With client-defined storages the archive name carries a storage type: type 1 is
            // restored under its plain name, type 3 is the module's default storage and skips the
            // archiver while still reporting success, and any other type or a name that cannot be
            // split fails.
            if (!client_defined_storages_.empty()) {
                ClientDefinedArchiveInfo archive;
                if (!split_client_defined_archive_name(options_.archive_name, archive) ||
                    (archive.type != 1 && archive.type != 3)) {
                    KvLogStream(KvLogLvl::Error)
                        << kRestoreSignature
                        << ": unsupported client defined storage here: " << options_.archive_name
                        << std::endl;
                    return false;
                }
                if (archive.type == 3) {
                    KvLogStream(KvLogLvl::Info)
                        << "Module default storage. Skipping kvfd run." << std::endl;
                    return true;
                }
                // The plain name replaces options_.archive_name for everything that reads it later
                // in the run.
                options_.archive_name = archive.name;
                KvLogStream(KvLogLvl::Info)
                    << "Rename restored object to: " << options_.archive_name << std::endl;
            }
            cmd += " -r " + word(options_.archive_name);
        } else {
            cmd += " -R " + word(options_.record_id) + " -M " + word(options_.media_server) +
                   " -T " + word(options_.task_id);
            cmd += " -s " + word(get_task_secret());
            cmd += " -m " + shielded_word(options_.resolved_meta_file);
        }
        cmd += " -d " + shielded_word(options_.tmp_operation_directory);
        if (!kvfd_command::append_encryption(cmd, options_, kRestoreSignature)) return false;
        // Replica application differs from a restore here only by -E and by skipping the success
        // message below.
        if (replica) cmd += " -E ";
        if (options_.parallelism != 1) cmd += " -p " + std::to_string(options_.parallelism);
        // The parser accepts -f only with a restore, so a replica never carries it.
        if (!options_.granular_list.empty()) cmd += " -f " + word(options_.granular_list);
        if (options_.restore_set_to_numeric) cmd += " --set-to-numeric";
        add_kvfd_options_to_command(cmd);
        cmd += " 2>&1";
        std::string out;
        std::string info;
        const bool ok = run_kvfd_command(cmd, out, kvfd_pid_, info);
        if (!ok) {
            KvLogStream(KvLogLvl::Error) << kRestoreSignature << ": " << cmd << std::endl;
            KvLogStream(KvLogLvl::Error) << "kvfd out: " << out;
        } else if (!replica) {
            KvLogStream(KvLogLvl::Info) << "The archive '" << options_.record_id
                                        << "' has been unpacked successfully" << std::endl;
        }
        return ok;
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kRestoreSignature << ": filesystem error: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kRestoreSignature << ": std exception: " << korvessa::error_text(e) << std::endl;
        KvLogStream(KvLogLvl::Error)
            << kRestoreSignature << ": " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

bool KvModuleUniversal::apply_replica() {
    return make_restore(true);
}

// Appends special_files_ to an existing archive; having nothing to append counts as success. The
// files are added to the resource list file, which must be set, and the archiver's update mode
// runs from the archive file's directory: autonomous mode updates the local archive file (-u),
// server mode the named archive through the media server (-U).
bool KvModuleUniversal::append_some_special() {
    if (special_files_.empty()) return true;
    if (options_.resource_list_file.empty()) {
        KvLogStream(KvLogLvl::Debug)
            << kAppendSignature << ": options_.resource_list_file is empty" << std::endl;
        return false;
    }
    const std::string& list = options_.resource_list_file;
    if (!add_to_kvfd_list_file(list, special_files_, false)) return false;
    const std::string directory =
        boost::filesystem::path(archive_filename()).parent_path().string();
    std::string cmd = "cd " + kv_utils_common::shell_single_quoted(directory) + " && " +
                      kvfd_command::head(hash_algorithm_, hash_length_, block_size_);
    if (options_.autonomous) {
        cmd += " -u " + word(archive_filename()) + " --add " + word(list);
    } else {
        const std::string secret = get_task_secret();
        cmd += " -U " + word(options_.archive_name) + " --add " + word(list) + " -M " +
               word(options_.media_server) + " -T " + word(options_.task_id) + " -s " +
               word(secret) + " -m " + word(meta_filename());
    }
    if (options_.sign_backup) cmd += kvfd_command::signing(archive_sign_filename());
    if (options_.parallelism != 1) cmd += " -p " + std::to_string(options_.parallelism);
    if (!kvfd_command::append_encryption(cmd, options_, nullptr)) return false;
    if (options_.compress != 0) {
        cmd += " -z " + word(compress_mode_str(static_cast<unsigned>(options_.compress)));
    }
    if (options_.memory_threshold != 0) {
        cmd += " --memory-threshold " + std::to_string(options_.memory_threshold);
    }
    KvLogStream(KvLogLvl::Info) << kAppendSignature << ": "
                                << "Execute command:" << cmd << std::endl;
    std::string out;
    // Run through execute_command rather than run_kvfd_command, so kvfd_pid_ and defect_flag_ are
    // not touched; service_signals then lets a shutdown that came during the run end the module.
    const int status = kv_utils_common::execute_command(cmd, out);
    service_signals();
    if (status == 0) return true;
    KvLogStream(KvLogLvl::Error) << "base_backup command: " << cmd << std::endl;
    KvLogStream(KvLogLvl::Error) << "base_backup command result: " << out << std::endl;
    return false;
}
