/*
 * Checks whether a file restored on disk has holes, which means the restore did not write all its
 * data. kv_utils_common::is_sparse_file answers the question. Only for a sparse file is
 * boost::filesystem::space asked about the temporary operation directory. free_percent then turns
 * that answer into the free share shown in the single Error line.
 */
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <iomanip>
#include <sstream>

#include "common/kv_logger.h"
#include "common/kv_quoted.h"
#include "common/kv_utils_common.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"

namespace {

// Prefix of every log line written by the sparse check.
const char* const kSparseSignature =
    "int KvModuleUniversal::check_file_to_restore_for_sparse(const string&) const";

// The free part of a file system in percent with six decimals, or "Unknown" without a capacity.
std::string free_percent(const boost::filesystem::space_info& space) {
    // A zero capacity would make the division below meaningless, so that case reports "Unknown".
    if (space.capacity == 0) return "Unknown";
    // Free bytes over capacity, scaled to percent: free 50 of capacity 200 gives 25.000000%.
    const float percent = static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100;
    std::ostringstream text;
    text << std::fixed << std::setprecision(6) << percent << "%";
    return text.str();
}

}  // namespace

int KvModuleUniversal::check_file_to_restore_for_sparse(const std::string& file) const {
    bool sparse = false;
    std::string error;
    // is_sparse_file reports through its return value and the outputs, not by throwing: false
    // means the file could not be examined, and error holds why.
    if (!kv_utils_common::is_sparse_file(file, sparse, error)) {
        KvLogStream(KvLogLvl::Warning)
            << kSparseSignature << ": unable to check sparse status of "
            << korvessa::as_quoted(file, '"', '\\') << " file, error: " << error << std::endl;
        return 0;
    }
    if (!sparse) return 0;
    const boost::filesystem::path directory(options_.tmp_operation_directory);
    boost::system::error_code ec;
    boost::filesystem::space_info space = boost::filesystem::space(directory, ec);
    if (ec) {
        KvLogStream(KvLogLvl::Warning) << kSparseSignature << ": unable to get space info of "
                                       << directory << ", error: " << ec.message() << std::endl;
        // Forces free_percent to print "Unknown" instead of formatting whatever the failed query
        // left in the fields.
        space.capacity = 0;
    }
    KvLogStream(KvLogLvl::Error)
        << kSparseSignature << ": file " << korvessa::as_quoted(file, '"', '\\')
        << " is a sparse file, i.e. it doesn't contain all the data required for restore."
        << " Probably it is not enough free space in a " << directory
        << " folder. Free space is: " << free_percent(space) << std::endl;
    return kv_exit::restore_failed;
}
