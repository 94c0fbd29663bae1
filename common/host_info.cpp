/*
 * Reports the login name, the log file path named by the main configuration, and the hardware
 * platform. get_logfile reads every line, so the last matching line wins, and it ends the process
 * when the file cannot be opened. get_hw_platform runs a dmidecode pipeline through
 * execute_command and logs the command and its output when that fails.
 */
#include "common/host_info.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/trim_all.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/kv_logger.h"
#include "common/kv_utils_common.h"

namespace kv_utils_common {

const char* const kMainConfigFile = "/opt/korvessa/etc/config.file";

namespace {

const char* const kDefaultLogfile = "/opt/korvessa/log/Korvessa.log";
const char* const kLogfileKey = "logfile ";
const char* const kHardwareQuery = "dmidecode -t system|grep 'Manufacturer\\|Product'";

}  // namespace

std::string get_loginname() {
    // getlogin can fail without a controlling terminal, so the effective user's passwd entry is
    // the fallback.
    if (const char* login = ::getlogin()) return login;
    if (const passwd* user = ::getpwuid(::geteuid())) return user->pw_name;
    return "";
}

std::string get_logfile() {
    return get_logfile(kMainConfigFile);
}

std::string get_logfile(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) {
        std::cerr << "Can't open config file: " << path << std::endl;
        std::exit(kExitNoMainConfig);
    }
    const std::string key = kLogfileKey;
    std::string logfile;
    std::string line;
    while (std::getline(file, line)) {
        // Tabs become blanks before trim_all trims the ends and collapses inner runs to one blank,
        // so "logfile\t\t/var/a.log" matches the key.
        std::replace(line.begin(), line.end(), '\t', ' ');
        boost::trim_all(line);
        // The key ends in a blank, so "logfiles x" does not match; the value is the rest of the
        // line, e.g. "/var/a.log".
        if (line.compare(0, key.size(), key) == 0) logfile = line.substr(key.size());
    }
    return logfile.empty() ? kDefaultLogfile : logfile;
}

bool get_hw_platform(std::string& out) {
    // A nonzero status counts as failure; out keeps whatever the command printed.
    if (execute_command(kHardwareQuery, out) == 0) return true;
    KvLogStream(KvLogLvl::Error) << "bool kv_utils_common::get_hw_platform(std::string&)"
                                 << ": the following command produced an error: " << kHardwareQuery
                                 << "\n";
    KvLogStream(KvLogLvl::Error) << "command output: " << out << std::endl;
    return false;
}

}  // namespace kv_utils_common
