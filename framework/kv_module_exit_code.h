#pragma once
// The process exit codes of a module program: the result of KvModuleUniversal::run(), except
// rejected_or_no from main when init fails and terminated from the signal handler.
//
//   code  name                     meaning
//   0     success                  success, or yes to a question
//   1     nothing_done             no operation, or the configuration merge failed
//   2     setup_failed             configuration, lock, missing resource or unpack failure, or
//                                  the client check or the login to the platform failed
//   3     backup_type_unsupported  backup type not supported or not one of the three
//   4     no_tmp_directory         no temporary operation directory
//   5     no_archive_name          no archive name
//   6     backup_failed            backup or replica creation failed
//   7     restore_failed           restore or replica application failed
//   11    local_restriction        the resource is in the local restriction list
//   12    client_storage_failed    a client-defined storage request failed or was unreadable,
//                                  or a listing ended with an exception
//   13    exception                exception caught by the dispatcher
//   14    rejected_or_no           the command line was rejected or the client-defined storages
//                                  failed to load or to be prepared, the e-signature or
//                                  autonomous-mode question was answered no, or a deletion
//                                  request was empty
//   15    dedup_unsupported        deduplication not supported
//   16    archiving_unsupported    archiving not supported
//   17    terminated               terminated by SIGINT, SIGTERM or SIGSEGV
//   100   defect_flag              finished, but the archiver set its defect flag
//
// An unscoped enumeration in a namespace of its own: the names read as kv_exit::success and
// convert to the int and unsigned int results that carry them (run(), check_client, the
// listing hooks).

namespace kv_exit {

enum Code : unsigned int {
    success = 0,
    nothing_done = 1,
    setup_failed = 2,
    backup_type_unsupported = 3,
    no_tmp_directory = 4,
    no_archive_name = 5,
    backup_failed = 6,
    restore_failed = 7,
    local_restriction = 11,
    client_storage_failed = 12,
    exception = 13,
    rejected_or_no = 14,
    dedup_unsupported = 15,
    archiving_unsupported = 16,
    terminated = 17,
    defect_flag = 100,
};

}  // namespace kv_exit
