/*
 * Checks the electronic signatures of a backup in a client-defined storage (operation 20). The
 * JSON in options_.esign gives an archive name and the hex signatures of the archive and of the
 * snapshot. The name must split into a local-directory archive. Each signature is written as a
 * binary file named after the task and recorded in esign_files_, and the archive is checked with
 * the kvfd command and the meta file with openssl. The files are then removed and the verdict is
 * printed on stdout. SignatureFilesGuard removes whatever is still recorded when the method is
 * left early.
 */
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <sstream>
#include <vector>

#include "common/bounded_json.h"
#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "common/kv_utils_common.h"
#include "framework/esign_commands.h"
#include "framework/json_text.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"

// Electronic-signature verification of a backup kept in a client-defined storage (operation 20):
// the archive is checked with the archiver, the snapshot (meta) file with openssl.

namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {

const char* const kParseSignature =
    "virtual bool KvModuleUniversal::parse_esign_json(const string&, std::string&, std::string&, "
    "std::string&)";
const char* const kWriteSignature =
    "bool KvModuleUniversal::write_esign(const string&, const string&)";
const char* const kCheckSignature =
    "bool KvModuleUniversal::check_filename_by_esing(const string&, const string&, const "
    "string&, const string&, bool)";
const char* const kVerifySignature =
    "virtual bool KvModuleUniversal::verify_in_client_defined_storage()";

// The bytes of hexadecimal text: each pair of characters read as a stream reads a hex int
// (blanks skipped, stopping at a non-digit); a pair without a digit adds nothing, an odd last
// character is ignored.
std::string bytes_of_hex(const std::string& hex) {
    std::string bytes;
    // For example, "0aFF1" gives the bytes 0x0a and 0xff; the trailing "1" is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        std::istringstream pair(hex.substr(i, 2));
        int value = 0;
        if (pair >> std::hex >> value) bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

// Removes the signature files still recorded when the verification is left by an exception.
class SignatureFilesGuard {
  public:
    explicit SignatureFilesGuard(std::function<void()> remove) : remove_(std::move(remove)) {}
    SignatureFilesGuard(const SignatureFilesGuard&) = delete;
    SignatureFilesGuard& operator=(const SignatureFilesGuard&) = delete;
    // Runs on every exit. After the normal path the list is already empty, so the call removes
    // nothing then.
    ~SignatureFilesGuard() { remove_(); }

  private:
    std::function<void()> remove_;
};

// extension() includes the dot and looks only at the last one, so "b.tar.meta" passes; the
// comparison is case-sensitive.
bool has_snapshot_extension(const std::string& file) {
    const std::string extension = fs::path(file).extension().string();
    return extension == ".snap" || extension == ".meta";
}

}  // namespace

// For task id 42 and kind "archive" the file is task_42.archive.sign, so each task reuses the same
// two paths.
std::string KvModuleUniversal::esign_filename(const std::string& kind) const {
    return "/opt/korvessa/var/tasks/task_" + options_.task_id + "." + kind + ".sign";
}

// A file that cannot be removed raises a filesystem error.
void KvModuleUniversal::remove_esign_file(const std::string& path) {
    // If the removal throws, the path stays recorded and the guard tries again later.
    fs::remove(path);
    // Erases every recorded copy of path.
    esign_files_.erase(std::remove(esign_files_.begin(), esign_files_.end(), path),
                       esign_files_.end());
    KvLogStream(KvLogLvl::Debug) << "Remove obsoleted e-sign " << path << std::endl;
}

// Errors are ignored so this can run from the guard's destructor; the list is cleared even for
// files that could not be removed.
void KvModuleUniversal::remove_esign_files_quietly() noexcept {
    for (const std::string& path : esign_files_) {
        boost::system::error_code ec;
        fs::remove(path, ec);
    }
    esign_files_.clear();
}

// Needs a non-empty JSON object. The three known keys are copied with their quotes stripped and
// any other key is ignored. Missing keys leave their outputs unchanged, so an object with none of
// them still returns true.
bool KvModuleUniversal::parse_esign_json(const std::string& text, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
    try {
        boost::system::error_code ec;
        const json::value value = json::parse(text, ec, {}, kv_json::parse_options());
        if (ec) {
            KvLogStream(KvLogLvl::Error) << kParseSignature << ": " << ec.message() << std::endl;
            return false;
        }
        if (!value.is_object()) {
            KvLogStream(KvLogLvl::Error)
                << kParseSignature << ": json value is not an object" << std::endl;
            return false;
        }
        const json::object& object = value.get_object();
        if (object.empty()) {
            KvLogStream(KvLogLvl::Error)
                << kParseSignature << ": json object value is empty" << std::endl;
            return false;
        }
        for (const auto& member : object) {
            const std::string key = unquoted_json_key(member.key());
            if (key == "archive_name") {
                archive_name = unquoted_json_value(member.value());
            } else if (key == "archive_sign") {
                archive_sign = unquoted_json_value(member.value());
            } else if (key == "snapshot_sign") {
                snapshot_sign = unquoted_json_value(member.value());
            }
        }
        return true;
    } catch (const std::bad_alloc& e) {
        KvLogStream(KvLogLvl::Error)
            << kParseSignature << ": json parsing failed: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kParseSignature << ": " << korvessa::error_text(e) << std::endl;
    }
    return false;
}

// Any existing file is truncated. The write is judged only after close, so a failure to flush is
// caught as well, and a partial file is removed before false is returned.
bool KvModuleUniversal::write_esign(const std::string& hex, const std::string& path) {
    try {
        const std::string bytes = bytes_of_hex(hex);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            KvLogStream(KvLogLvl::Error)
                << kWriteSignature << ": can't create: " << path << std::endl;
            return false;
        }
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        // A signature cut short (a full disk, say) would turn into a wrong verdict unnoticed.
        if (file.fail()) {
            KvLogStream(KvLogLvl::Error)
                << kWriteSignature << ": can't write: " << path << std::endl;
            boost::system::error_code ec;
            fs::remove(path, ec);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kWriteSignature << ": " << korvessa::error_text(e) << std::endl;
        return false;
    }
}

// openssl commands use hash, while the kvfd command ignores it. The file counts as verified only
// when the command exits with status 0; any other status, or an exception, gives false.
bool KvModuleUniversal::check_filename_by_esing(const std::string& key, const std::string& hash,
                                                const std::string& signature_file,
                                                const std::string& file, bool use_openssl) {
    try {
        KvLogStream(KvLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in "
                                     << signature_file << ", public key: " << key << std::endl;
        const std::string cmd = use_openssl ? openssl_check_command(key, hash, signature_file, file)
                                            : kvfd_check_command(key, signature_file, file);
        std::string out;
        if (kv_utils_common::execute_command(cmd, out) == 0) {
            KvLogStream(KvLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
            return true;
        }
        KvLogStream(KvLogLvl::Error)
            << ": Verification of: '" << file << "': [ failed ]" << std::endl;
        return false;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << kCheckSignature << ": " << korvessa::error_text(e) << std::endl;
        return false;
    }
}

// Both checks always run, even when the first fails, and both signature files are removed before
// the verdict is printed. If the second write fails, the first file is removed at once. If
// remove_esign_file throws, the exception leaves this method and the guard removes whatever is
// still recorded.
bool KvModuleUniversal::verify_in_client_defined_storage() {
    std::string archive_name;
    std::string archive_sign;
    std::string snapshot_sign;
    if (!parse_esign_json(options_.esign, archive_name, archive_sign, snapshot_sign)) {
        KvLogStream(KvLogLvl::Error)
            << kVerifySignature << ": can't parse json: " << options_.esign << std::endl;
        return false;
    }
    ClientDefinedArchiveInfo archive;
    // Only local-directory archives are checked; "local-directory:3@/mnt/b/a.tar" checks
    // /mnt/b/a.tar.
    if (!split_client_defined_archive_name(archive_name, archive) || archive.type != 1) {
        KvLogStream(KvLogLvl::Error)
            << kVerifySignature << ": unsupported client defined storage here: " << archive_name
            << std::endl;
        return false;
    }
    const std::string archive_sign_file = esign_filename("archive");
    const std::string snapshot_sign_file = esign_filename("snapshot");
    const SignatureFilesGuard guard([this] { remove_esign_files_quietly(); });
    // A failed first write leaves nothing recorded, and write_esign has already removed its
    // partial file.
    if (!write_esign(archive_sign, archive_sign_file)) return false;
    esign_files_.push_back(archive_sign_file);
    KvLogStream(KvLogLvl::Debug) << "Create e-sign " << archive_sign_file << std::endl;
    if (!write_esign(snapshot_sign, snapshot_sign_file)) {
        remove_esign_file(archive_sign_file);
        return false;
    }
    esign_files_.push_back(snapshot_sign_file);
    KvLogStream(KvLogLvl::Debug) << "Create e-sign " << snapshot_sign_file << std::endl;
    const bool archive_ok = check_filename_by_esing(options_.key_file, options_.sign_hash,
                                                    archive_sign_file, archive.name, false);
    const bool snapshot_ok = check_filename_by_esing(options_.key_file, options_.sign_hash,
                                                     snapshot_sign_file, options_.meta_file, true);
    remove_esign_file(archive_sign_file);
    remove_esign_file(snapshot_sign_file);
    // "Trusted" is printed only when both the archive and the snapshot pass.
    std::cout << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status")
              << std::endl;
    // Returns true whenever the checks ran, so a wrong signature still ends in success; the
    // verdict appears only on stdout.
    return true;
}

unsigned int KvModuleUniversal::run_verify_in_client_defined_storage() {
    using Self = KvModuleUniversal;
    // Exit codes: setup_failed when the configuration cannot be loaded or the meta file has
    // another extension, client_storage_failed when the verification step fails, otherwise
    // success.
    if (!step(&Self::load_config_or_report)) return kv_exit::setup_failed;
    // The -M file is checked exactly as the client gave it: it is neither unpacked nor removed.
    const std::string& file = options_.meta_file;
    // An empty meta file skips this check and goes on to verification.
    if (!file.empty() && !has_snapshot_extension(file)) {
        KvLogStream(KvLogLvl::Error)
            << "Invalid snapshot file extension: " << korvessa::as_quoted(file, '"', '\\')
            << std::endl;
        KvLogStream(KvLogLvl::Error)
            << "Unable to unpack snapshot file: " << korvessa::as_quoted(file, '"', '\\') << "."
            << std::endl;
        return kv_exit::setup_failed;
    }
    return step(&Self::verify_in_client_defined_storage) ? kv_exit::success
                                                         : kv_exit::client_storage_failed;
}
