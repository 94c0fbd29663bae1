#pragma once
// Overwrites key material with zeros in a way the compiler may not drop as a dead store.

#include <cstddef>

namespace cppcrypto {

inline void secure_wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        v[i] = 0;
    }
}

}  // namespace cppcrypto
