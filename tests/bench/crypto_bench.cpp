// Throughput of the SHA-256 kernels and of Kuznyechik in counter mode.

#include <benchmark/benchmark.h>

#include <vector>

#include "cppcrypto_ext/cpuinfo.h"
#include "cppcrypto_ext/ctr.h"
#include "cppcrypto_ext/kuznyechik.h"
#include "cppcrypto_ext/sha256.h"

namespace {

// Chooses whether a kernel can run here: AVX2 also needs BMI2 and the operating system saving the
// AVX state, and the portable kernel runs everywhere.
bool supported(cppcrypto::sha256::kernel k) {
    using cppcrypto::cpu_info;
    switch (k) {
        case cppcrypto::sha256::kernel::avx2:
            return cpu_info::avx2() && cpu_info::bmi2() && cpu_info::os_avx_state();
        case cppcrypto::sha256::kernel::sse41:
            return cpu_info::sse41();
        case cppcrypto::sha256::kernel::sse2:
            return cpu_info::sse2();
        case cppcrypto::sha256::kernel::portable:
            return true;
    }
    // A value outside the four cases gets false, so its benchmark is skipped.
    return false;
}

void sha256_kernel(benchmark::State& state, cppcrypto::sha256::kernel k) {
    // The run is reported as an error rather than running instructions this processor lacks.
    if (!supported(k)) {
        state.SkipWithError("kernel not supported on this processor");
        return;
    }
    // state.range(0) is the Arg given at registration: 16 << 10 = 16384 or 1 << 20 = 1048576
    // bytes.
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char out[32];
    cppcrypto::sha256 h(k);
    for (auto _ : state) {
        h.hash_string(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    // Throughput comes from iterations times buffer size; 1000 passes over 1 MiB count 1048576000
    // bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(sha256_kernel, portable, cppcrypto::sha256::kernel::portable)
    ->Arg(16 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(sha256_kernel, sse2, cppcrypto::sha256::kernel::sse2)
    ->Arg(16 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(sha256_kernel, sse41, cppcrypto::sha256::kernel::sse41)
    ->Arg(16 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(sha256_kernel, avx2, cppcrypto::sha256::kernel::avx2)
    ->Arg(16 << 10)
    ->Arg(1 << 20);

void kuznyechik_ctr(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<unsigned char> out(data.size());
    const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const unsigned char iv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};
    cppcrypto::kuznyechik cipher;
    cppcrypto::ctr mode(cipher);
    for (auto _ : state) {
        // Re-initialising each pass restarts the counter from the same key and IV, so every pass
        // encrypts the same stream and the key setup is timed too.
        mode.init(key, sizeof key, iv, sizeof iv);
        mode.encrypt(data.data(), data.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(kuznyechik_ctr)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
