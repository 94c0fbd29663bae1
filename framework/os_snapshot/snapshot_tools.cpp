#include "framework/os_snapshot/snapshot_tools.h"

#include <boost/json/serialize.hpp>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"

namespace snapshot_tools {

bool run(const char* signature, const std::string& cmd, std::string& out) {
    if (kv_utils_common::execute_command(cmd, out) == 0) return true;
    KvLogStream(KvLogLvl::Error) << signature << ": command: " << cmd << std::endl;
    KvLogStream(KvLogLvl::Error) << out << std::endl;
    return false;
}

std::string unquoted_text(const boost::json::value& value) {
    std::string result;
    for (char c : boost::json::serialize(value)) {
        if (c != '"') result += c;
    }
    return result;
}

}  // namespace snapshot_tools
