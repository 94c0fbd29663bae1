/*
 * Builds the openssl and archiver command lines that check a file's signature. Each path goes
 * between single quotes, and the digest name goes through shell_quote.
 */
#include "framework/esign_commands.h"

#include "common/shell_quote.h"

namespace {

// A value between the single quotes of a command text; an embedded quote is written '\''.
std::string in_quotes(const std::string& value) {
    return kv_utils_common::shell_single_quoted(value);
}

}  // namespace

std::string openssl_check_command(const std::string& key, const std::string& hash,
                                  const std::string& signature_file, const std::string& file) {
    // The digest name follows the dash directly, so hash sha256 gives the option -sha256.
    return "/usr/bin/openssl dgst -signature " + in_quotes(signature_file) + " -" +
           kv_utils_common::shell_quote(hash) + " -verify " + in_quotes(key) + " " +
           in_quotes(file);
}

std::string kvfd_check_command(const std::string& key, const std::string& signature_file,
                               const std::string& file) {
    // The archiver takes the file after -n and the signature after -g.
    return "/opt/korvessa/bin/kvfd -n " + in_quotes(file) + " -g " + in_quotes(signature_file) +
           " --verify --public-key " + in_quotes(key);
}
