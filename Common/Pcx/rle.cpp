/*
 * Codes single runs itself and hands whole lines to the block codec at the detected vector level.
 */
#include "Common/Pcx/rle.h"

#include "Common/Pcx/rle_fast.h"

namespace pcx {
namespace {

inline constexpr uint8_t COUNT_BITS = 0xC0;

} // namespace

int32_t emitRun(int32_t value, int32_t n, uint8_t* out) {
    if (n == 0) {
        return 0;
    }
    // A lone C5 must become C1 C5, or it would read as a count.
    if (n > 1 || value >= COUNT_BITS) {
        // n must not exceed 63: 64 would vanish into C0's bits, giving count 0.
        out[0] = static_cast<uint8_t>(COUNT_BITS | n);
        out[1] = static_cast<uint8_t>(value);
        return 2;
    }
    out[0] = static_cast<uint8_t>(value);
    return 1;
}

// The work is done a block at a time in rle_fast.cpp.
int64_t encodeLine(const uint8_t* in, uint8_t* out, int32_t length) {
    return encodeLineFast(in, out, length, detectedVectorLevel());
}

int32_t decodeLine(int64_t handle, uint8_t* out, int32_t length, DecoderState& state) {
    // Nothing in state depends on the level.
    return decodeLineFast(handle, out, length, state, detectedVectorLevel());
}

} // namespace pcx
