// What the processor runs, as the dynamic loader already found it. Asking through libgcc
// (__builtin_cpu_supports) would link its constructor, which runs at every start or load:
// several cpuid instructions, each a trap to the hypervisor in a virtual machine.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#if __has_include(<sys/platform/x86.h>)
// The header is written for C: its inline tests return _Bool, which C++ spells bool (GCC takes
// _Bool in C++ as an extension, Clang does not).
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define PCX_CPU_FROM_LOADER 1
#else
#define PCX_CPU_FROM_LOADER 0
#endif
#endif

namespace pcx {

struct CpuFeatures {
    bool ssse3 = false;
    bool popcnt = false;
    bool avx2 = false; // usable: the system also saves the wide registers
};

inline CpuFeatures cpuFeatures() {
    CpuFeatures features;
#if (defined(__x86_64__) || defined(__i386__)) && PCX_CPU_FROM_LOADER
    features.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
    features.popcnt = CPU_FEATURE_ACTIVE(POPCNT);
    features.avx2 = CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__) || defined(__i386__)
    features.ssse3 = __builtin_cpu_supports("ssse3");
    features.popcnt = __builtin_cpu_supports("popcnt");
    features.avx2 = __builtin_cpu_supports("avx2");
#elif defined(__EMSCRIPTEN__) && defined(__SSSE3__)
    // A WebAssembly module has no processor to ask: SIMD is chosen when it is built.
    features.ssse3 = true;
    features.popcnt = true;
#endif
    return features;
}

} // namespace pcx
