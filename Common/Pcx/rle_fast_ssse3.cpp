// The SSSE3 block decoder: a window of 16 coded bytes whose runs are all C1 vv or C2 vv (noisy
// data) is one shuffle; any other window goes through the shared stepping loops. It is built a
// second time for AVX2 CPUs, whose runs are stored 32 bytes at a time. Every function
// here carries its own target attribute, so the file builds for any x86 CPU and the dispatch in
// rle_fast.cpp calls in only where the CPU has the instructions.
#include "Common/Pcx/rle_fast_block.h"

#if PCX_X86
#include <array>
#include <immintrin.h>

namespace pcx::block {
namespace {

// For a mask of the bytes to keep, the indices of the kept bytes, packed to the front.
constexpr auto PACK = [] {
    std::array<uint64_t, 256> table{};
    for (uint32_t m = 0; m < 256; ++m) {
        int n = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            if (m & (1u << k)) {
                table[m] |= uint64_t{k} << (8 * n++);
            }
        }
    }
    return table;
}();

// Which high bytes (mask h, bit k for byte k of a window starting at a token) are count bytes:
// in each stretch of high bytes the first is a count byte, the next its value, and so on.
inline uint32_t countBytesOf(uint32_t h) {
    constexpr uint64_t EVEN = 0x55555555u;
    const uint64_t starts = h & ~(uint64_t{h} << 1);
    // Adding a stretch's start bit clears the stretch: what is cleared started at an even bit.
    const uint64_t evenStretches = h & ~(h + (starts & EVEN));
    return static_cast<uint32_t>((evenStretches & EVEN) | (h & ~evenStretches & ~EVEN));
}

// The SSSE3 decoder's place between windows: carry is 1 when c.p[0] is the value of the run at
// c.p[-1], carriedPair 1 when that run is C2 and one copy of its value is stored.
struct Carry {
    uint32_t carry = 0;
    uint32_t carriedPair = 0;
};

// Shuffle the window of N (16 or 8) coded bytes at c.p when its runs are all C1 vv or C2 vv (a
// high byte alone, or a pair): each C2 is replaced by its value and each C1 dropped; true.
// Otherwise false, with h set to the window's high bytes and nothing moved. Stores at most N
// bytes; reads 17.
template <int N>
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) bool
shuffleWindow(Cursor& c, Carry& k, uint32_t& h) {
    static_assert(N == 16 || N == 8);
    constexpr uint32_t WINDOW = (1u << N) - 1;
    const __m128i top = _mm_set1_epi8(static_cast<char>(COUNT_BITS));
    const __m128i one = _mm_set1_epi8(static_cast<char>(COUNT_BITS | 1));
    const __m128i two = _mm_set1_epi8(static_cast<char>(COUNT_BITS | 2));
    const __m128i eights = _mm_set_epi64x(0x0808080808080808ll, 0);
    // Spreads a 16-bit mask to bytes: byte k of (broadcast & bits) == bits where bit k is set.
    const __m128i spread = _mm_set_epi64x(0x0101010101010101ll, 0);
    const __m128i bits = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p));
    h = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top))) &
        WINDOW;
    // With a carry byte 0 is a value, which shifts the count bytes of the stretch of high
    // bytes it starts by one. Flipping that stretch keeps the carry out of countBytesOf,
    // whose chain would otherwise tie each window to the one before.
    const uint32_t leading = h & ~(h + 1);
    const uint32_t counts = countBytesOf(h) ^ (leading & (0u - k.carry));
    const auto ones = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)));
    const auto twos = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, two)));
    if ((counts & ~(ones | twos)) != 0) [[unlikely]] {
        return false;
    }
    // The C2 count bytes take the byte after them, their value.
    const __m128i pairs = _mm_cmpeq_epi8(
        _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(counts & twos)), spread),
                      bits),
        bits);
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p + 1));
    const __m128i w = _mm_or_si128(_mm_andnot_si128(pairs, v), _mm_and_si128(pairs, next));
    const uint32_t keep = ~(counts & ones) & WINDOW;
    const int low = std::popcount(keep & 0xFF);
    const __m128i order = _mm_add_epi8(_mm_set_epi64x(static_cast<int64_t>(PACK[keep >> 8]),
                                                      static_cast<int64_t>(PACK[keep & 0xFF])),
                                       eights);
    const __m128i packed = _mm_shuffle_epi8(w, order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c.o), packed);
    if constexpr (N == 16) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(c.o + low), _mm_srli_si128(packed, 8));
    }
    c.o += std::popcount(keep);
    c.p += N;
    k.carry = (counts >> (N - 1)) & 1;
    k.carriedPair = (twos >> (N - 1)) & k.carry;
    return true;
}

