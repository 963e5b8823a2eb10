// Run-length coding of the saver's plane lines, 64 bytes of a line at a time.
//
// A mask holds one bit per byte, set where the byte ends a run: it differs from the next one,
// or it is the line's last. Then, by what the word holds:
//   - 64 runs of one byte (noise): 16 bytes at a time by a shuffle at the vector levels,
//     byte by byte at the portable one;
//   - many runs (photographs): at the vector levels, 16 bytes at a time, each run's length
//     from a running maximum over the lanes and its tokens packed by a shuffle;
//   - few runs (smooth pages), and any runs at the portable level: bit by bit, each token
//     stored without a branch on its kind (the byte alone, or a count byte and the byte).
// Runs longer than 63 leave all of these, to be cut as the plain encoder cuts them.
#include <bit>

#include "Common/Pcx/savekernels.h"

#if PCX_X86
#include <immintrin.h>
#endif

namespace pcx::savekernels {
namespace {

using block::COUNT_BITS;
using block::HIGHS;
using block::load64;
using block::MAX_RUN;

constexpr uint64_t ALL_ENDS = ~uint64_t{0};

// Bit k set where p[k] differs from p[k + 1], for k < 8; reads p[0..8].
inline uint64_t ends8(const uint8_t* p) {
    const uint64_t x = load64(p) ^ load64(p + 1);
    const uint64_t nonzero = ((((x & ~HIGHS) + ~HIGHS) | x) & HIGHS) >> 7;
    return (nonzero * 0x0102040810204080ull) >> 56;
}

// The mask of a word of 64 bytes from p; reads p[0..64].
inline uint64_t endsPortable(const uint8_t* p) {
    uint64_t m = 0;
    for (int k = 0; k < 64; k += 8) {
        m |= ends8(p + k) << k;
    }
    return m;
}

// The mask of the line's last bytes from base on (at most 64), without reading in[even].
inline uint64_t endsTail(const uint8_t* in, int32_t base, int32_t even) {
    uint64_t m = 0;
    int32_t k = base;
    for (; k + 9 <= even; k += 8) {
        m |= ends8(in + k) << (k - base);
    }
    for (; k + 1 < even; ++k) {
        m |= uint64_t{in[k] != in[k + 1]} << (k - base);
    }
    return m | uint64_t{1} << (even - 1 - base);
}

// A run of more than 63 copies of v, 63 at a time from its start, then the rest.
[[gnu::noinline]] uint8_t* emitLongRun(uint8_t* o, uint8_t v, int32_t n) {
    for (; n >= MAX_RUN; n -= MAX_RUN) {
        o[0] = COUNT_BITS | MAX_RUN;
        o[1] = v;
        o += 2;
    }
    if (n == 1 && v < COUNT_BITS) {
        *o++ = v;
    } else if (n > 0) {
        o[0] = static_cast<uint8_t>(COUNT_BITS | n);
        o[1] = v;
        o += 2;
    }
    return o;
}

// The tokens of the runs ending at the set bits of ends (bit k: in[base + k]), the first of
// them begun at in[start]; start moves past the last.
[[gnu::always_inline]] inline uint8_t* emitRuns(const uint8_t* in, int32_t base, uint64_t ends,
                                                int32_t& start, uint8_t* o) {
    while (ends != 0) {
        const int32_t k = base + std::countr_zero(ends);
        ends &= ends - 1;
        const uint8_t v = in[k];
        const int32_t n = k + 1 - start;
        start = k + 1;
        if (n > MAX_RUN) [[unlikely]] {
            o = emitLongRun(o, v, n);
            continue;
        }
        const bool literal = n == 1 && v < COUNT_BITS;
        o[0] = literal ? v : static_cast<uint8_t>(COUNT_BITS | n);
        o[1] = v;
        o += 2 - static_cast<int>(literal);
    }
    return o;
}

[[gnu::always_inline]] inline uint8_t* emitRunsPortable(const uint8_t* in, int32_t base,
                                                        uint64_t ends, int32_t& start, uint8_t* o,
                                                        int32_t /*even*/) {
    return emitRuns(in, base, ends, start, o);
}

// 64 bytes that each differ from the next: C1 is stored, then the byte over it or after it.
inline uint8_t* singlesPortable(const uint8_t* in, uint8_t* o) {
    for (int k = 0; k < 64; ++k) {
        const int high = in[k] >= COUNT_BITS ? 1 : 0;
        o[0] = COUNT_BITS | 1;
        o[high] = in[k];
        o += 1 + high;
    }
    return o;
}

// The line's words, each masked by Ends and, when all its bytes are single, coded by Singles.
// Every store stays within the output's 2 x even bytes: a token stores at most 2 bytes for
// each byte it codes, Singles 32 for each 16 and 16 bytes past the cursor at most.
template <class Ends, class Singles, class Runs>
[[gnu::always_inline]] inline int64_t encodeWords(const uint8_t* in, uint8_t* out, int32_t length,
                                                  Ends ends, Singles singles, Runs runs) {
    if (length <= 0) {
        return 0;
    }
    const int32_t even = length + (length & 1);
    uint8_t* o = out;
    int32_t start = 0;
    int32_t base = 0;
    // Each word's mask is built while the word before it is coded, off the path that waits on
    // the coded bytes.
    uint64_t next = base + 65 <= even ? ends(in) : 0;
    for (; base + 65 <= even; base += 64) {
        const uint64_t m = next;
        if (base + 129 <= even) {
            next = ends(in + base + 64);
        }
        if (m == ALL_ENDS && start == base) {
            o = singles(in + base, o);
            start = base + 64;
        } else {
            o = runs(in, base, m, start, o, even);
        }
    }
    if (base < even) {
        o = runs(in, base, endsTail(in, base, even), start, o, even);
    }
    return o - out;
}

#if PCX_X86
// For a mask of the high bytes among 8, where each output byte comes from: the byte's index,
// or 0x80 for the C1 put in front of a high byte (and for the unused end).
constexpr auto SPREAD = [] {
    struct {
        uint8_t order[256][16];
    } t{};
    for (uint32_t m = 0; m < 256; ++m) {
        int n = 0;
        for (uint8_t k = 0; k < 8; ++k) {
            if (m & (1u << k)) {
                t.order[m][n++] = 0x80;
            }
            t.order[m][n++] = k;
        }
        for (; n < 16; ++n) {
            t.order[m][n] = 0x80;
        }
    }
    return t;
}();

// 8 single bytes from the low half of a: the shuffle leaves 0 where a C1 goes, and the C1s are
// the shuffle's negative indices.
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) __m128i
spreadHalf(__m128i a, uint32_t high) {
    const __m128i order =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPREAD.order[high & 0xFF]));
    const __m128i ones = _mm_and_si128(_mm_cmpgt_epi8(_mm_setzero_si128(), order),
                                       _mm_set1_epi8(static_cast<char>(COUNT_BITS | 1)));
    return _mm_or_si128(_mm_shuffle_epi8(a, order), ones);
}

