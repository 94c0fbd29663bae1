#pragma once
// The command lines that check one file against its electronic signature. Every value is one
// shell word whatever it holds; an ordinary value stands in the text as it is (between single
// quotes, the digest name bare).

#include <string>

// openssl's check of file with the digest hash and the public key.
std::string openssl_check_command(const std::string& key, const std::string& hash,
                                  const std::string& signature_file, const std::string& file);

// The archiver's check of the archive file with the public key.
std::string kvfd_check_command(const std::string& key, const std::string& signature_file,
                               const std::string& file);
