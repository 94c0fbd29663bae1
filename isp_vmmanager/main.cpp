/*
 * Program entry point. It sends logs to a file named after the executable, declares which backup
 * kinds the module supports, then passes argv to the module and returns its run's result as the
 * exit code. Errors go to both the log file and stderr, and warnings go only to the file.
 */
#include <boost/filesystem/path.hpp>

#include "common/kv_logger.h"
#include "framework/kv_module_exit_code.h"
#include "isp_vmmanager/kv_module_isp_vmmanager.h"

int main(int argc, char** argv) {
    const std::string program = argc > 0 && argv[0] ? argv[0] : "";
    // A program started as /x/y/mod logs to /opt/korvessa/log/mod.log.
    const std::string log =
        "/opt/korvessa/log/" + boost::filesystem::path(program).filename().string() + ".log";

    KvLogStream::set_default_loggers(KvDestination::File(log), KvDestination::Stderr());
    KvLogStream::set_log_level_logger(KvLogLvl::Error, KvDestination::File(log),
                                      KvDestination::Stderr());
    KvLogStream::set_log_level_logger(KvLogLvl::Warning, KvDestination::File(log));

    KvModuleOptions options;
    options.supports_incremental = true;
    options.supports_differential = true;
    options.supports_dedup = true;
    options.supports_archiving = false;
    options.supports_autonomous = false;
    options.one_operation_per_resource = true;
    options.restriction_list_path = "/opt/korvessa/etc/korvessa_restriction.list.isp_vmmanager";

    KvModuleIspVmmanager module(options);
    // A rejected option combination stops the program before any operation runs.
    if (!module.init(argc, argv)) {
        KvLogStream(KvLogLvl::Error) << "int main(int, char**)"
                                     << ": wrong combination of options\n";
        return kv_exit::rejected_or_no;
    }
    return static_cast<int>(module.run());
}
