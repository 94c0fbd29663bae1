/*
 * Gives the header's single-quoting template a plain std::string entry point.
 */
#include "common/kv_quoted.h"

namespace korvessa_common {

std::string single_quoted(const std::string& text) {
    return korvessa::as_quoted_single(text);
}

}  // namespace korvessa_common
