#pragma once
// SHA-256 compression kernels over whole 64-byte blocks; each updates the eight state words
// in place. Callers make sure the processor has the kernel's instruction sets.

#include <cstddef>
#include <cstdint>

namespace cppcrypto {

// SSE4.1; any alignment of data.
void _sha256_sse4(const void* data, uint32_t* state, uint64_t blocks);
void sha256_sse4(const void* data, uint32_t* state, uint64_t blocks);

// AVX2 and BMI2: two blocks per message schedule, a separate path for a last single block.
void _sha256_rorx(const void* data, uint32_t* state, uint64_t blocks);
void sha256_rorx(const void* data, uint32_t* state, uint64_t blocks);

// SSE2; length in bytes, a multiple of 64.
void X86_SHA256_HashBlocks(uint32_t* state, const uint32_t* data, size_t length);

}  // namespace cppcrypto
