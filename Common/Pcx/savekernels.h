// The saver's work on each row at the CPU's vector level: the split of a 24-bit row into its
// three plane lines (one pass over the row for all three) and the run-length coding of each
// plane line. Every level gives the same bytes; tests run each level this CPU runs against
// the portable one.
#pragma once

#include <cstdint>

#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/rle_fast_block.h"

namespace pcx {

// red[j], green[j], blue[j] = row[3j], row[3j + 1], row[3j + 2] for j < n. Writes n bytes of
// each plane and reads 3n bytes of the row, nothing beyond.
using SplitRgb = void (*)(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue,
                          int32_t n);

// Same contract and same bytes as encodeLine (rle.h); reads no byte past the even length.
using EncodeLine = int64_t (*)(const uint8_t* in, uint8_t* out, int32_t length);

struct SaveKernels {
    SplitRgb splitRgb;
    EncodeLine encodeLine;
};

// The kernels for a level, the one place they are chosen; the saver asks once a page.
[[nodiscard]] SaveKernels saveKernelsFor(VectorLevel level);

// Each level's kernels, for saveKernelsFor: split.cpp and runcoder.cpp.
namespace savekernels {
void splitPortable(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t n);
int64_t encodePortable(const uint8_t* in, uint8_t* out, int32_t length);
#if PCX_X86
void splitSsse3(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t n);
int64_t encodeSsse3(const uint8_t* in, uint8_t* out, int32_t length);
#endif
#if PCX_AVX2
void splitAvx2(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t n);
int64_t encodeAvx2(const uint8_t* in, uint8_t* out, int32_t length);
#endif
} // namespace savekernels

} // namespace pcx