[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) uint8_t*
singlesSsse3(const uint8_t* in, uint8_t* o) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(COUNT_BITS));
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        const auto high =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, top), top)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), spreadHalf(a, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + std::popcount(high & 0xFF)),
                         spreadHalf(_mm_srli_si128(a, 8), high >> 8));
        o += 16 + std::popcount(high);
    }
    return o;
}

// For a mask of the bytes to keep among 8, their indices packed to the front.
constexpr auto PACK = [] {
    struct {
        uint64_t order[256];
    } t{};
    for (uint32_t m = 0; m < 256; ++m) {
        int n = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            if (m & (1u << k)) {
                t.order[m] |= uint64_t{k} << (8 * n++);
            }
        }
    }
    return t;
}();

// Store the bytes of x whose bits are set in keep, in order, at o; up to 8 bytes past them.
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) uint8_t*
storeKept(__m128i x, uint32_t keep, uint8_t* o) {
    const __m128i order =
        _mm_add_epi8(_mm_set_epi64x(static_cast<int64_t>(PACK.order[keep >> 8]),
                                    static_cast<int64_t>(PACK.order[keep & 0xFF])),
                     _mm_set_epi64x(0x0808080808080808ll, 0));
    const __m128i packed = _mm_shuffle_epi8(x, order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + std::popcount(keep & 0xFF)),
                     _mm_srli_si128(packed, 8));
    return o + std::popcount(keep);
}

