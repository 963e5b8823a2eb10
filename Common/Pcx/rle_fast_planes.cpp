// Planes to pixels and back: the loader's interleave of a 24-bit line's three planes into RGB
// triples, and the saver's split of a row into one plane. Shuffles 16 pixels at a time with
// SSSE3 and 32 with AVX2, each function with its own target attribute; the rest byte by byte.
#include <cstdint>

#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/rle_fast_block.h"

#if PCX_X86
#include <immintrin.h>
#endif

namespace pcx {
namespace {

#if PCX_X86
// Shuffle masks: for output vector v of an interleave, the bytes taken from channel c; for
// plane p of a split, the bytes taken from input vector v. 0x80 leaves a byte 0.
struct ShuffleTables {
    uint8_t interleave[3][3][16];
    uint8_t split[3][3][16];
};
constexpr ShuffleTables SHUFFLES = [] {
    ShuffleTables t{};
    for (int v = 0; v < 3; ++v) {
        for (int c = 0; c < 3; ++c) {
            for (int q = 0; q < 16; ++q) {
                const int s = 16 * v + q;
                t.interleave[v][c][q] = s % 3 == c ? static_cast<uint8_t>(s / 3) : 0x80;
                const int from = 3 * q + c; // c is the plane here, v the input vector
                t.split[c][v][q] = from / 16 == v ? static_cast<uint8_t>(from % 16) : 0x80;
            }
        }
    }
    return t;
}();

__attribute__((target("ssse3,popcnt"))) void interleaveSsse3(const uint8_t* red,
                                                             const uint8_t* green,
                                                             const uint8_t* blue, uint8_t* row,
                                                             int32_t& j, int32_t n) {
    const auto* masks = reinterpret_cast<const __m128i*>(&SHUFFLES.interleave[0][0][0]);
    __m128i m[9];
    for (int k = 0; k < 9; ++k) {
        m[k] = _mm_loadu_si128(masks + k);
    }
    for (; j + 16 <= n; j += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + j));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + j));
        auto* out = reinterpret_cast<__m128i*>(row + 3 * j);
        for (int v = 0; v < 3; ++v) {
            const __m128i x = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(r, m[3 * v]), _mm_shuffle_epi8(g, m[3 * v + 1])),
                _mm_shuffle_epi8(b, m[3 * v + 2]));
            _mm_storeu_si128(out + v, x);
        }
    }
}

#if PCX_AVX2
// 32 pixels at a time: each half of a register does the SSSE3 interleave of 16 pixels, and the
// halves are put in order as they are stored.
__attribute__((target("avx2,popcnt"))) void interleaveAvx2(const uint8_t* red, const uint8_t* green,
                                                           const uint8_t* blue, uint8_t* row,
                                                           int32_t& j, int32_t n) {
    const auto* masks = reinterpret_cast<const __m128i*>(&SHUFFLES.interleave[0][0][0]);
    __m256i m[9];
    for (int k = 0; k < 9; ++k) {
        m[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + k));
    }
    for (; j + 32 <= n; j += 32) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(red + j));
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(green + j));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blue + j));
        __m256i y[3];
        for (int v = 0; v < 3; ++v) {
            y[v] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, m[3 * v]),
                                                   _mm256_shuffle_epi8(g, m[3 * v + 1])),
                                   _mm256_shuffle_epi8(b, m[3 * v + 2]));
        }
        auto* out = reinterpret_cast<__m256i*>(row + 3 * j);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(y[0], y[1], 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(y[2], y[0], 0x30));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(y[1], y[2], 0x31));
    }
}

#endif

__attribute__((target("ssse3,popcnt"))) void splitSsse3(const uint8_t* row, int32_t p,
                                                        uint8_t* plane, int32_t& j, int32_t n) {
    const auto* masks = reinterpret_cast<const __m128i*>(&SHUFFLES.split[p][0][0]);
    const __m128i m0 = _mm_loadu_si128(masks);
    const __m128i m1 = _mm_loadu_si128(masks + 1);
    const __m128i m2 = _mm_loadu_si128(masks + 2);
    for (; j + 16 <= n; j += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(row + 3 * j);
        const __m128i x = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(in), m0),
                                                    _mm_shuffle_epi8(_mm_loadu_si128(in + 1), m1)),
                                       _mm_shuffle_epi8(_mm_loadu_si128(in + 2), m2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane + j), x);
    }
}

#if PCX_AVX2
// 32 pixels at a time: each half of the three vectors holds 16 pixels as the SSSE3 split has them.
__attribute__((target("avx2,popcnt"))) void splitAvx2(const uint8_t* row, int32_t p, uint8_t* plane,
                                                      int32_t& j, int32_t n) {
    const auto* masks = reinterpret_cast<const __m128i*>(&SHUFFLES.split[p][0][0]);
    __m256i m[3];
    for (int v = 0; v < 3; ++v) {
        m[v] = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + v));
    }
    for (; j + 32 <= n; j += 32) {
        const auto* in = reinterpret_cast<const __m128i*>(row + 3 * j);
        __m256i x = _mm256_setzero_si256();
        for (int v = 0; v < 3; ++v) {
            const __m256i halves = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(in + v)), _mm_loadu_si128(in + 3 + v), 1);
            x = _mm256_or_si256(x, _mm256_shuffle_epi8(halves, m[v]));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plane + j), x);
    }
}
#endif
#endif

} // namespace

void interleaveRgb(const uint8_t* red, const uint8_t* green, const uint8_t* blue, uint8_t* row,
                   int32_t n, VectorLevel level) {
    int32_t j = 0;
#if PCX_X86
#if PCX_AVX2
    if (level == VectorLevel::avx2) {
        interleaveAvx2(red, green, blue, row, j, n);
    }
#endif
    if (level != VectorLevel::portable) {
        interleaveSsse3(red, green, blue, row, j, n);
    }
#endif
    for (; j < n; ++j) {
        row[3 * j] = red[j];
        row[3 * j + 1] = green[j];
        row[3 * j + 2] = blue[j];
    }
    (void)level;
}

void splitPlane(const uint8_t* row, int32_t p, uint8_t* plane, int32_t n, VectorLevel level) {
    int32_t j = 0;
#if PCX_X86
#if PCX_AVX2
    if (level == VectorLevel::avx2) {
        splitAvx2(row, p, plane, j, n);
    }
#endif
    if (level != VectorLevel::portable) {
        splitSsse3(row, p, plane, j, n);
    }
#endif
    for (; j < n; ++j) {
        plane[j] = row[3 * j + p];
    }
    (void)level;
}

} // namespace pcx
