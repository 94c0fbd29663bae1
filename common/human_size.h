#pragma once
// Byte counts for people to read.

#include <string>

namespace kv_utils_common {

// bytes in the largest unit of 1024 that keeps the number below 1024 (B, kB, MB, GB, TB, PB,
// EB, ZB, YB; "Unknown" beyond), with precision digits after the point, an all-zero fraction
// left out: 1536 with precision 2 gives "1.50 kB", 1024 gives "1 kB".
std::string size_to_human(float bytes, unsigned precision);

}  // namespace kv_utils_common
