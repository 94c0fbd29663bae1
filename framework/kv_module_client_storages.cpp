/*
 * Builds and uses the task's list of client-defined storages. At start-up the task's methods file
 * is decrypted with the first line of the task secret file and split into lines, and each line
 * that parses as an object with an integer "id" and an object "method" is appended to
 * client_defined_storages_ as type 1 (local-directory), 2 (s3) or 3 (default).
 * client_defined_storage_prepare then walks that list in load order and settles on one storage, so
 * loading must come first. Archive names are split into type word, id and name after '@'.
 * Operation 19 turns a JSON request into (type, text) pairs, may unpack a snapshot into a private
 * directory, and hands the pairs to the deletion step.
 */
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <new>
#include <stdexcept>

#include "common/bounded_json.h"
#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "cppcrypto_ext/secure_wipe.h"
#include "framework/json_text.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"
#include "framework/storage_methods_cipher.h"

// Client-defined storages: the task's encrypted storage records, loaded and prepared at start-up,
// the names of archives kept in such storages, and the deletion request of operation 19.

namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {

// Method signatures put in front of error messages so each message names the method that reported
// it.
const char* const kLoadSignature = "bool KvModuleUniversal::load_client_defined_storages()";
const char* const kRecordSignature =
    "static bool KvModuleUniversal::split_client_defined_storage_record(const string&, "
    "KvModuleUniversal::ClientDefinedStorageInfo&)";
const char* const kPrepareSignature = "bool KvModuleUniversal::client_defined_storage_prepare()";
const char* const kDeletionSignature =
    "bool KvModuleUniversal::parse_json_of_client_defined_storage(const string&, "
    "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";
const char* const kRunSignature = "unsigned int KvModuleUniversal::run()";

// The type words serve as JSON method keys and as prefixes of archive names and deletion values; a
// word's size plus one is the offset just past the separator that follows it.
const std::string kLocalDirectory = "local-directory";
const std::string kS3 = "s3";
const std::string kDefault = "default";

// True only when text begins with prefix: a shorter text compares unequal, and an empty prefix
// always matches.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The text from position on, or empty when text ends earlier.
std::string tail(const std::string& text, std::size_t position) {
    // substr throws when position is beyond the end, which happens when a name is just a type word
    // with no separator.
    return position < text.size() ? text.substr(position) : std::string();
}

// The encrypted methods file is named after the task id, so each task has its own list.
std::string storage_methods_path(const std::string& task_id) {
    return "/opt/korvessa/var/tasks/" + task_id + ".client_defined_storages";
}

// The first line of the task secret file; false when the file cannot be opened.
bool read_secret_line(const std::string& path, std::string& line) {
    // getline keeps only the first line, without its newline; an empty file leaves line untouched,
    // which the caller then reports as an empty secret.
    std::ifstream file(path);
    if (!file.is_open()) return false;
    std::getline(file, line);
    return true;
}

// Fills record from a "method" object; false when no member has a known key.
bool read_method(const json::object& method, KvModuleUniversal::ClientDefinedStorageInfo& record) {
    // An empty method object means the module's default storage, with no path.
    if (method.empty()) {
        record.type = 3;
        record.path.clear();
        return true;
    }
    // The first member with a known key decides and later ones are ignored. A local-directory path
    // has its quotes stripped, so {"local-directory":"/mnt/b"} gives /mnt/b, while an s3 path
    // keeps the whole serialized JSON of its value.
    for (const auto& member : method) {
        const std::string key = unquoted_json_key(member.key());
        if (key == kLocalDirectory) {
            record.type = 1;
            record.path = unquoted_json_value(member.value());
            return true;
        }
        if (key == kS3) {
            record.type = 2;
            record.path = json::serialize(member.value());
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns true with nothing loaded when there is no task id, the secret is unreadable or empty, or
// the methods file is absent. It returns false when the secret file is missing, the methods file
// reads short, or any step throws. Records are appended, so records already in the list are kept.
bool KvModuleUniversal::load_client_defined_storages() {
    try {
        if (options_.task_id.empty()) {
            KvLogStream(KvLogLvl::Debug)
                << "No task id -  client defined storages loading skipped" << std::endl;
            return true;
        }
        // get_task_secret yields the path of the secret file, not the secret itself.
        const std::string secret_path = get_task_secret();
        KvLogStream(KvLogLvl::Debug)
            << "Check method of access to client defined storage" << std::endl;
        if (!fs::exists(secret_path)) {
            KvLogStream(KvLogLvl::Error)
                << kLoadSignature << ": task secret file doesn't exist: " << secret_path
                << std::endl;
            return false;
        }
        std::string secret;
        if (!read_secret_line(secret_path, secret)) {
            KvLogStream(KvLogLvl::Error)
                << kLoadSignature << ": can't open task secret file: " << secret_path << std::endl;
            return true;
        }
        if (secret.empty()) {
            KvLogStream(KvLogLvl::Error) << kLoadSignature << ": task secret is empty" << std::endl;
            return true;
        }
        const std::string methods_path = storage_methods_path(options_.task_id);
        if (!fs::exists(methods_path)) return true;
        // file_size throws a filesystem error when it fails; the catch below turns that into
        // false.
        const auto size = fs::file_size(methods_path);
        KvLogStream(KvLogLvl::Debug)
            << "Found the file of methods: " << methods_path << ", size: " << size << std::endl;
        std::ifstream file(methods_path, std::ios::binary);
        if (!file.is_open()) {
            KvLogStream(KvLogLvl::Error)
                << kLoadSignature << ": can't open: " << methods_path << std::endl;
            return true;
        }
        // The buffer holds the whole file, and anything short of size bytes counts as a read error
        // rather than as a shorter ciphertext.
        std::string ciphertext(size, '\0');
        file.read(&ciphertext[0], static_cast<std::streamsize>(size));
        if (!file || static_cast<std::uintmax_t>(file.gcount()) != size) {
            KvLogStream(KvLogLvl::Error)
                << kLoadSignature << ": read error from " << methods_path << std::endl;
            return false;
        }
        const std::string plaintext = decrypt_storage_methods(ciphertext, secret);
        // The secret is wiped right after its only use.
        cppcrypto::secure_wipe(&secret[0], secret.size());
        std::size_t start = 0;
        // Using <= takes a last line that has no newline. For "A\nB" the lines are "A" and "B".
        // For "A\n" they are "A" and then "" at start == size, which the empty check skips.
        while (start <= plaintext.size()) {
            std::size_t end = plaintext.find('\n', start);
            if (end == std::string::npos) end = plaintext.size();
            const std::string line = plaintext.substr(start, end - start);
            ClientDefinedStorageInfo record;
            // A line that fails to parse is logged and skipped; loading goes on with the next one.
            if (!line.empty() && split_client_defined_storage_record(line, record)) {
                client_defined_storages_.push_back(record);
            }
            start = end + 1;
        }
        if (client_defined_storages_.empty()) {
            KvLogStream(KvLogLvl::Debug)
                << client_defined_storages_.size()
                << " methods of access to client defined storage loaded" << std::endl;
        } else {
            KvLogStream(KvLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                         << client_defined_storages_.size() << std::endl;
        }
        return true;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kLoadSignature << ": " << korvessa::error_text(e) << std::endl;
        return false;
    }
}

// A record is accepted only when the line is a JSON object with an int64 "id" and an object
// "method" that read_method accepts; other members are ignored. On failure record may be partly
// filled, for example with its id, but the caller discards it.
bool KvModuleUniversal::split_client_defined_storage_record(const std::string& line,
                                                            ClientDefinedStorageInfo& record) {
    try {
        boost::system::error_code ec;
        const json::value value = json::parse(line, ec, {}, kv_json::parse_options());
        if (ec) {
            KvLogStream(KvLogLvl::Error) << kRecordSignature << ": boost::json: " << ec.message()
                                         << ": " << line << std::endl;
            return false;
        }
        if (!value.is_object()) {
            KvLogStream(KvLogLvl::Error)
                << kRecordSignature << ": json value is not an object" << std::endl;
            return false;
        }
        const json::object& object = value.get_object();
        const json::value* id = object.if_contains("id");
        const json::value* method = object.if_contains("method");
        if (id == nullptr || method == nullptr) {
            KvLogStream(KvLogLvl::Error)
                << kRecordSignature << ": storage record format is invalid: " << line << std::endl;
            return false;
        }
        // Ids that parse as unsigned beyond the int64 range, or as doubles such as 5.0, are
        // rejected here.
        if (!id->is_int64()) {
            KvLogStream(KvLogLvl::Error)
                << kRecordSignature << ": id is not a number: " << line << std::endl;
            return false;
        }
        // The id field keeps the low 32 bits of the record's 64-bit id.
        record.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(id->get_int64()));
        if (!method->is_object()) {
            KvLogStream(KvLogLvl::Error)
                << kRecordSignature << ": method is not an object" << std::endl;
            return false;
        }
        if (read_method(method->get_object(), record)) return true;
        KvLogStream(KvLogLvl::Error)
            << kRecordSignature << ": can't parse client defined storage json string: " << line
            << std::endl;
        return false;
    } catch (const std::bad_alloc& e) {
        KvLogStream(KvLogLvl::Error)
            << kRecordSignature << ": json parsing failed: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kRecordSignature << ": " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

// Records are tried in load order. An unsupported type stops the walk with false, and type 3 makes
// the module autonomous and succeeds. A type 1 whose path is missing or not a directory is
// skipped, and the first usable directory decides through prepare_local_directory_storage. The id
// and type members are overwritten for every record tried, so after a failed walk they hold the
// last one.
bool KvModuleUniversal::client_defined_storage_prepare() {
    if (client_defined_storages_.empty()) {
        KvLogStream(KvLogLvl::Warning)
            << kPrepareSignature << "No client defined storage" << std::endl;
        return true;
    }
    for (const ClientDefinedStorageInfo& record : client_defined_storages_) {
        // A type that check_supported_client_defined_storage accepts but that is neither 1 nor 3
        // still fails below.
        if (!check_supported_client_defined_storage(record.type)) {
            KvLogStream(KvLogLvl::Info)
                << "The module doesn't support client defined storage type: " << record.type
                << std::endl;
            return false;
        }
        client_storage_id_ = record.id;
        client_storage_type_ = record.type;
        if (record.type == 3) {
            KvLogStream(KvLogLvl::Info)
                << kPrepareSignature << " Using module default storage." << std::endl;
            options_.autonomous = true;
            return true;
        }
        if (record.type != 1) {
            KvLogStream(KvLogLvl::Error)
                << kPrepareSignature << ": unsupported client defined storage type: " << record.type
                << std::endl;
            return false;
        }
        KvLogStream(KvLogLvl::Info) << "Use client defined storage '" << kLocalDirectory << "'@"
                                    << record.path << std::endl;
        // The error_code overloads keep filesystem errors from throwing; an error counts as not
        // existing or not a directory, so the record is skipped.
        boost::system::error_code ec;
        if (!fs::exists(record.path, ec)) {
            KvLogStream(KvLogLvl::Error) << record.path << " doen't exist" << std::endl;
            continue;
        }
        if (!fs::is_directory(record.path, ec)) {
            KvLogStream(KvLogLvl::Error) << record.path << " is not a directory" << std::endl;
            continue;
        }
        return prepare_local_directory_storage(record);
    }
    KvLogStream(KvLogLvl::Error) << "There is no good client defined storage" << std::endl;
    return false;
}

// Sets the storage path as the temporary operation directory for every operation except restore,
// even when it then fails for lack of autonomous support. Backup and restore have their snapshot
// names reduced to the bare archive name, deletion and verification need nothing more, and any
// other operation fails.
bool KvModuleUniversal::prepare_local_directory_storage(const ClientDefinedStorageInfo& record) {
    using Op = KvModuleOperations;
    if (options_.operation != Op::restore) options_.tmp_operation_directory = record.path;
    if (!options_.supports_autonomous) {
        KvLogStream(KvLogLvl::Error)
            << "To use client defined storage the module MUST support autonomous mode" << std::endl;
        return false;
    }
    options_.autonomous = true;
    ClientDefinedArchiveInfo archive;
    switch (options_.operation) {
        case Op::backup:
            if (!options_.remote_backup_host.empty()) {
                KvLogStream(KvLogLvl::Info)
                    << "Unable to use remote backup host while you use client defined storage"
                    << std::endl;
                options_.remote_backup_host.clear();
            }
            // For example, "local-directory:7@snap_01" becomes "snap_01"; a name that does not
            // split stays as it is.
            if (!options_.reference_snapshot.empty() &&
                split_client_defined_archive_name(options_.reference_snapshot, archive)) {
                options_.reference_snapshot = archive.name;
                KvLogStream(KvLogLvl::Info)
                    << "Rename reference snapshot to: " << options_.reference_snapshot << std::endl;
            }
            return true;
        case Op::restore:
            if (!options_.meta_file.empty() &&
                split_client_defined_archive_name(options_.meta_file, archive)) {
                options_.meta_file = archive.name;
                KvLogStream(KvLogLvl::Info)
                    << "Rename snapshot to: " << options_.meta_file << std::endl;
            }
            return true;
        case Op::delete_from_client_defined_storage:
        case Op::verify_in_client_defined_storage:
            return true;
        default:
            KvLogStream(KvLogLvl::Info)
                << kPrepareSignature << ", line: " << 960
                << ": unsupported operation: " << operation_code(options_.operation) << std::endl;
            return false;
    }
}

// Types are tested in the order local-directory, default, s3. For "local-directory:5@/mnt/a.tar"
// rest is "5@/mnt/a.tar", so id is 5 and name is "/mnt/a.tar". It returns true only for a
// non-empty name, and type and id stay set even when it returns false.
bool KvModuleUniversal::split_client_defined_archive_name(const std::string& name,
                                                          ClientDefinedArchiveInfo& info) {
    std::size_t rest_start = 0;
    if (starts_with(name, kLocalDirectory)) {
        info.type = 1;
        rest_start = kLocalDirectory.size() + 1;
    } else if (starts_with(name, kDefault)) {
        info.type = 3;
        rest_start = kDefault.size() + 1;
    } else if (starts_with(name, kS3)) {
        info.type = 2;
        rest_start = kS3.size() + 1;
    } else {
        return false;
    }
    // The character after the type word is a separator of any kind; it is not read.
    const std::string rest = tail(name, rest_start);
    try {
        // stoi skips leading blanks, takes an optional sign and stops at the first non-digit, so
        // "5@x" gives 5. "@x" throws invalid_argument and a value too large for int throws
        // out_of_range, and both give false.
        info.id = std::stoi(rest);
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    // The name starts after the first '@', so "5@a@b" gives "a@b"; no '@' gives an empty name and
    // false.
    const auto at = rest.find('@');
    info.name = at == std::string::npos ? std::string() : rest.substr(at + 1);
    return !info.name.empty();
}

// An empty object becomes a single (3, "") pair for the default storage. Each member's key is only
// logged. A value such as "local-directory:/mnt/x" gives (1, "/mnt/x") and an s3 value gives (2,
// ...), while empty values are skipped. Any other value, "default" included, is logged and skipped
// but still returns true. Pairs are appended to entries.
bool KvModuleUniversal::parse_json_of_client_defined_storage(
    const std::string& text, std::vector<std::pair<int, std::string>>& entries) {
    try {
        // This overload throws on malformed JSON, and the catch clauses below turn that into
        // false.
        const json::value value = json::parse(text, {}, kv_json::parse_options());
        if (!value.is_object()) {
            KvLogStream(KvLogLvl::Error)
                << kDeletionSignature << ": json value is not an object" << std::endl;
            return false;
        }
        const json::object& request = value.get_object();
        if (request.empty()) {
            entries.emplace_back(3, "");
            return true;
        }
        for (const auto& member : request) {
            const std::string key = unquoted_json_key(member.key());
            // Non-string values are serialized too, so a number such as 5 becomes "5", matches no
            // type word and is reported.
            const std::string word = unquoted_json_value(member.value());
            KvLogStream(KvLogLvl::Debug) << "Key: " << key << ", value: " << word << std::endl;
            if (word.empty()) continue;
            if (starts_with(word, kLocalDirectory)) {
                entries.emplace_back(1, tail(word, kLocalDirectory.size() + 1));
            } else if (starts_with(word, kS3)) {
                entries.emplace_back(2, tail(word, kS3.size() + 1));
            } else {
                KvLogStream(KvLogLvl::Error)
                    << kDeletionSignature << ": wrong client defined storage type here: " << word
                    << std::endl;
            }
        }
        return true;
    } catch (const std::bad_alloc& e) {
        KvLogStream(KvLogLvl::Error)
            << kDeletionSignature << ": json parsing failed: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kDeletionSignature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

// Only logs each requested pair and returns true; nothing is removed from any storage.
bool KvModuleUniversal::delete_from_client_defined_storage(
    std::vector<std::pair<int, std::string>> storages) {
    KvLogStream(KvLogLvl::Warning)
        << "The module doesn't support deletion from client defined storage" << std::endl;
    for (const auto& storage : storages) {
        KvLogStream(KvLogLvl::Warning)
            << "Type: " << storage.first << " " << storage.second << std::endl;
    }
    return true;
}

// Exit codes: setup_failed when the configuration cannot be loaded, rejected_or_no for an empty
// request, client_storage_failed when it does not parse, and otherwise the result of
// delete_with_snapshot. Cleanup runs after every call of delete_with_snapshot, including a failed
// unpack.
unsigned int KvModuleUniversal::run_delete_from_client_defined_storage() {
    using Self = KvModuleUniversal;
    if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
    if (options_.cds_delete_json.empty()) {
        KvLogStream(KvLogLvl::Error) << "Empty json content" << std::endl;
        return kv_exit::rejected_or_no;
    }
    std::vector<std::pair<int, std::string>> entries;
    if (!parse_json_of_client_defined_storage(options_.cds_delete_json, entries)) {
        KvLogStream(KvLogLvl::Error) << kRunSignature << ": can't parse json" << std::endl;
        return kv_exit::client_storage_failed;
    }
    const unsigned int code = delete_with_snapshot(entries);
    // The unpacked snapshot served the hook only; it is a work file of this process.
    remove_reference_snapshot_directory();
    deletion_directory_.remove();
    return code;
}

// When a meta file is given, a non-zero result from the unpack step ends with setup_failed before
// the deletion step runs. Otherwise the deletion step's bool maps to success or
// client_storage_failed.
unsigned int KvModuleUniversal::delete_with_snapshot(
    const std::vector<std::pair<int, std::string>>& entries) {
    using Self = KvModuleUniversal;
    if (!options_.meta_file.empty()) {
        // A deletion takes no -d: an empty T would put the snapshot directory into "/", and a
        // storage's directory belongs to the client. The snapshot goes into a directory of
        // this process's own instead.
        deletion_directory_ = kv_files::TemporaryDirectory::create("kv_module_deletion.");
        if (step(&Self::unpack_snapshot_file_into, options_.meta_file,
                 deletion_directory_.path()) != 0) {
            KvLogStream(KvLogLvl::Error)
                << "Unable to unpack snapshot file: "
                << korvessa::as_quoted(options_.meta_file, '"', '\\') << "." << std::endl;
            return kv_exit::setup_failed;
        }
    }
    return step(&Self::delete_from_client_defined_storage, entries)
               ? kv_exit::success
               : kv_exit::client_storage_failed;
}
