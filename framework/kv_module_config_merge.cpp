/*
 * Carries settings over into a newly installed configuration file (operation 2). configs_list
 * names three files separated by colons: old, new and update. Only the new one must load, and a
 * missing old or update file just warns. get_merged_config writes the new file's entities back as
 * a block of comments, then gives each of its variables a value from update, else from old through
 * conflict resolution, else an empty one if the variable is mandatory. The result overwrites the
 * new file.
 */
#include <memory>
#include <string>
#include <vector>

#include "common/config_file.h"
#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "framework/kv_module_universal.h"

// Configuration merge on upgrade (operation 2): the settings of an installed configuration file
// are carried over into the file of the newly installed version.

namespace {

// The pieces of text between the colons; empty pieces are kept.
std::vector<std::string> split_at_colons(const std::string& text) {
    // Starting with one empty piece keeps empty pieces: "a::b" gives "a", "", "b" and "" gives one
    // empty piece. A colon inside a path therefore changes the piece count.
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == ':') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// Loads path into file; false, with the loader's message as a statement of level, when the file
// cannot be read.
bool load_or_report(kv_config::ConfigFile& file, const std::string& path, KvLogLvl::Level level) {
    // Only WrongConfigException is caught; any other exception from load leaves the caller.
    try {
        file.load(path);
        return true;
    } catch (const kv_config::WrongConfigException& e) {
        KvLogStream(level) << e.what() << std::endl;
        return false;
    }
}

}  // namespace

bool KvModuleUniversal::upgrade_config() {
    KvLogStream(KvLogLvl::Info) << "UpgradeConfig options.configs_list: " << options_.configs_list
                                << std::endl;
    const std::vector<std::string> paths = split_at_colons(options_.configs_list);
    // Exactly three pieces are required, so "o:n" or "o:n:u:x" is rejected before anything is
    // loaded.
    if (paths.size() != 3) {
        KvLogStream(KvLogLvl::Error) << "Incorrect configuration file format" << std::endl;
        return false;
    }
    const std::string& old_path = paths[0];
    const std::string& new_path = paths[1];
    const std::string& update_path = paths[2];
    kv_config::ConfigFile old_file;
    // A failed old load only warns and the merge goes on without old values.
    if (!load_or_report(old_file, old_path, KvLogLvl::Warning)) {
        KvLogStream(KvLogLvl::Warning)
            << "Old configuration file " << old_path
            << " doesn't exists. Will use only new configuration file." << std::endl;
    }
    kv_config::ConfigFile new_file;
    if (!load_or_report(new_file, new_path, KvLogLvl::Error)) {
        KvLogStream(KvLogLvl::Error)
            << "New configuration file " << new_path
            << " doesn't exists. Merge configuration files impossible." << std::endl;
        return false;
    }
    kv_config::ConfigFile update_file;
    if (!load_or_report(update_file, update_path, KvLogLvl::Warning)) {
        KvLogStream(KvLogLvl::Warning)
            << "Update configuration file " << update_path << " doesn't exists" << std::endl;
    }
    // The merged file replaces the new version's file at new_path.
    const kv_config::ConfigFile merged = get_merged_config(old_file, new_file, update_file);
    if (!merged.save(new_path)) {
        KvLogStream(KvLogLvl::Error)
            << "Can't save " << korvessa::as_quoted_single(new_path) << std::endl;
        return false;
    }
    KvLogStream(KvLogLvl::Info) << "The module is installed" << std::endl;
    return true;
}

// Only variables of current appear as variables in the result; variables found only in old or
// update are dropped. Update wins over old, and an old value passes through
// resolve_config_option_merge_conflict while an update value is taken as it is.
kv_config::ConfigFile KvModuleUniversal::get_merged_config(const kv_config::ConfigFile& old,
                                                           const kv_config::ConfigFile& current,
                                                           const kv_config::ConfigFile& update) {
    using kv_config::ConfigEntityType;
    kv_config::ConfigFile merged;
    merged.addComment(" Description variables");
    // Every entity of current becomes a comment, comments by their pure text and all others by
    // their full text, so the new file's variable lines reappear as commented descriptions.
    for (const auto& entity : current) {
        if (entity->getType() == ConfigEntityType::Comment) {
            merged.addComment(std::static_pointer_cast<kv_config::Comment>(entity)->getPure());
        } else {
            merged.addComment(entity->get());
        }
    }
    merged.addComment("");
    merged.addComment(" Variables value");
    for (const auto& entity : current) {
        if (entity->getType() != ConfigEntityType::Variable) continue;
        const std::string name = std::static_pointer_cast<kv_config::Variable>(entity)->getName();
        // The presence type matters only when neither update nor old has the variable; 0 is
        // treated as mandatory.
        const int presence = get_config_option_presence_type(name);
        if (update.variableExists(name)) {
            merged.addVariable(name, update[name]);
        } else if (old.variableExists(name)) {
            merged.addVariable(name, resolve_config_option_merge_conflict(name, old[name]));
        } else if (presence == 0) {
            KvLogStream(KvLogLvl::Warning)
                << "Variable " << korvessa::as_quoted_single(name)
                << " is mandatory and has no value. Module cannot be used" << std::endl;
            merged.addVariable(name, "");
        }
    }
    return merged;
}
