// The block-at-a-time codec and the plane shuffles behind encodeLine, decodeLine, the loader's
// merges of plane lines and the saver's split. Each routine takes the vector level to use, so
// tests can run the portable path on any machine and compare every level with the plain one;
// the filter passes detectedVectorLevel(). The AVX2 level encodes as the SSSE3 one (32-byte
// windows and compares measured no faster), decodes windows of 32 coded bytes, storing runs 32
// bytes at a time, and shuffles planes 32 bytes at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "Common/Pcx/rle.h"

namespace pcx {

enum class VectorLevel : int32_t {
    portable = 0, // 64-bit words, any CPU
    ssse3 = 1,    // 16-byte vectors, byte shuffles and popcnt (x86-64 from about 2008 on)
    avx2 = 2,     // 32-byte vectors (x86-64 from about 2013 on)
};

// The best level this CPU runs, asked of the CPU on each call (cheap: a few loads).
[[nodiscard]] VectorLevel detectedVectorLevel();

struct NamedVectorLevel {
    VectorLevel level;
    const char* name; // lower case, for test and benchmark labels
};

// Every level, in order: a CPU that runs one runs all before it.
inline constexpr std::array<NamedVectorLevel, 3> VECTOR_LEVELS{{
    {VectorLevel::portable, "portable"},
    {VectorLevel::ssse3, "ssse3"},
    {VectorLevel::avx2, "avx2"},
}};

// The levels this CPU runs, portable first.
[[nodiscard]] std::span<const NamedVectorLevel> availableVectorLevels();

// Same contract and same output as encodeLine.
int64_t encodeLineFast(const uint8_t* in, uint8_t* out, int32_t length, VectorLevel level);

// Same contract, output, state after the call and sequence of reads as decodeLine.
int32_t decodeLineFast(int64_t handle, uint8_t* out, int32_t length, DecoderState& state,
                       VectorLevel level);

// row[3j], row[3j+1], row[3j+2] = red[j], green[j], blue[j] for j < n.
void interleaveRgb(const uint8_t* red, const uint8_t* green, const uint8_t* blue, uint8_t* row,
                   int32_t n, VectorLevel level);

// The 8 pixels of plane bytes p0[j] (bit 0 of each pixel) and p1[j] (bit 1) as 2-bit pixels
// in row[2j], row[2j + 1], leftmost in the top bits, for j < n.
void spreadTwoPlanes(const uint8_t* p0, const uint8_t* p1, uint8_t* row, int32_t n,
                     VectorLevel level);

// The 8 pixels of plane bytes planes[k * stride + j] (bit k of each pixel, k < count, count 3
// or 4) as 4-bit pixels in row[4j] .. row[4j + 3], leftmost in the top nibble, for j < n.
void packNibbles(const uint8_t* planes, int32_t stride, int32_t count, uint8_t* row, int32_t n,
                 VectorLevel level);

} // namespace pcx
