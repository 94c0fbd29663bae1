#pragma once
// Processor features, read once by CPUID during static initialisation and only read afterwards.

#include <bitset>
#include <cstdint>

namespace cppcrypto {

class cpu_info {
  public:
    static bool sse2() { return impl_.edx1_[26]; }
    static bool sse41() { return impl_.ecx1_[19]; }
    static bool ssse3() { return impl_.ecx1_[9]; }
    static bool avx() { return impl_.ecx1_[28]; }
    static bool aesni() { return impl_.ecx1_[25]; }
    static bool mmx() { return impl_.edx1_[23]; }
    static bool avx2() { return impl_.ebx7_[5]; }
    static bool bmi2() { return impl_.ebx7_[8]; }

    // True when the operating system saves the XMM and YMM registers across context switches
    // (OSXSAVE set and XCR0 bits 1 and 2 set); 256-bit code must not run otherwise.
    static bool os_avx_state();

  private:
    class cpu_info_impl {
      public:
        cpu_info_impl();

        std::bitset<32> ecx1_;
        std::bitset<32> edx1_;
        std::bitset<32> ebx7_;
        std::bitset<32> ecx7_;
        std::bitset<32> ecx81_;
        std::bitset<32> edx81_;
    };

    static const cpu_info_impl impl_;
};

}  // namespace cppcrypto
