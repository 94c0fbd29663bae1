/*
 * Reads the module's comma-separated "key:value" options into its members, then calls
 * load_custom_module_parameters. Each token is split at its first colon, so a value may itself
 * contain colons. Known keys set typed members, and names listed in kvfd_option_names_ go to
 * kvfd_option_values_. Every other key goes into special_params_, which find_special_param and
 * has_special_param_passed_from_client read later.
 */
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <string>

#include "common/kv_logger.h"
#include "framework/kv_module_universal.h"

namespace {

const char* const kParamSignature = "void KvModuleUniversal::parce_param_string()";

// Splits at every comma and drops empty pieces: "a:1,,b:2," gives "a:1" and "b:2", and "" gives no
// token. The loop runs while begin <= size so that a last piece with no trailing comma is still
// taken.
std::vector<std::string> split_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) tokens.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return tokens;
}

// Only the exact strings "t" and "true" count as true; "True" and "1" are false.
bool is_true(const std::string& value) {
    return value == "t" || value == "true";
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path counts as
// not a regular file.
bool is_regular_file_quietly(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

void KvModuleUniversal::parce_param_string() {
    for (const std::string& token : split_tokens(options_.module_params)) {
        const std::size_t colon = token.find(':');
        // A token with no colon, or with nothing after it such as "file_list:", is skipped. ":x"
        // passes with an empty key and ends up in special_params_.
        if (colon == std::string::npos || colon + 1 == token.size()) {
            KvLogStream(KvLogLvl::Warning) << kParamSignature << ": "
                                           << "Separator '"
                                           << ":"
                                           << "' is not found in string: " << token << "\n";
            continue;
        }
        const std::string key = token.substr(0, colon);
        const std::string value = token.substr(colon + 1);

        if (key == "kvd_hash_algorithm") {
            hash_algorithm_ = value;
        } else if (key == "kvd_hash_length") {
            hash_length_ = std::stoi(value);  // a bad number rejects the command line
        } else if (key == "kvd_block_size") {
            block_size_ = std::stoi(value);
        } else if (std::find(kvfd_option_names_.begin(), kvfd_option_names_.end(), key) !=
                   kvfd_option_names_.end()) {
            // This test comes before the fixed names below, so a key listed in kvfd_option_names_
            // is kept here even if it also matches one of them.
            kvfd_option_values_[key] = value;
        } else if (key == "file_list") {
            file_list_ = is_true(value);
        } else if (key == "numeric_owner") {
            numeric_owner_ = is_true(value);
        } else if (key == "last") {
            // Unlike is_true, only "true" sets last_file_; "t" clears it.
            last_file_ = value == "true";
        } else if (key == "tmp_catalog") {
            tmp_catalog_ = value;
        } else if (key == "without_deployment_restore") {
            // These three flags move only one way: "yes" sets without_deployment_restore_, a true
            // value sets use_snapshot_, and "f" or "false" clears ignore_errors_snapshot_. Any
            // other value leaves the earlier setting.
            if (value == "yes") without_deployment_restore_ = true;
        } else if (key == "use_snapshot") {
            if (is_true(value)) use_snapshot_ = true;
        } else if (key == "ignore_errors_snapshot") {
            if (value == "f" || value == "false") ignore_errors_snapshot_ = false;
        } else if (key == "snapshot_type") {
            if (value == "lvm" || value == "dattobd") {
                snapshot_type_ = value;
            } else {
                KvLogStream(KvLogLvl::Warning) << "Wrong value of "
                                               << "snapshot_type"
                                               << ", ignore..." << std::endl;
            }
        } else if (key == "snapshot_size" || key == "lvm_snapshot_size") {
            try {
                // std::stoi reads leading digits, so "20%" gives 20. "abc" throws and leaves
                // snapshot_size_ as it was, and the continue then also skips the lvm switch below.
                snapshot_size_ = std::stoi(value);
            } catch (const std::exception&) {
                KvLogStream(KvLogLvl::Error)
                    << kParamSignature << ": can't convert " << value << " to int" << std::endl;
                continue;
            }
            // Zero or a negative size such as "0" or "-5" falls back to 10.
            if (snapshot_size_ < 1) {
                KvLogStream(KvLogLvl::Warning)
                    << "Wrong OS snaphot size: " << snapshot_size_ << ", set to default value: "
                    << "10"
                    << "%" << std::endl;
                snapshot_size_ = 10;
            }
            // lvm_snapshot_size also turns snapshots on and forces the lvm type, overriding an
            // earlier snapshot_type.
            if (key == "lvm_snapshot_size") {
                use_snapshot_ = true;
                snapshot_type_ = "lvm";
            }
        } else {
            // A script key reaches its member only if the path is a regular file at this moment.
            // Either way the pair still goes into special_params_ below.
            if (key == "script_before_snapshot" && is_regular_file_quietly(value)) {
                script_before_snapshot_ = value;
            } else if (key == "script_after_snapshot" && is_regular_file_quietly(value)) {
                script_after_snapshot_ = value;
            } else if (key == "script_error_snapshot" && is_regular_file_quietly(value)) {
                script_error_snapshot_ = value;
            }
            special_params_.emplace(key, value);  // the first value of a key counts
        }
    }
    // Runs after every token is read, so the hook sees all members set above.
    load_custom_module_parameters();
}

// Returns true only for a present key with a non-empty value. For a present empty value it still
// copies "" into value and returns false.
bool KvModuleUniversal::find_special_param(const std::string& name,
                                           std::string& value) const noexcept {
    auto found = special_params_.find(name);
    if (found == special_params_.end()) return false;
    value = found->second;
    return !value.empty();
}

// Counts presence only, so unlike find_special_param an entry with an empty value still counts.
bool KvModuleUniversal::has_special_param_passed_from_client(const std::string& name) const {
    return special_params_.count(name) != 0;
}
