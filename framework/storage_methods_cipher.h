#pragma once
// The cipher of a task's storage-methods file, which the backup client leaves beside the task
// secret: the whole file is one Kuznyechik-CTR ciphertext, keyed with the first line of the
// task secret and started at counter position 0.

#include <string>

// The key that a task secret line gives: the line resized to 32 bytes, a shorter one padded
// with NUL bytes, a longer one cut.
std::string storage_methods_key(const std::string& secret_line);

// The plaintext of a storage-methods file: ciphertext decrypted in one pass under the key of
// secret_line, up to its first NUL byte (so trailing NUL padding is dropped). Pure function;
// the key material it derives is wiped before it returns.
std::string decrypt_storage_methods(const std::string& ciphertext, const std::string& secret_line);
