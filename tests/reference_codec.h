// The codec and the 24-bit shuffles in their plainest form, a byte at a time: what the fast
// paths in Common/Pcx/rle_fast.cpp must reproduce exactly (output, decoder state, reads).
#pragma once

#include <cstdint>

#include "Common/Pcx/rle.h"
#include "kernel/kernel.h"

namespace reference {

// Write the bytes for n (0..63) copies of value at out; return how many (0, 1 or 2).
inline int32_t emitRun(int32_t value, int32_t n, uint8_t* out) {
    // A zero count comes up when encodeLine has just flushed a full run of 63; writing nothing
    // here keeps an empty run out of the stream.
    if (n == 0) {
        return 0;
    }
    // A lone byte of 0xC0 or more would be read back as a count, so it costs two bytes: 0xC5
    // becomes C1 C5. The count shares its byte with the two top bits, hence the limit of 63.
    if (n > 1 || value >= 0xC0) {
        out[0] = static_cast<uint8_t>(0xC0 | n);
        out[1] = static_cast<uint8_t>(value);
        return 2;
    }
    out[0] = static_cast<uint8_t>(value);
    return 1;
}

inline bool takeByte(int64_t handle, pcx::DecoderState& state) {
    if (state.position < state.count) {
        state.runByte = state.buffer[state.position++];
        return true;
    }
    // The request is the size of the last read, not of the buffer, so a short read shrinks the
    // later ones, and after an empty read every later request is for 0 bytes.
    state.count = kernelRead(handle, state.buffer, state.count);
    if (state.count == 0) {
        return false;
    }
    state.position = 1;
    state.runByte = state.buffer[0];
    return true;
}

inline int64_t encodeLine(const uint8_t* in, uint8_t* out, int32_t length) {
    if (length <= 0) {
        return 0;
    }
    // An odd length is rounded up, so in[length] is read and must exist.
    const int32_t even = length + (length & 1);
    uint8_t* cursor = out;
    int32_t current = in[0];
    int32_t run = 1;
    for (int32_t i = 1; i < even; ++i) {
        if (in[i] == current) {
            if (++run == 63) {
                cursor += emitRun(current, 63, cursor);
                // The value stays current with no copies pending: 70 zeros give FF 00 here, then
                // C7 00 from the final flush.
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

inline int32_t decodeLine(int64_t handle, uint8_t* out, int32_t length, pcx::DecoderState& state) {
    if (length <= 0) {
        return 0;
    }
    // Clearing first means that an early return leaves zeros after the bytes produced.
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
        if ((state.runByte & 0xC0) == 0xC0) {
            const int32_t announced = state.runByte & 63;
            if (!takeByte(handle, state)) {
                // runByte now holds the count byte itself; with no copies left, the next line
                // can't repeat it.
                state.runLeft = 0;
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

inline void interleave(const uint8_t* red, const uint8_t* green, const uint8_t* blue, uint8_t* row,
                       int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        row[3 * j] = red[j];
        row[3 * j + 1] = green[j];
        row[3 * j + 2] = blue[j];
    }
}

inline void splitPlane(const uint8_t* row, int32_t p, uint8_t* plane, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        plane[j] = row[3 * j + p];
    }
}

// Pixel x of a row of 1-bit plane lines (bit 7 - x % 8 of byte x / 8), plane k as bit k of the
// pixel, stored `bits` bits to a pixel with the leftmost in the top bits: the two-plane spread
// (bits 2) and the nibble packing (bits 4), n bytes of each plane line.
inline void mergeBitPlanes(const uint8_t* planes, int32_t stride, int32_t count, int32_t bits,
                           uint8_t* row, int32_t n) {
    for (int32_t x = 0; x < 8 * n; ++x) {
        int32_t pixel = 0;
        for (int32_t k = 0; k < count; ++k) {
            pixel |= ((planes[k * stride + x / 8] >> (7 - x % 8)) & 1) << k;
        }
        const int32_t perByte = 8 / bits;
        const int32_t shift = bits * (perByte - 1 - x % perByte);
        uint8_t& out = row[x / perByte];
        out = static_cast<uint8_t>((out & ~(((1 << bits) - 1) << shift)) | pixel << shift);
    }
}

} // namespace reference
