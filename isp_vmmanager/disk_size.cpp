#include "isp_vmmanager/disk_size.h"

namespace disk_size {

bool plausible_mib(const std::string& text, std::uint64_t& mib) {
    // Ten digits already exceed the largest plausible size, so the sum cannot overflow.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > kLargestMiB) return false;
    mib = value;
    return true;
}

bool plausible_mib(const boost::json::value& value, std::uint64_t& mib) {
    std::uint64_t size = 0;
    if (value.is_uint64()) {
        size = value.get_uint64();
    } else if (value.is_int64() && value.get_int64() > 0) {
        size = static_cast<std::uint64_t>(value.get_int64());
    }
    if (size == 0 || size > kLargestMiB) return false;
    mib = size;
    return true;
}

}  // namespace disk_size
