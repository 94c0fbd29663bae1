/*
 * Builds the paths of the work files under the temporary operation directory and manages those
 * files over a backup or restore: packing and unpacking snapshot archives with tar, choosing the
 * restore directory, writing the kvfd list file and reading the local restriction list. Every path
 * is derived from options_.tmp_operation_directory and options_.archive_name at call time, so
 * after define_restore_directory appends its ".rest" part every later path points inside that
 * directory. unpack_snapshot_file_into records reference_snapshot_directory_ and
 * options_.resolved_meta_file. close_backup, close_restore and the two remove methods later delete
 * that directory. close_backup runs its steps in a fixed order (drop leveldb, pack, print, list,
 * clean up, archive) and stops at the first failure.
 */
#include <fcntl.h>

#include <algorithm>
#include <boost/algorithm/string/find.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "common/error_text.h"
#include "common/file_descriptor.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "common/kv_utils_common.h"
#include "common/new_file.h"
#include "common/shell_quote.h"
#include "framework/command_words.h"
#include "framework/kv_module_universal.h"

namespace fs = boost::filesystem;

namespace {

// Method signatures put in front of log messages so that each entry shows which method wrote it.
const char* const kUnpackSignature = "int KvModuleUniversal::unpack_snapshot_file(const string&)";
const char* const kCloseBackupSignature = "bool KvModuleUniversal::close_backup(const bool&)";
const char* const kRemoveReferenceSignature =
    "void KvModuleUniversal::remove_reference_snapshot_directory()";
const char* const kListFileSignature =
    "bool KvModuleUniversal::add_to_kvfd_list_file(const string&, const "
    "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> >&, bool)";
// Header line written only when a list file is started fresh, that is when append is false.
const char* const kListHeader = "KVFD file list:";
const char* const kListAdding = "Adding record to kvfd file list: ";
// Owner may read and write, group and others may only read.
constexpr mode_t kListFileMode = 0644;

// The suffix starts with ": " so it can follow a signature string directly in a log line.
std::string command_failure(const std::string& cmd, int status, const std::string& out) {
    return ": command: '" + cmd + "' returned code: " + std::to_string(status) + " result: " + out;
}

// The name of an autonomous restore: the stem of the archive name, or the part of it after the
// first "_full_" (any letter case) up to the next one.
std::string autonomous_restore_name(const std::string& archive_name) {
    // stem() strips only the last extension, so for "host_full_node1_full_x.tgz" the stem is
    // "host_full_node1_full_x", the rest after the first "_full_" is "node1_full_x" and the result
    // is "node1". "abc.tgz" yields "abc" and "a_FULL_b.tgz" yields "b".
    const std::string stem = fs::path(archive_name).filename().stem().string();
    const auto first = boost::ifind_first(stem, "_full_");
    if (first.empty()) return stem;
    const std::string rest(first.end(), stem.end());
    const auto next = boost::ifind_first(rest, "_full_");
    return next.empty() ? rest : std::string(rest.begin(), next.begin());
}

// Maps client_storage_type_ to the word printed after "CLIENT DEFINED STORAGE:". An unknown type
// gives an empty word.
std::string storage_type_word(int type) {
    switch (type) {
        case 1:
            return "local-directory";
        case 2:
            return "s3";
        case 3:
            return "default";
        default:
            return "";
    }
}

// Article and adjective for the completion log of close_backup. An unknown type gives an empty
// string, and the message then has a double space.
std::string backup_kind(unsigned type) {
    switch (type) {
        case 1:
            return "a full";
        case 2:
            return "an incremental";
        case 3:
            return "a differential";
        default:
            return "";
    }
}

}  // namespace

// With tmp directory "/t" and archive "x" this is "/t/x.kvfd" in autonomous mode and "/t/x"
// otherwise.
std::string KvModuleUniversal::archive_filename() const {
    const std::string name = options_.tmp_operation_directory + "/" + options_.archive_name;
    return options_.autonomous ? name + ".kvfd" : name;
}