// The tokens of the runs ending in the 16 bytes at in[base] (mask ends), all at once, when the
// run going on at in[base] began at most 47 bytes before (start >= base - 47), so that no run
// ending here is longer than 63; reads in[base..base + 16]. Each byte's run length is its place
// less the place of the last end before it, a running maximum over the lanes (places are kept
// 64 up, so that the unsigned maximum works and "no end" is 0). The count byte and the byte
// of each run end are laid out in pairs and the pairs' kept bytes packed.
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) uint8_t*
emitShortRuns(const uint8_t* in, int32_t base, uint32_t ends, int32_t& start, uint8_t* o) {
    const __m128i places =
        _mm_set_epi8(79, 78, 77, 76, 75, 74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64);
    const __m128i top = _mm_set1_epi8(static_cast<char>(COUNT_BITS));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + base));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + base + 1));
    const __m128i isEnd = _mm_andnot_si128(_mm_cmpeq_epi8(v, next), _mm_set1_epi8(-1));
    // Lane 0 starts from the end before start, 64 up: 64 + start - 1 - base, in 16..63.
    __m128i last = _mm_or_si128(_mm_slli_si128(_mm_and_si128(isEnd, places), 1),
                                _mm_cvtsi32_si128(64 + start - 1 - base));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 1));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 2));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 4));
    last = _mm_max_epu8(last, _mm_slli_si128(last, 8));
    const __m128i n = _mm_sub_epi8(places, last);
    const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(v, top), top);
    const __m128i literal = _mm_andnot_si128(high, _mm_cmpeq_epi8(n, _mm_set1_epi8(1)));
    const __m128i count = _mm_or_si128(n, top);
    const __m128i keepCount = _mm_andnot_si128(literal, isEnd);
    const auto keepLow =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(keepCount, isEnd)));
    const auto keepHigh =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(keepCount, isEnd)));
    o = storeKept(_mm_unpacklo_epi8(count, v), keepLow, o);
    o = storeKept(_mm_unpackhi_epi8(count, v), keepHigh, o);
    start = ends != 0 ? base + std::bit_width(ends) : start;
    return o;
}

// A word with this many runs or fewer ending in it goes bit by bit even at the vector levels:
// the shuffles cost the same for any number, the bits' loop a little for each.
constexpr int FEW_RUNS = 12;

// The runs ending at the set bits of ends (bit k: in[base + k]) 16 bytes at a time, as long as
// a byte past the 16 is in the line: a stretch of several short runs by emitShortRuns, the ends
// of long runs and the few of a smooth stretch bit by bit, as all of the rest.
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) uint8_t*
emitRunsSsse3(const uint8_t* in, int32_t base, uint64_t ends, int32_t& start, uint8_t* o,
              int32_t even) {
    if (std::popcount(ends) <= FEW_RUNS) {
        return emitRuns(in, base, ends, start, o);
    }
    int32_t k = 0;
    for (; k < 64 && base + k + 17 <= even; k += 16) {
        const auto quarter = static_cast<uint32_t>(ends >> k) & 0xFFFF;
        if (base + k - start <= 47) {
            o = emitShortRuns(in, base + k, quarter, start, o);
        } else {
            o = emitRuns(in, base + k, quarter, start, o);
        }
    }
    return k < 64 ? emitRuns(in, base + k, ends >> k, start, o) : o;
}

[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) uint64_t
endsSsse3(const uint8_t* p) {
    uint64_t m = 0;
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        const auto same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        m |= uint64_t{~same & 0xFFFF} << k;
    }
    return m;
}

#if PCX_AVX2
[[gnu::always_inline]] inline __attribute__((target("avx2,popcnt"))) uint64_t
endsAvx2(const uint8_t* p) {
    uint64_t m = 0;
    for (int k = 0; k < 64; k += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
        const auto same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
        m |= uint64_t{~same} << k;
    }
    return m;
}
#endif
#endif

} // namespace

int64_t encodePortable(const uint8_t* in, uint8_t* out, int32_t length) {
    return encodeWords(in, out, length, endsPortable, singlesPortable, emitRunsPortable);
}

#if PCX_X86
__attribute__((target("ssse3,popcnt"))) int64_t encodeSsse3(const uint8_t* in, uint8_t* out,
                                                            int32_t length) {
    return encodeWords(in, out, length, endsSsse3, singlesSsse3, emitRunsSsse3);
}

#if PCX_AVX2
__attribute__((target("avx2,popcnt"))) int64_t encodeAvx2(const uint8_t* in, uint8_t* out,
                                                          int32_t length) {
    return encodeWords(in, out, length, endsAvx2, singlesSsse3, emitRunsSsse3);
}
#endif
#endif

} // namespace pcx::savekernels
