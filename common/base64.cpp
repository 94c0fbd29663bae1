#include "common/base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <stdexcept>

namespace kv_utils_common {
namespace {

namespace it = boost::archive::iterators;
using Encoder = it::base64_from_binary<it::transform_width<std::string::const_iterator, 6, 8>>;
using Decoder = it::transform_width<it::binary_from_base64<std::string::const_iterator>, 8, 6>;

// Three bytes make four characters; a last group of one or two bytes makes two or three.
bool is_possible_length(std::size_t characters) {
    return characters % 4 != 1;
}

}  // namespace

std::string base64_encode(const std::string& s) {
    try {
        std::string text(Encoder(s.begin()), Encoder(s.end()));
        text.append((3 - s.size() % 3) % 3, '=');
        return text;
    } catch (const std::exception&) {
        return "";
    }
}

std::string base64_decode(const std::string& s) {
    try {
        std::string text = s;
        // at most two pad characters, and only at the end of a whole group of four
        const std::size_t data = text.find_last_not_of('=') + 1;
        const std::size_t padding = text.size() - data;
        if (padding > 2 || (padding > 0 && text.size() % 4 != 0)) return "";
        text.resize(data);
        if (text.find('=') != std::string::npos) return "";
        if (!is_possible_length(text.size())) return "";
        // each character carries six bits; the bits of a partial last byte are padding
        const std::size_t bytes = text.size() * 6 / 8;
        std::string decoded;
        decoded.reserve(bytes);
        Decoder from(text.begin());
        for (std::size_t i = 0; i < bytes; ++i, ++from) decoded.push_back(*from);
        return decoded;
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace kv_utils_common
