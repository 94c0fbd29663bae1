/*
 * Keeps one process-wide list of registered secrets behind one mutex. ScopedSecret adds its text
 * when built and takes one copy out when destroyed, and masked() replaces every listed secret in a
 * text.
 */
#include "common/masked_secrets.h"

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <mutex>
#include <vector>

namespace kv_secrets {

namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& registry() {
    static std::vector<std::string> secrets;
    return secrets;
}

}  // namespace

ScopedSecret::ScopedSecret(std::string secret) : secret_(std::move(secret)) {
    if (secret_.empty()) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    registry().push_back(secret_);
}

ScopedSecret::~ScopedSecret() {
    if (secret_.empty()) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    auto& secrets = registry();
    // Only the first equal entry is erased, so a secret registered twice stays masked until both
    // objects are gone.
    const auto found = std::find(secrets.begin(), secrets.end(), secret_);
    if (found != secrets.end()) secrets.erase(found);
}

std::string masked(std::string text) {
    const std::lock_guard<std::mutex> lock(registry_mutex());
    for (const auto& secret : registry()) boost::replace_all(text, secret, kMask);
    return text;
}

}  // namespace kv_secrets
