// Three plane lines from a row of RGB triples in one pass.
//
// The vector kernels take 16 pixels (48 bytes, three vectors v0..v2) at a time. Byte t of
// vector i is byte 16i + t of the row, of channel (i + t) mod 3, and the pixels of one channel
// sit at distinct offsets t across the three vectors. So a channel is first gathered into one
// vector by masks (offsets t = 0, 1, 2 mod 3 taken from three different vectors), then one
// byte shuffle puts its 16 bytes in pixel order. AVX2 does the same in both 128-bit halves,
// loaded with pixels 0..15 and 16..31, which makes the 32 output bytes come out in order.
#include "Common/Pcx/savekernels.h"

#if PCX_X86
#include <immintrin.h>
#endif

namespace pcx::savekernels {
namespace {

void splitTail(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t j,
               int32_t n) {
    for (; j < n; ++j) {
        red[j] = row[3 * j];
        green[j] = row[3 * j + 1];
        blue[j] = row[3 * j + 2];
    }
}

#if PCX_X86
// thirds[k]: 0xFF at the offsets t of a vector with t mod 3 == k. order[c]: for output byte q
// of channel c, the offset of pixel q's byte in the gathered vector.
struct SplitTables {
    uint8_t thirds[3][16];
    uint8_t order[3][16];
};
constexpr SplitTables SPLIT = [] {
    SplitTables t{};
    for (int k = 0; k < 3; ++k) {
        for (int q = 0; q < 16; ++q) {
            t.thirds[k][q] = q % 3 == k ? 0xFF : 0;
            t.order[k][q] = static_cast<uint8_t>((3 * q + k) % 16);
        }
    }
    return t;
}();

// Channel c at offset t comes from vector (c - t) mod 3.
[[gnu::always_inline]] inline __attribute__((target("ssse3"))) __m128i
gatherSsse3(const __m128i (&v)[3], const __m128i (&thirds)[3], int c) {
    return _mm_or_si128(
        _mm_or_si128(_mm_and_si128(v[c], thirds[0]), _mm_and_si128(v[(c + 2) % 3], thirds[1])),
        _mm_and_si128(v[(c + 1) % 3], thirds[2]));
}

#if PCX_AVX2
[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256i
gatherAvx2(const __m256i (&v)[3], const __m256i (&thirds)[3], int c) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(v[c], thirds[0]),
                                           _mm256_and_si256(v[(c + 2) % 3], thirds[1])),
                           _mm256_and_si256(v[(c + 1) % 3], thirds[2]));
}
#endif

#endif

} // namespace

#if PCX_X86
__attribute__((target("ssse3"))) void splitSsse3(const uint8_t* row, uint8_t* red, uint8_t* green,
                                                 uint8_t* blue, int32_t n) {
    __m128i thirds[3];
    __m128i order[3];
    for (int k = 0; k < 3; ++k) {
        thirds[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPLIT.thirds[k]));
        order[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPLIT.order[k]));
    }
    uint8_t* const planes[3] = {red, green, blue};
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(row + 3 * j);
        const __m128i v[3] = {_mm_loadu_si128(in), _mm_loadu_si128(in + 1),
                              _mm_loadu_si128(in + 2)};
        for (int c = 0; c < 3; ++c) {
            const __m128i x = _mm_shuffle_epi8(gatherSsse3(v, thirds, c), order[c]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + j), x);
        }
    }
    splitTail(row, red, green, blue, j, n);
}

#if PCX_AVX2
__attribute__((target("avx2"))) void splitAvx2(const uint8_t* row, uint8_t* red, uint8_t* green,
                                               uint8_t* blue, int32_t n) {
    __m256i thirds[3];
    __m256i order[3];
    for (int k = 0; k < 3; ++k) {
        thirds[k] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPLIT.thirds[k])));
        order[k] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPLIT.order[k])));
    }
    uint8_t* const planes[3] = {red, green, blue};
    int32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const auto* in = reinterpret_cast<const __m128i*>(row + 3 * j);
        __m256i v[3];
        for (int i = 0; i < 3; ++i) {
            v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(in + i)),
                                           _mm_loadu_si128(in + 3 + i), 1);
        }
        for (int c = 0; c < 3; ++c) {
            const __m256i x = _mm256_shuffle_epi8(gatherAvx2(v, thirds, c), order[c]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[c] + j), x);
        }
    }
    // Fewer than 32 pixels left: 16 more at a time with half registers.
    if (j + 16 <= n) {
        splitSsse3(row + 3 * j, red + j, green + j, blue + j, 16);
        j += 16;
    }
    splitTail(row, red, green, blue, j, n);
}
#endif
#endif

void splitPortable(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t n) {
    splitTail(row, red, green, blue, 0, n);
}

} // namespace pcx::savekernels