std::string KvModuleUniversal::snapshot_filename() const {
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string KvModuleUniversal::snapshot_directory_path() const {
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string KvModuleUniversal::meta_filename() const {
    return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string KvModuleUniversal::leveldb_directory_path() const {
    // Spells out the same prefix as snapshot_directory_path() plus "/leveldb", so a change to the
    // ".snap_dir" suffix must be made in both places.
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir/leveldb";
}

// Built on archive_filename(), so in autonomous mode it ends in ".kvfd.signature".
std::string KvModuleUniversal::archive_sign_filename() {
    return archive_filename() + ".signature";
}

// Empty until unpack_snapshot_file_into has recorded a directory.
std::string KvModuleUniversal::reference_snapshot_directory_path() const {
    KvLogStream(KvLogLvl::Debug)
        << "std::string KvModuleUniversal::reference_snapshot_directory_path() const"
        << " : " << reference_snapshot_directory_ << std::endl;
    return reference_snapshot_directory_;
}

// tar runs from inside the snapshot directory, so members are stored relative to "." and the
// output file, which sits next to that directory, is not packed into itself. It returns 0 on
// success and 12 on any failure, the failure code used throughout this file.
int KvModuleUniversal::pack_snapshot_file() const {
    const std::string cmd = "cd " + kv_utils_common::shell_quote(snapshot_directory_path()) +
                            " && " + "/bin/tar" + " czf " +
                            kv_utils_common::shell_quote(snapshot_filename()) + " .";
    std::string out;
    const int status = kv_utils_common::execute_command(cmd, out);
    if (status == 0) return 0;
    KvLogStream(KvLogLvl::Debug) << "int KvModuleUniversal::pack_snapshot_file() const"
                                 << command_failure(cmd, status, out) << std::endl;
    KvLogStream(KvLogLvl::Error) << "Unable to pack snapshot file: " << out << std::endl;
    return 12;
}

int KvModuleUniversal::unpack_snapshot_file(const std::string& file) {
    return unpack_snapshot_file_into(file, options_.tmp_operation_directory);
}

// A ".meta" file is taken as the metafile without any extraction, a ".snap" file is extracted, and
// any other extension is rejected with 12.
int KvModuleUniversal::unpack_snapshot_file_into(const std::string& file,
                                                 const std::string& parent) {
    KvLogStream(KvLogLvl::Debug) << kUnpackSignature << " : "
                                 << "unpacking: " << file << std::endl;
    const fs::path path(file);
    const std::string extension = path.extension().string();
    if (extension == ".meta") {
        options_.resolved_meta_file = file;
        return 0;
    }
    if (extension != ".snap") {
        KvLogStream(KvLogLvl::Error)
            << "Invalid snapshot file extension: " << korvessa::as_quoted(file, '"', '\\')
            << std::endl;
        return 12;
    }
    // With file "/in/a.snap" and parent "/t" this is "/t/a.snap_dir".
    const std::string directory = parent + "/" + path.stem().string() + ".snap_dir";
    // Recorded before extraction, so the cleanup methods can still find and remove the directory
    // if a later step fails.
    reference_snapshot_directory_ = directory;
    // Leftovers from an earlier run are cleared so they cannot mix with the new content or be
    // taken as its metafile.
    if (fs::exists(directory)) {
        KvLogStream(KvLogLvl::Warning)
            << kUnpackSignature << ": Removing already existing directory " << directory
            << std::endl;
        fs::remove_all(directory);
    }
    fs::create_directories(directory);
    const std::string cmd =
        "/bin/tar xzf " + kv_utils_common::shell_quote(file) + " -C " + shielded_word(directory);
    std::string out;
    const int status = kv_utils_common::execute_command(cmd, out);
    if (status != 0) {
        KvLogStream(KvLogLvl::Error)
            << kUnpackSignature << command_failure(cmd, status, out) << std::endl;
        return 12;
    }
    // Only in non-autonomous mode is the source ".snap" deleted once extraction succeeds. If that
    // deletion fails the method returns 12 even though the content was extracted.
    if (!options_.autonomous) {
        KvLogStream(KvLogLvl::Info) << "Removing obsolete snapshot file: " << file << std::endl;
        try {
            fs::remove(file);
        } catch (const fs::filesystem_error& e) {
            KvLogStream(KvLogLvl::Error)
                << kUnpackSignature << ": filesystem error: " << korvessa::error_text(e)
                << std::endl;
            return 12;
        }
    }
    // Only the top level of the extracted directory is searched, and the first ".meta" entry the
    // iterator yields is used. The order of a directory_iterator is unspecified.
    for (fs::directory_iterator entry(directory), end; entry != end; ++entry) {
        if (entry->path().extension() == ".meta") {
            options_.resolved_meta_file = directory + "/" + entry->path().filename().string();
            return 0;
        }
    }
    KvLogStream(KvLogLvl::Debug) << kUnpackSignature << command_failure(cmd, status, out)
                                 << std::endl;
    KvLogStream(KvLogLvl::Error) << kUnpackSignature << "Snapshot doesn't contain any metafile!"
                                 << std::endl;
    return 12;
}

// Changes options_.tmp_operation_directory in place through the reference, so every path method
// returns locations inside the ".rest" directory afterwards. Each call appends again. It returns 0
// on success and 1 on failure.
int KvModuleUniversal::define_restore_directory() {
    const char* const signature = "virtual int KvModuleUniversal::define_restore_directory()";
    std::string& directory = options_.tmp_operation_directory;
    try {
        if (!options_.archive_to_patch.empty()) {
            // The append happens before the existence check, so the field already holds the
            // ".rest" path when 1 is returned here. A directory to patch must already exist and is
            // never created.
            directory += "/" + options_.archive_to_patch + ".rest";
            if (!fs::exists(directory)) {
                KvLogStream(KvLogLvl::Error)
                    << signature << ": catalog 'archive to patch' doesn't exist: " << directory
                    << std::endl;
                return 1;
            }
            return 0;
        }
        // The name comes from the archive name only in autonomous mode with no client-defined
        // storages; otherwise options_.record_id is used.
        const bool named_by_archive = options_.autonomous && client_defined_storages_.empty();
        const std::string name =
            named_by_archive ? autonomous_restore_name(options_.archive_name) : options_.record_id;
        directory += "/" + name + ".rest";
        // create_directories returns false when the directory already existed, so the flag is set
        // only when this call created it.
        restore_directory_made_ = fs::create_directories(directory);
        return 0;
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": filesystem error: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return 1;
}

// Each step returns false at its first failure and leaves the later steps undone.
bool KvModuleUniversal::close_backup(const bool& replica) {
    try {
        // The leveldb directory is removed before packing so it is left out of the snapshot
        // archive.
        fs::remove_all(leveldb_directory_path());
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kCloseBackupSignature << ": filesystem error: " << korvessa::error_text(e)
            << std::endl;
        return false;
    }
    if (pack_snapshot_file() != 0) {
        KvLogStream(KvLogLvl::Error)
            << kCloseBackupSignature << ": can't create the main snapshot file: " << std::endl;
        return false;
    }
    if (options_.autonomous && client_storage_type_ != 0) {
        std::cout << "CLIENT DEFINED STORAGE:" << storage_type_word(client_storage_type_) << "@"
                  << client_storage_id_ << std::endl;
    }
    // The main archive is the ".kvfd" file in autonomous mode and the packed ".snap" file
    // otherwise. The snapshot filename is printed in both cases.
    const std::string main_archive = options_.autonomous ? archive_filename() : snapshot_filename();
    std::cout << "MAIN ARCHIVE FILENAME:" << main_archive << std::endl;
    std::cout << "MAIN SNAPSHOT FILENAME:" << snapshot_filename() << std::endl;
    std::cout << "MAIN ARCHIVE SIGN FILENAME:" << archive_sign_filename() << std::endl;
    // The listing reads meta_filename(), which lies inside the snapshot directory. That directory
    // is removed only after this block, so the order matters.
    if (!replica && file_list_ && fs::exists(main_archive)) {
        const std::string cmd = "/opt/korvessa/bin/kvfd -l " +
                                kv_utils_common::shell_single_quoted(meta_filename()) + " -v 1";
        std::string out;
        if (kv_utils_common::execute_command(cmd, out) != 0) {
            KvLogStream(KvLogLvl::Error)
                << kCloseBackupSignature << ": command produced error: " << cmd << std::endl;
            KvLogStream(KvLogLvl::Error)
                << "Command output start: ---------------------------------------------- "
                << std::endl;
            KvLogStream(KvLogLvl::Error) << out << std::endl;
            KvLogStream(KvLogLvl::Error)
                << "Command output end ------------------------------------------------- "
                << std::endl;
            return false;
        }
        // "FILE LISTING END" follows the command output directly, so it gets a line of its own
        // only when the output ends with a newline.
        std::cout << "FILE LISTING START:" << std::endl << out << "FILE LISTING END" << std::endl;
    }
    try {
        // Removal starts only after packing and listing are done with the snapshot directory and
        // the metafile inside it.
        fs::remove_all(snapshot_directory_path());
        const std::string reference = reference_snapshot_directory_path();
        if (fs::exists(reference)) {
            KvLogStream(KvLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
            fs::remove_all(reference);
        }
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kCloseBackupSignature << ": filesystem error: " << korvessa::error_text(e)
            << std::endl;
        return false;
    }
    if (options_.supports_archiving && options_.archiving_requested) make_archiving();
    KvLogStream(KvLogLvl::Info) << "The task to make " << backup_kind(options_.backup_type)
                                << " backup of resource '" << options_.resource
                                << "' completed successfully" << std::endl
                                << std::endl;
    return true;
}

// The reference snapshot directory is always removed. The whole temporary operation directory is
// removed only for a restore when both last_file_ and remove_tmp_directory_ are set. Errors are
// logged and not passed on.
void KvModuleUniversal::close_restore() {
    const char* const signature = "virtual void KvModuleUniversal::close_restore()";
    remove_reference_snapshot_directory();
    if (options_.operation != KvModuleOperations::restore || !last_file_ ||
        !remove_tmp_directory_) {
        return;
    }
    try {
        KvLogStream(KvLogLvl::Info)
            << "Remove temporary operation directory: " << options_.tmp_operation_directory
            << std::endl;
        fs::remove_all(options_.tmp_operation_directory);
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": boost::filesystem: " << korvessa::error_text(e) << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
}

// Removes only a directory at that path. Every exception is caught and logged, which keeps the
// noexcept promise.
void KvModuleUniversal::remove_reference_snapshot_directory() noexcept {
    try {
        const std::string directory = reference_snapshot_directory_path();
        if (fs::is_directory(directory)) {
            KvLogStream(KvLogLvl::Info)
                << "Remove obsolete snapshot directory: " << directory << std::endl;
            fs::remove_all(directory);
        }
    } catch (const fs::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kRemoveReferenceSignature << ": boost::filesystem: " << korvessa::error_text(e)
            << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kRemoveReferenceSignature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
}

// Does nothing unless this object created the snapshot directory.
void KvModuleUniversal::remove_own_snapshot_directory() noexcept {
    if (!snapshot_directory_created_) return;
    const std::string directory = snapshot_directory_path();
    boost::system::error_code ec;
    // fs::equivalent also matches different spellings of the same path. When the directory is the
    // reference directory it is left to remove_reference_snapshot_directory and the flag stays
    // set. If the comparison reports an error, removal goes ahead.
    if (!reference_snapshot_directory_.empty() &&
        fs::equivalent(directory, reference_snapshot_directory_, ec) && !ec)
        return;
    try {
        if (fs::is_directory(directory)) {
            KvLogStream(KvLogLvl::Info)
                << "Remove obsolete snapshot directory: " << directory << std::endl;
            fs::remove_all(directory);
        }
        // Cleared only when no exception occurred, so a failed removal can be tried again later.
        snapshot_directory_created_ = false;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << "void KvModuleUniversal::remove_own_snapshot_directory()"
            << ": boost::filesystem: " << korvessa::error_text(e) << std::endl;
    }
}

// *made is set to true only when this call created the file, and it stays true even if the later
// write fails. Records are written in the map's key order.
bool KvModuleUniversal::add_to_kvfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& records,
                                              bool append, bool* made) {
    if (made != nullptr) *made = false;
    int error = 0;
    kv_files::FileDescriptor file;
    if (append) {
        // O_NOFOLLOW refuses a symbolic link as the final path component. O_APPEND adds records
        // after the existing content.
        file.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        error = file.valid() ? 0 : errno;
    }
    // In append mode the file is created only when it does not exist (ENOENT). Any other open
    // error, such as a permission error, fails without an attempt to create it.
    if (!file.valid() && (!append || error == ENOENT)) {
        kv_files::FileDescriptor made_now = kv_files::create_new_file(path, kListFileMode, error);
        file.swap(made_now);
        if (file.valid() && made != nullptr) *made = true;
    }
    if (!file.valid()) {
        KvLogStream(KvLogLvl::Error) << kListFileSignature << ": "
                                     << "can't create kvfd list file" << std::endl;
        KvLogStream(KvLogLvl::Error)
            << path << ": " << std::strerror(error)
            << (error == EEXIST ? "; the file there is left as it is" : "") << std::endl;
        return false;
    }
    std::string text;
    if (!append) {
        KvLogStream(KvLogLvl::Info) << kListAdding << kListHeader << std::endl;
        // With records {"a":"1"} and append false the text is "KVFD file list:\n   a : 1\n".
        text += std::string(kListHeader) + "\n";
    }
    for (const auto& record : records) {
        KvLogStream(KvLogLvl::Info)
            << kListAdding << record.first << " : " << record.second << std::endl;
        text += "   " + record.first + " : " + record.second + "\n";
    }
    // A list cut short (a full disk, say) would leave files out of the backup unnoticed.
    error = kv_files::write_fully(file.get(), text);
    // close() runs only after a full write. Its error is checked as well, so a failure reported
    // only at close still makes the call fail.
    if (error == 0) error = file.close();
    if (error != 0) {
        KvLogStream(KvLogLvl::Error)
            << kListFileSignature << ": "
            << "can't write kvfd list file: " << path << ": " << std::strerror(error) << std::endl;
        return false;
    }
    return true;
}

// An empty or missing path gives an empty list without logging. Each line is taken as it stands,
// without trimming.
std::vector<std::string> KvModuleUniversal::read_local_restrictions() const {
    std::vector<std::string> entries;
    const std::string& path = options_.restriction_list_path;
    boost::system::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return entries;
    std::ifstream file(path);
    if (!file.is_open()) {
        KvLogStream(KvLogLvl::Error) << "std::vector<std::__cxx11::basic_string<char> > "
                                        "KvModuleUniversal::read_local_restrictions() const"
                                     << ": unable to open " << path << std::endl;
        return entries;
    }
    std::string line;
    while (std::getline(file, line)) entries.push_back(line);
    return entries;
}

bool KvModuleUniversal::check_local_restrictions() const {
    const std::vector<std::string> entries = read_local_restrictions();
    // Returns true when the resource is not listed, including when the list is empty. Only an
    // exact, case-sensitive match counts.
    return std::find(entries.begin(), entries.end(), options_.resource) == entries.end();
}
