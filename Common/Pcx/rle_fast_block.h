// What the block decoders share: the codec's constants, word loads and the two loops that step
// through coded bytes, which every level inlines into its own (tuned per level by W).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define PCX_X86 1
#define PCX_AVX2 1
#elif defined(__EMSCRIPTEN__) && defined(__SSSE3__)
// WebAssembly SIMD through Emscripten's SSE headers, which stop short of AVX2.
#define PCX_X86 1
#define PCX_AVX2 0
#else
#define PCX_X86 0
#define PCX_AVX2 0
#endif

namespace pcx::block {

inline constexpr uint8_t COUNT_BITS = 0xC0;
inline constexpr int32_t MAX_RUN = 63;
inline constexpr uint64_t ONES = 0x0101010101010101ull;
inline constexpr uint64_t HIGHS = 0x8080808080808080ull;
// Words loaded from bytes are taken apart as little-endian: the lowest byte comes first.
static_assert(std::endian::native == std::endian::little);

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Bit 7 of each byte is set where that byte of w has both top bits set (a count byte).
inline uint64_t countBytes64(uint64_t w) {
    return w & (w << 1) & HIGHS;
}

// 64 copies of value at o. WIDE (for functions built for AVX2) spells them as a 32-byte
// vector, which the compiler stores in two registers' worth; a memset of 64 is expanded to four
// 16-byte stores on every target, and the vector on other targets to far worse.
using Bytes32 = uint8_t __attribute__((vector_size(32)));
template <bool WIDE> [[gnu::always_inline]] inline void storeRun64(uint8_t* o, uint8_t value) {
    if constexpr (WIDE) {
        const Bytes32 run = Bytes32{} + value;
        std::memcpy(o, &run, sizeof run);
        std::memcpy(o + 32, &run, sizeof run);
    } else {
        std::memset(o, value, 64);
    }
}

// Where the fast loop is: the next output byte and the next coded byte, always at a token.
// It leaves at least 1 byte of the line and 2 of the read buffer, so one more token always follows
// through decodeLineFast's byte loop, which sets state.runByte as the plain decoder does; the
// fast loop need not track it.
struct Cursor {
    uint8_t* o;
    const uint8_t* p;
};

// Step through the count bytes of one window of W coded bytes from base, mask bit k set where
// base[k] is C0 or more. p starts at a token; high bytes behind p (value bytes) are skipped by
// the shift. Stops at the window's end or when the line is near its end.
template <int W, bool WIDE = false>
[[gnu::always_inline]] inline void stepWindow(Cursor& c, const uint8_t* base, uint64_t mask,
                                              const uint8_t* outEnd) {
    do {
        std::memcpy(c.o, c.p, W);
        const uint64_t rest = mask >> (c.p - base);
        if (rest == 0) {
            c.o += base + W - c.p;
            c.p = base + W;
            return;
        }
        const int t = std::countr_zero(rest);
        c.o += t;
        c.p += t;
        // Both bytes are read before the stores, which the compiler cannot tell from them.
        const int32_t count = c.p[0] & MAX_RUN;
        const uint8_t value = c.p[1];
        storeRun64<WIDE>(c.o, value);
        c.o += count;
        c.p += 2;
    } while (c.p - base < W && outEnd - c.o >= W + 64);
}

// Runs one after another, a token at a time while each is a run: in run-heavy data the branch
// is predicted and the cursors do not wait on a mask, as they do in a window whose tokens vary.
// Keeps to the window loops' limits (outEnd - c.o >= W + 64, end - c.p >= 2W).
template <int W, bool WIDE = false>
[[gnu::always_inline]] inline void stepRuns(Cursor& c, const uint8_t* outEnd, const uint8_t* end) {
    while ((c.p[0] & COUNT_BITS) == COUNT_BITS) {
        storeRun64<WIDE>(c.o, c.p[1]);
        c.o += c.p[0] & MAX_RUN;
        c.p += 2;
        if (outEnd - c.o < W + 64 || end - c.p < 2 * W) {
            return;
        }
    }
}

#if PCX_X86
// rle_fast_ssse3.cpp: the block loop for CPUs with SSSE3 and POPCNT, called only on them.
Cursor decodeBlockSsse3(Cursor c, const uint8_t* outEnd, const uint8_t* end);
#if PCX_AVX2
Cursor decodeBlockAvx2(Cursor c, const uint8_t* outEnd, const uint8_t* end);
#endif
#endif

} // namespace pcx::block
