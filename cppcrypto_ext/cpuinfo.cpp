/*
 * Reads CPUID leaves 1, 7 and 0x80000001 once, when impl_ is built during static initialisation,
 * and keeps their feature registers as bitsets that the header's accessors index. A leaf is read
 * only when the processor reports it; otherwise its bitsets stay zero. On other architectures
 * cpuid() returns zeros, so every feature reads false.
 */
#include "cppcrypto_ext/cpuinfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define CPPCRYPTO_X86 1
#endif

namespace cppcrypto {

namespace {

struct cpuid_regs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

cpuid_regs cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    cpuid_regs r;
#ifdef CPPCRYPTO_X86
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

}  // namespace

const cpu_info::cpu_info_impl cpu_info::impl_;

cpu_info::cpu_info_impl::cpu_info_impl() {
    // Leaf 0's eax is the highest standard leaf; max_leaf > 6 below means leaf 7 exists.
    const int max_leaf = static_cast<int>(cpuid(0, 0).eax);
    if (max_leaf > 0) {
        const cpuid_regs leaf1 = cpuid(1, 0);
        ecx1_ = leaf1.ecx;
        edx1_ = leaf1.edx;
    }
    if (max_leaf > 6) {
        const cpuid_regs leaf7 = cpuid(7, 0);
        ebx7_ = leaf7.ebx;
        ecx7_ = leaf7.ecx;
    }
    // 0x80000000 reports the highest extended leaf in the same way.
    if (cpuid(0x80000000u, 0).eax > 0x80000000u) {
        const cpuid_regs ext = cpuid(0x80000001u, 0);
        ecx81_ = ext.ecx;
        edx81_ = ext.edx;
    }
}

bool cpu_info::os_avx_state() {
#ifdef CPPCRYPTO_X86
    if (!impl_.ecx1_[27]) {  // OSXSAVE: XGETBV is usable
        return false;
    }
    // ecx = 0 selects XCR0; only its low half is tested.
    std::uint32_t xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    return (xcr0_lo & 0x6u) == 0x6u;
#else
    return false;
#endif
}

}  // namespace cppcrypto
