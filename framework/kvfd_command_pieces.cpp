/*
 * Builds the pieces of the archiver's command lines as plain strings that callers join in order,
 * usually head first and the optional pieces after it. Every variable value goes through word, so
 * each value becomes exactly one shell word. append_encryption is the only piece that checks
 * anything, and it can fail; it leaves cmd untouched when it does.
 */
#include "framework/kvfd_command_pieces.h"

#include <boost/filesystem/operations.hpp>

#include "common/kv_logger.h"
#include "common/shell_quote.h"

namespace kvfd_command {

const char* const kKvfd = "/opt/korvessa/bin/kvfd";
const char* const kMasterKey = "/opt/korvessa/keys/master-key";
const char* const kSecretKey = "/opt/korvessa/keys/secret-key.pem";

namespace {

// Writes one Error line, with "signature: " in front only when a signature is given.
void key_file_error(const char* signature, const std::string& text) {
    KvLogStream log(KvLogLvl::Error);
    if (signature != nullptr) log << signature << ": ";
    log << text << std::endl;
}

}  // namespace

std::string word(const std::string& value) {
    return kv_utils_common::shell_quote(value);
}

std::string head(const std::string& hash_algorithm, int hash_length, int block_size) {
    // Only a hash_length of exactly 256 selects -2; any other value, such as 512 or 0, selects -5.
    // For example, ("sha", 256, 4096) gives the binary path followed by " -a sha -2  -b 4096".
    return std::string(kKvfd) + " -a " + word(hash_algorithm) +
           (hash_length == 256 ? " -2 " : " -5 ") + " -b " +
           std::to_string(static_cast<unsigned>(block_size));
}

std::string media_server_destination(const KvModuleOptions& options, const std::string& secret,
                                     const std::string& meta_file) {
    return " -M " + word(options.media_server) + " -N " + word(options.archive_name) + " -T " +
           word(options.task_id) + " -s " + word(secret) + " -m " + word(meta_file);
}

std::string signing(const std::string& signature_file) {
    // The key paths are fixed constants, so they are appended without quoting.
    return " -g " + word(signature_file) + " --passin " + kMasterKey + " --sign " + kSecretKey;
}

bool append_encryption(std::string& cmd, const KvModuleOptions& options, const char* signature) {
    // With "nocrypt" the key file is never looked at, so a missing or unset key file does not
    // matter.
    if (options.crypto == "nocrypt") return true;
    if (options.key_file.empty()) {
        key_file_error(signature, "you must define key file");
        return false;
    }
    // The key file must exist when the command is built; on either failure cmd is left exactly as
    // it was.
    if (!boost::filesystem::exists(options.key_file)) {
        key_file_error(signature, "there is no key file: " + options.key_file);
        return false;
    }
    cmd += " -C " + word(options.crypto) + " -k " + word(options.key_file);
    return true;
}

}  // namespace kvfd_command
