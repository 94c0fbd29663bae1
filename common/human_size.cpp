/*
 * Scales a byte count down by 1024 per unit, prints it in fixed point with the requested
 * precision, and strips a fraction made only of zeros.
 */
#include "common/human_size.h"

#include <array>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace kv_utils_common {
namespace {

const std::array<const char*, 9> kUnits = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

void remove_all(std::string& text, const std::string& piece) {
    // The search resumes at the same position, because the erase has shifted the following text
    // there.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
    }
}

}  // namespace

std::string size_to_human(float bytes, unsigned precision) {
    std::size_t unit = 0;
    if (std::isinf(bytes)) {
        // it would never shrink below 1024: beyond every unit
        unit = kUnits.size();
    } else {
        // 1536 becomes 1.5 with unit 1 (kB); 1048576 becomes 1 with unit 2 (MB).
        while (bytes >= 1024) {
            bytes /= 1024;
            ++unit;
        }
    }
    std::ostringstream text;
    text << std::fixed << std::setprecision(static_cast<int>(precision)) << bytes;
    std::string number = text.str();
    // With precision 2, "1.00" loses ".00" and becomes "1", while "1.50" stays.
    remove_all(number, "." + std::string(precision, '0'));
    // A unit past YB, e.g. from infinity or from values of at least 1024 to the ninth power, is
    // named "Unknown".
    return number + " " + (unit < kUnits.size() ? kUnits[unit] : "Unknown");
}

}  // namespace kv_utils_common
