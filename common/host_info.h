#pragma once
// Who runs the program and on what: the login name, the log file that the backup system's main
// configuration names, the hardware platform. Plain lines on stdout and stderr, except
// get_hw_platform, which logs its failure.

#include <string>

namespace kv_utils_common {

// The login name of the session, else the name of the effective user, else "".
std::string get_loginname();

// The main configuration file of the backup system.
extern const char* const kMainConfigFile;  // "/opt/korvessa/etc/config.file"

// The value of the last "logfile <path>" line of kMainConfigFile (tabs count as blanks, runs
// of blanks as one; lines starting with '#' are comments), or "/opt/korvessa/log/Korvessa.log"
// when there is none. A missing file ends the process with exit code kExitNoMainConfig after a
// line on stderr: the caller cannot run without its main configuration.
std::string get_logfile();

// The same for the configuration file at path (the seam for tests).
std::string get_logfile(const std::string& path);

constexpr int kExitNoMainConfig = 1;

// Appends the manufacturer and product lines of dmidecode's system table to out; false (with
// two Error log lines) when the query command fails.
bool get_hw_platform(std::string& out);

}  // namespace kv_utils_common
