// Which of the x86-64 extensions a game module may use this processor has, and
// their names and compiler flags. Header only: the module build's flag list
// (setup) and the module loader's check (runtime) share it.
#pragma once

#include <string>

#include "recomp/module_abi.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace recomp {

struct CpuFeature {
    u32 bit;
    const char* name;
    const char* clangFlag;
};

// In the order the flags are passed and the names listed.
inline constexpr CpuFeature kCpuFeatureTable[] = {
    {kCpuSse41, "sse4.1", "-msse4.1"}, {kCpuSse42, "sse4.2", "-msse4.2"}, {kCpuPopcnt, "popcnt", "-mpopcnt"},
    {kCpuAvx, "avx", "-mavx"},         {kCpuAvx2, "avx2", "-mavx2"},      {kCpuBmi1, "bmi", "-mbmi"},
    {kCpuBmi2, "bmi2", "-mbmi2"},      {kCpuLzcnt, "lzcnt", "-mlzcnt"},   {kCpuFma, "fma", "-mfma"},
    {kCpuMovbe, "movbe", "-mmovbe"},
};

// The kCpu* extensions this processor has and the operating system enables
// (the AVX family needs the OS to save the wide registers).
inline u32 hostCpuFeatures() {
    u32 f = 0;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (c & (1u << 19)) f |= kCpuSse41;
    if (c & (1u << 20)) f |= kCpuSse42;
    if (c & (1u << 22)) f |= kCpuMovbe;
    if (c & (1u << 23)) f |= kCpuPopcnt;
    bool avx = false;
    if ((c & (1u << 27)) && (c & (1u << 28))) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        avx = (lo & 6) == 6;
    }
    if (avx) {
        f |= kCpuAvx;
        if (c & (1u << 12)) f |= kCpuFma;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (avx && (b & (1u << 5))) f |= kCpuAvx2;
        if (b & (1u << 3)) f |= kCpuBmi1;
        if (b & (1u << 8)) f |= kCpuBmi2;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 5))) f |= kCpuLzcnt;
#endif
    return f;
}

// "fma movbe ..." in table order; empty for none.
inline std::string cpuFeatureNames(u32 features) {
    std::string names;
    for (const CpuFeature& cf : kCpuFeatureTable)
        if (features & cf.bit) names += (names.empty() ? "" : " ") + std::string(cf.name);
    return names;
}

} // namespace recomp
