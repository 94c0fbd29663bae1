#pragma once
// SHA-256 and SHA-224 (FIPS 180-4) with a compression kernel chosen from the processor.

#include <array>
#include <cstdint>
#include <functional>

#include "cppcrypto_ext/alignedarray.h"
#include "cppcrypto_ext/crypto_hash.h"

namespace cppcrypto {

extern const uint32_t SHA256_K[64];

class sha256 : public crypto_hash {
  public:
    // The compression kernels, from the last resort up.
    enum class kernel { portable, sse2, sse41, avx2 };

    // The first kernel whose features are present; AVX2 also needs the OS to keep YMM state.
    static kernel select_kernel(bool avx2, bool bmi2, bool os_avx_state, bool sse41, bool sse2);
    // select_kernel() applied to this processor.
    static kernel best_kernel();

    sha256();
    // Binds the given kernel; the processor must have its features (tests and benchmarks).
    explicit sha256(kernel k);
    ~sha256() override;

    void init() override;
    void update(const unsigned char* data, size_t len) override;
    void final(unsigned char* hash) override;
    size_t hashsize() const override { return 256; }
    size_t blocksize() const override { return 512; }
    sha256* clone() const override { return new sha256(); }
    void clear() override;

    kernel bound_kernel() const { return kernel_; }

    // Portable compression of n consecutive 64-byte blocks into H.
    void transform(void* blocks, uint64_t n);

  protected:
    size_t digest_bytes() const { return hashsize() / 8; }

    std::function<void(void*, uint64_t)> transfunc;
    aligned_pod_array<uint32_t, 8, 32> H;
    std::array<uint8_t, 64> m;
    size_t pos = 0;
    uint64_t total = 0;

  private:
    void bind(kernel k);

    kernel kernel_ = kernel::portable;
};

class sha224 : public sha256 {
  public:
    void init() override;
    size_t hashsize() const override { return 224; }
    sha224* clone() const override { return new sha224(); }
};

}  // namespace cppcrypto
