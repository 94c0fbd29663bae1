// A task's storage-methods file: the input is the task secret's first line, a line feed, then
// the file's bytes. The file is decrypted as the storage loading decrypts it, and every line of
// the plaintext is read as a storage record. The plaintext must hold no NUL byte, be no longer
// than the file, and not depend on what follows it in the file (the keystream of a position is
// the same whether the file is decrypted whole or cut short).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/storage_methods_cipher.h"
#include "fuzz_module.h"
#include "fuzz_support.h"

namespace {

void read_records(const std::string& plaintext) {
    std::size_t start = 0;
    while (start <= plaintext.size()) {
        std::size_t end = plaintext.find('\n', start);
        if (end == std::string::npos) end = plaintext.size();
        KvModuleUniversal::ClientDefinedStorageInfo record;
        if (FuzzModule::split_client_defined_storage_record(plaintext.substr(start, end - start),
                                                            record) &&
            (record.type < 1 || record.type > 3))
            fuzz_support::fail("a record of an unknown storage type was accepted");
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = fuzz_support::text_of(data, size);
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string::npos) return 0;
    const std::string secret = input.substr(0, line_end);
    const std::string file = input.substr(line_end + 1);
    const std::string plaintext = decrypt_storage_methods(file, secret);
    if (plaintext.size() > file.size()) fuzz_support::fail("plaintext longer than the file");
    if (plaintext.find('\0') != std::string::npos) fuzz_support::fail("NUL in the plaintext");
    // Cut anywhere within the plaintext, the file gives the same beginning.
    const std::size_t cut = plaintext.size() / 2 + (plaintext.size() % 7);
    if (cut <= plaintext.size() &&
        decrypt_storage_methods(file.substr(0, cut), secret) != plaintext.substr(0, cut))
        fuzz_support::fail("the plaintext depends on what follows it");
    read_records(plaintext);
    return 0;
}
