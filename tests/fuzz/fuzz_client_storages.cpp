// What the backup client says about client-defined storages: every line of the input is read
// as a storage record of a task's storage-methods file (after its decryption) and as an
// archive name that points into a storage; the whole input as a deletion request (the value of
// --delete_from_client_defined_storage), whose entries then go to the module's deletion hook.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_module.h"
#include "fuzz_support.h"

namespace {

bool known_type(std::int32_t type) {
    return type >= 1 && type <= 3;
}

void read_line(const std::string& line) {
    KvModuleUniversal::ClientDefinedStorageInfo record;
    if (FuzzModule::split_client_defined_storage_record(line, record) && !known_type(record.type))
        std::abort();
    KvModuleUniversal::ClientDefinedArchiveInfo archive;
    if (FuzzModule::split_client_defined_archive_name(line, archive) &&
        (!known_type(archive.type) || archive.name.empty()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz_support::text_of(data, size);
    FuzzModule module;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) read_line(line);
    std::vector<std::pair<int, std::string>> entries;
    if (module.parse_json_of_client_defined_storage(text, entries)) {
        for (const auto& entry : entries) {
            if (!known_type(entry.first)) std::abort();
        }
        module.delete_from_client_defined_storage(entries);
    }
    return 0;
}
