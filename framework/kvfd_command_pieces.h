#pragma once
// Pieces of the archiver's command lines that the backup, the remote backup and the addition of
// files to an archive share. Every value becomes one shell word (kv_utils_common::shell_quote
// leaves ordinary values unchanged), so no value can run a command or shift the arguments.

#include <string>

#include "framework/kv_module_options.h"

namespace kvfd_command {

extern const char* const kKvfd;       // "/opt/korvessa/bin/kvfd"
extern const char* const kMasterKey;  // "/opt/korvessa/keys/master-key"
extern const char* const kSecretKey;  // "/opt/korvessa/keys/secret-key.pem"

// value as one shell word.
std::string word(const std::string& value);

// The archiver and its hash algorithm, hash length flag and block size. Two blanks stand
// between the hash length flag and -b.
std::string head(const std::string& hash_algorithm, int hash_length, int block_size);

// " -M <media server> -N <archive name> -T <task id> -s <task secret> -m <meta file>": where a
// backup goes when the media server takes it.
std::string media_server_destination(const KvModuleOptions& options, const std::string& secret,
                                     const std::string& meta_file);

// " -g <signature file> --passin <master key> --sign <secret key>".
std::string signing(const std::string& signature_file);

// Appends " -C <crypto> -k <key file>" unless crypto is "nocrypt". False, with an Error
// (prefixed by signature and ": " unless signature is null), when the key file is not named or
// does not exist.
bool append_encryption(std::string& cmd, const KvModuleOptions& options, const char* signature);

}  // namespace kvfd_command
