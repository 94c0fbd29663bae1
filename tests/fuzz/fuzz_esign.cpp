// The signature request of a verification in a client-defined storage (the value of --esign):
// read by parse_esign_json, then its two signatures written out as write_esign writes the
// temporary signature files.

#include <cstdint>
#include <string>

#include "fuzz_module.h"
#include "fuzz_support.h"

namespace {
fuzz_support::MemoryFile* signature = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    signature = new fuzz_support::MemoryFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz_support::text_of(data, size);
    FuzzModule module;
    std::string archive_name, archive_sign, snapshot_sign;
    if (!module.parse_esign_json(text, archive_name, archive_sign, snapshot_sign)) return 0;
    KvModuleUniversal::ClientDefinedArchiveInfo archive;
    FuzzModule::split_client_defined_archive_name(archive_name, archive);
    for (const std::string* hex : {&archive_sign, &snapshot_sign}) {
        if (!module.write_esign(*hex, signature->path())) fuzz_support::fail("write_esign");
    }
    return 0;
}
