#include "common/kv_logger.h"

// Placeholder until the settings file is read: the built-in defaults stay in force.
bool KvLogStream::load_properties() {
    return true;
}

void KvLogStream::set_properties(KvLogLvl::Level level, std::uint64_t max_size_mb,
                                 std::uint64_t max_rotate) {
    global_log_level_ = KvLogLvl::get_mask(level);
    KvDestination::FileLogger::max_size_ = max_size_mb * 1048576;
    KvDestination::FileLogger::max_rotate_ = max_rotate;
}
