// PCX run-length coding.
//
//   00..BF        a literal: stands for itself
//   C0..FF  vv    a run: the low 6 bits (0..63) count copies of the value byte vv
//
//   +---+---+-----------------------+
//   | 1 | 1 |   count n, 0 .. 63    |   then one value byte, any of 00..FF
//   +---+---+-----------------------+
//
// The encoder writes counts 1..63 only, and codes a lone byte of C0 or more as C1 vv. It codes
// each plane line by itself. The decoder also takes C0 vv (nothing), and lets a run that is
// longer than what is left of a line continue into the next line, plane or row.
#pragma once

#include <cstdint>

namespace pcx {

// The decoder's state for one page, carried from plane line to plane line.
struct DecoderState {
    uint8_t* buffer = nullptr; // coded bytes read from the file
    uint32_t count = 0;    // bytes the last refill delivered; the next refill asks for this many
    uint32_t position = 0; // index in buffer of the next byte to take
    uint8_t runByte = 0;   // while a run is pending, its value
    int32_t runLeft = 0;   // copies of runByte still owed, 0..63
};

// Code one plane line. The input must hold length rounded up to even, the output twice that;
// a length of 0 or less codes to nothing. Returns the bytes written.
int64_t encodeLine(const uint8_t* in, uint8_t* out, int32_t length);

// Decode one plane line of length bytes into out, refilling state.buffer from the file as it
// empties. Every byte of out is set; bytes past the end of the data are 0. Returns the bytes
// the data produced. A run cut off by the end of the data is dropped.
int32_t decodeLine(int64_t handle, uint8_t* out, int32_t length, DecoderState& state);

} // namespace pcx
