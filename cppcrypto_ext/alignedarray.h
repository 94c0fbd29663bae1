/*
 * Owns heap storage for N elements of T, aligned to A bytes and freed on destruction; the elements
 * are left uninitialised.
 */
#pragma once
// Owns N plain elements in heap storage aligned to A bytes.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace cppcrypto {

template <class T, std::size_t N, std::size_t A>
class aligned_pod_array {
  public:
    aligned_pod_array() {
        // aligned_alloc needs a size that is a multiple of A; for example, 5 four-byte elements
        // with A = 32 give 20 bytes, rounded up to 32.
        constexpr std::size_t rounded = (sizeof(T) * N + A - 1) / A * A;
        ptr_ = static_cast<T*>(std::aligned_alloc(A, rounded));
        if (!ptr_) {
            throw std::bad_alloc();
        }
    }
    aligned_pod_array(const aligned_pod_array&) = delete;
    aligned_pod_array& operator=(const aligned_pod_array&) = delete;
    ~aligned_pod_array() { std::free(ptr_); }

    operator T*() { return ptr_; }
    operator const T*() const { return ptr_; }
    T* get() { return ptr_; }
    const T* get() const { return ptr_; }
    static constexpr std::size_t size() { return N; }
    static constexpr std::size_t bytes() { return N * sizeof(T); }

  private:
    T* ptr_;
};

}  // namespace cppcrypto
