#pragma once
// The size of a machine's disk as the platform gives it, in MiB, and what size is plausible: the
// time a restore allows for a disk's restoration grows with it, so a size that is negative, zero
// or absurd must not reach that reckoning.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace disk_size {

// The largest plausible disk: just under 1 PiB (2^30 MiB).
constexpr std::uint64_t kLargestMiB = (std::uint64_t{1} << 30) - 1;

// Whether text is a size from 1 to kLargestMiB MiB written in decimal digits only (no sign, no
// blank, no fraction); sets mib when it is.
bool plausible_mib(const std::string& text, std::uint64_t& mib);

// Whether value is a JSON integer from 1 to kLargestMiB; sets mib when it is.
bool plausible_mib(const boost::json::value& value, std::uint64_t& mib);

}  // namespace disk_size
