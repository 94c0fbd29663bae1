#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "common/kv_logger.h"

namespace KvDestination {

std::uint64_t FileLogger::max_size_ = 1048576;
std::uint64_t FileLogger::max_rotate_ = 10;

int FileLogger::write_log_impl(const std::string& text) {
    boost::system::error_code ec;
    const bool new_file = !boost::filesystem::exists(file_path_, ec);
    std::ofstream out(file_path_, std::ios::app | std::ios::binary);
    if (!out) return 1;
    out << text;
    out.close();
    return new_file ? change_file_access_mod() : 0;
}

}  // namespace KvDestination
