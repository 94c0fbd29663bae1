/*
 * Keeps, for each noted path, the identity its file had when noted. holds reads the identity
 * afresh and compares it, so a different file later put at the same path is not taken for the
 * recorded one.
 */
#include "isp_vmmanager/backup/overlay_record.h"

namespace overlay_record {

bool Record::note(const std::string& path) {
    kv_files::FileIdentity identity;
    if (!kv_files::identity_of(path, identity)) return false;
    files_[path] = identity;
    return true;
}

bool Record::holds(const std::string& path) const {
    const auto found = files_.find(path);
    kv_files::FileIdentity identity;
    // A path that is recorded but now names nothing fails here, because identity_of fails.
    return found != files_.end() && kv_files::identity_of(path, identity) &&
           identity == found->second;
}

void Record::forget(const std::string& path) {
    files_.erase(path);
}

}  // namespace overlay_record
