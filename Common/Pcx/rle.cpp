#include "Common/Pcx/rle.h"

#include "kernel/kernel.h"

namespace pcx {
namespace {

inline constexpr uint8_t COUNT_BITS = 0xC0;
inline constexpr int32_t MAX_RUN = 63;

// Take the next coded byte into state.runByte; false once the data has ended. A refill asks
// for as many bytes as the previous one delivered, so after a short read every later refill
// is that short, and after an empty one the data stays ended.
inline bool takeByte(int64_t handle, DecoderState& state) {
    if (state.position < state.count) {
        state.runByte = state.buffer[state.position++];
        return true;
    }
    state.count = kernelRead(handle, state.buffer, state.count);
    if (state.count == 0) {
        return false;
    }
    state.position = 1;
    state.runByte = state.buffer[0];
    return true;
}

} // namespace

int32_t emitRun(int32_t value, int32_t n, uint8_t* out) {
    if (n == 0) {
        return 0;
    }
    if (n > 1 || value >= COUNT_BITS) {
        out[0] = static_cast<uint8_t>(COUNT_BITS | n);
        out[1] = static_cast<uint8_t>(value);
        return 2;
    }
    out[0] = static_cast<uint8_t>(value);
    return 1;
}

int64_t encodeLine(const uint8_t* in, uint8_t* out, int32_t length) {
    if (length <= 0) {
        return 0;
    }
    const int32_t even = length + (length & 1);
    uint8_t* cursor = out;
    int32_t current = in[0];
    int32_t run = 1;
    for (int32_t i = 1; i < even; ++i) {
        if (in[i] == current) {
            if (++run == MAX_RUN) {
                cursor += emitRun(current, MAX_RUN, cursor);
                run = 0;
            }
        } else {
            cursor += emitRun(current, run, cursor);
            current = in[i];
            run = 1;
        }
    }
    cursor += emitRun(current, run, cursor);
    return cursor - out;
}

int32_t decodeLine(int64_t handle, uint8_t* out, int32_t length, DecoderState& state) {
    if (length <= 0) {
        return 0;
    }
    for (int32_t j = 0; j < length; ++j) {
        out[j] = 0;
    }
    int32_t i = 0;
    while (state.runLeft > 0 && i < length) {
        out[i++] = state.runByte;
        --state.runLeft;
    }
    while (i < length) {
        if (!takeByte(handle, state)) {
            return i;
        }
        if ((state.runByte & COUNT_BITS) == COUNT_BITS) {
            const int32_t announced = state.runByte & MAX_RUN;
            if (!takeByte(handle, state)) {
                state.runLeft = 0; // no value byte: the run is dropped
                return i;
            }
            state.runLeft = announced;
            while (state.runLeft > 0 && i < length) {
                out[i++] = state.runByte;
                --state.runLeft;
            }
        } else {
            out[i++] = state.runByte;
            state.runByte = 0;
            state.runLeft = 0;
        }
    }
    return i;
}

} // namespace pcx