#if PCX_AVX2
// The window of 32 coded bytes at c.p as shuffleWindow<16> takes 16, each half of the register
// packed on its own and stored after the other. Stores at most 32 bytes; reads 33.
[[gnu::always_inline]] inline __attribute__((target("avx2,popcnt"))) bool
shuffleWindow32(Cursor& c, Carry& k) {
    const __m256i top = _mm256_set1_epi8(static_cast<char>(COUNT_BITS));
    const __m256i one = _mm256_set1_epi8(static_cast<char>(COUNT_BITS | 1));
    const __m256i two = _mm256_set1_epi8(static_cast<char>(COUNT_BITS | 2));
    const __m256i eights = _mm256_set_epi64x(0x0808080808080808ll, 0, 0x0808080808080808ll, 0);
    // Byte k of each half takes byte k / 8 of the mask's bytes for that half.
    const __m256i spread =
        _mm256_set_epi64x(0x0303030303030303ll, 0x0202020202020202ll, 0x0101010101010101ll, 0);
    const __m256i bits = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.p));
    const auto h = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(v, top), top)));
    const uint32_t leading = h & ~(h + 1);
    const uint32_t counts = countBytesOf(h) ^ (leading & (0u - k.carry));
    const auto ones = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, one)));
    const auto twos = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, two)));
    if ((counts & ~(ones | twos)) != 0) [[unlikely]] {
        return false;
    }
    const __m256i pairs = _mm256_cmpeq_epi8(
        _mm256_and_si256(
            _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(counts & twos)), spread), bits),
        bits);
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.p + 1));
    const __m256i w = _mm256_blendv_epi8(v, next, pairs);
    const uint32_t keep = ~(counts & ones);
    const __m256i order =
        _mm256_add_epi8(_mm256_set_epi64x(static_cast<int64_t>(PACK[keep >> 24]),
                                          static_cast<int64_t>(PACK[(keep >> 16) & 0xFF]),
                                          static_cast<int64_t>(PACK[(keep >> 8) & 0xFF]),
                                          static_cast<int64_t>(PACK[keep & 0xFF])),
                        eights);
    const __m256i packed = _mm256_shuffle_epi8(w, order);
    const __m128i front = _mm256_castsi256_si128(packed);
    const __m128i back = _mm256_extracti128_si256(packed, 1);
    uint8_t* o = c.o;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), front);
    o += std::popcount(keep & 0xFF);
    _mm_storeh_pd(reinterpret_cast<double*>(o), _mm_castsi128_pd(front));
    o += std::popcount(keep & 0xFF00);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), back);
    o += std::popcount(keep & 0xFF0000);
    _mm_storeh_pd(reinterpret_cast<double*>(o), _mm_castsi128_pd(back));
    c.o = o + std::popcount(keep >> 24);
    c.p += 32;
    k.carry = counts >> 31;
    k.carriedPair = (twos >> 31) & k.carry;
    return true;
}

#endif

// After a window that the shuffle does not take (h: its high bytes): the carried value, then
// the runs a token at a time or the window stepped through.
template <bool WIDE>
[[gnu::always_inline]] inline void
stepWindowAfterShuffle(Cursor& c, Carry& k, uint32_t h, const uint8_t* outEnd, const uint8_t* end) {
    const uint8_t* const base = c.p;
    if (k.carry != 0) {
        *c.o++ = *c.p++;
        k = Carry{};
    }
    if (c.p[0] > (COUNT_BITS | 1)) {
        stepRuns<16, WIDE>(c, outEnd, end);
        return;
    }
    stepWindow<16, WIDE>(c, base, h, outEnd);
}

// The last 64 bytes of a line, and all of a short one (an icon's), have no room for a stepped
// window's stores but do for a shuffled one's 16 (and one more byte, which leaves the line's
// last token to decodeLineFast). A run of three or more next leaves them to it at once: smooth
// data would not get through a window. Then an unfinished run is taken again by whatever comes
// next, and the copy of a pair's value already stored is taken back.
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) Cursor
finishWindows(Cursor c, Carry& k, const uint8_t* outEnd, const uint8_t* end) {
    uint32_t h = 0;
    if (end - c.p >= 32 && (k.carry != 0 || c.p[0] <= (COUNT_BITS | 2))) {
        while (outEnd - c.o >= 16 + 1 && end - c.p >= 32 && shuffleWindow<16>(c, k, h)) {
        }
        // Half a window for the last 9 to 16 bytes.
        if (outEnd - c.o >= 8 + 1 && outEnd - c.o < 16 + 1 && end - c.p >= 32) {
            shuffleWindow<8>(c, k, h);
        }
    }
    c.p -= k.carry;
    c.o -= k.carriedPair;
    return c;
}

} // namespace

// 16 coded bytes at a time. A window whose runs are all C1 vv or C2 vv (noisy data) is one
// shuffle. Any other window is stepped through, and a window that starts with a run of two or
// more goes a token at a time. A run in a window's last place leaves its value as the first
// byte of the next window (carry), so the windows follow each other at a fixed stride.
__attribute__((target("ssse3,popcnt"))) Cursor decodeBlockSsse3(Cursor c, const uint8_t* outEnd,
                                                                const uint8_t* end) {
    Carry k;
    uint32_t h = 0;
    while (outEnd - c.o >= 16 + 64 + 1 && end - c.p >= 32) {
        if (!shuffleWindow<16>(c, k, h)) {
            stepWindowAfterShuffle<false>(c, k, h, outEnd, end);
        }
    }
    return finishWindows(c, k, outEnd, end);
}

#if PCX_AVX2
// The same with 32-byte windows first, a 16-byte one where a 32-byte one fails, and each run's
// 64-byte store in two 32-byte registers.
__attribute__((target("avx2,popcnt"))) Cursor decodeBlockAvx2(Cursor c, const uint8_t* outEnd,
                                                              const uint8_t* end) {
    Carry k;
    uint32_t h = 0;
    while (outEnd - c.o >= 16 + 64 + 1 && end - c.p >= 64) {
        if (!shuffleWindow32(c, k) && !shuffleWindow<16>(c, k, h)) {
            stepWindowAfterShuffle<true>(c, k, h, outEnd, end);
        }
    }
    while (outEnd - c.o >= 16 + 64 + 1 && end - c.p >= 32) {
        if (!shuffleWindow<16>(c, k, h)) {
            stepWindowAfterShuffle<true>(c, k, h, outEnd, end);
        }
    }
    return finishWindows(c, k, outEnd, end);
}
#endif

} // namespace pcx::block
#endif
