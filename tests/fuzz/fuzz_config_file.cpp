// kv_config::ConfigFile: a file of name-value and comment lines, loaded from a file that holds
// the input, then written, copied and edited the way the configuration merge does. A file
// written by save reads back to the same lines.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config_file.h"
#include "fuzz_support.h"

namespace {

fuzz_support::MemoryFile* input = nullptr;
fuzz_support::ScratchFolder* folder = nullptr;
std::string saved;  // save writes beside the file and renames: a real folder is needed

void remove_folder() {
    delete folder;
    folder = nullptr;
}

std::vector<std::string> lines_of(const kv_config::ConfigFile& config) {
    std::vector<std::string> lines;
    for (const auto& entity : config) lines.push_back(entity->get());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    input = new fuzz_support::MemoryFile();
    folder = new fuzz_support::ScratchFolder();
    saved = folder->path() + "/saved.conf";
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input->hold(data, size);
    kv_config::ConfigFile config(input->path());
    const std::vector<std::string> lines = lines_of(config);

    if (!config.save(saved)) std::abort();
    if (lines_of(kv_config::ConfigFile(saved)) != lines) std::abort();

    // The merge's edits: every variable read, set again, removed from a copy; every comment
    // looked up and removed from it.
    kv_config::ConfigFile copy(config);
    if (lines_of(copy) != lines) std::abort();
    for (const auto& entity : config) {
        if (entity->getType() == kv_config::ConfigEntityType::Variable) {
            const auto& variable = static_cast<const kv_config::Variable&>(*entity);
            const std::string name = variable.getName();
            if (!copy.variableExists(name) || copy[name] != variable.getValue()) std::abort();
            copy.addVariable(name, copy[name] + " changed");
            copy.removeVariable(name);
            if (copy.variableExists(name)) std::abort();
        } else {
            if (!copy.commentExists(entity->get())) std::abort();
            copy.removeComment(entity->get());
        }
    }
    if (copy.begin() != copy.end()) std::abort();
    copy = config;
    if (lines_of(copy) != lines) std::abort();
    return 0;
}
