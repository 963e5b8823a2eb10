// The codec a block at a time. The byte-at-a-time loops in their plainest form live in
// tests/reference_codec.h; every routine here must give their bytes exactly.
//
// Decoding: a window of W coded bytes gives a mask of its count bytes (C0..FF). Literal
// stretches are copied W bytes at a time and runs stored 64 bytes at a time, both past the
// point they need, and then the cursors move only as far as the data says. With SSSE3, a
// window whose runs are all C1 vv or C2 vv (noisy data) is one shuffle (with AVX2, of 32 coded
// bytes, falling back to 16). Runs of two or more
// that follow one another (smooth data) go a token at a time instead of by windows. The fast loop
// runs only while W + 64 bytes of the line (SSSE3 shuffles: 16) and 2W bytes of the read buffer
// are left, so it never writes past the line; the rest of a line goes byte by byte, and a refill
// happens exactly where the plain decoder's would (decodeToken).
//
// Encoding: stretches of bytes that each differ from the next are found 8 at a time (16 with
// SSSE3, where one shuffle codes them, putting C1 before each high byte); runs are measured a
// word at a time at every level.
//
// Here: the portable levels, the encoders and the choice of level. The SSSE3 block decoder is
// in rle_fast_ssse3.cpp, the shared stepping loops in rle_fast_block.h, and the merges and
// split of planes in rle_fast_planes.cpp.
#include "Common/Pcx/rle_fast.h"

#include <bit>
#include <cstring>

#include "Common/Pcx/cpufeatures.h"
#include "Common/Pcx/rle_fast_block.h"
#include "kernel/kernel.h"

#if PCX_X86
#include <immintrin.h>
#endif

namespace pcx {
namespace {

using namespace block;

// Bit 7 is set in the first zero byte of x (and maybe in later ones: the lowest is exact).
inline uint64_t zeroBytes64(uint64_t x) {
    return (x - ONES) & ~x & HIGHS;
}

// Take the next coded byte into state.runByte; false once the data has ended. A refill asks
// for as many bytes as the previous one delivered.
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

// One literal or one run, byte by byte, as the plain loop does it. False once the data ended.
inline bool decodeToken(int64_t handle, uint8_t* out, int32_t length, int32_t& i,
                        DecoderState& state) {
    if (!takeByte(handle, state)) {
        return false;
    }
    if ((state.runByte & COUNT_BITS) == COUNT_BITS) {
        const int32_t announced = state.runByte & MAX_RUN;
        if (!takeByte(handle, state)) {
            state.runLeft = 0; // no value byte: the run is dropped
            return false;
        }
        const int32_t n = announced < length - i ? announced : length - i;
        std::memset(out + i, state.runByte, static_cast<size_t>(n));
        i += n;
        state.runLeft = announced - n;
    } else {
        out[i++] = state.runByte;
        state.runByte = 0;
        state.runLeft = 0;
    }
    return true;
}

inline uint64_t portableMask(const uint8_t* p) {
    // One bit per byte: gather bit 7 of each byte of the word into the low 8 bits.
    const uint64_t m = countBytes64(load64(p));
    return ((m >> 7) * 0x0102040810204080ull) >> 56;
}

Cursor decodeBlockPortable(Cursor c, const uint8_t* outEnd, const uint8_t* end) {
    while (outEnd - c.o >= 8 + 64 && end - c.p >= 16) {
        if (c.p[0] > (COUNT_BITS | 1)) {
            stepRuns<8>(c, outEnd, end);
            continue;
        }
        const uint8_t* const base = c.p;
        stepWindow<8>(c, base, portableMask(base), outEnd);
    }
    return c;
}

Cursor decodeBlock(Cursor c, const uint8_t* outEnd, const uint8_t* end, VectorLevel level) {
#if PCX_X86
    // A short line (an icon's row) that starts with a run of three or more is smooth data, which
    // the portable loop takes fastest: the vector loops gain only on windows they can shuffle.
    constexpr int64_t SHORT_LINE = 512; // bytes left to decode
    if (outEnd - c.o < SHORT_LINE && end - c.p >= 16 && c.p[0] > (COUNT_BITS | 2)) {
        return decodeBlockPortable(c, outEnd, end);
    }
    // The AVX2 level shuffles windows of 32 coded bytes and stores runs 32 bytes at a time.
#if PCX_AVX2
    if (level == VectorLevel::avx2) {
        return decodeBlockAvx2(c, outEnd, end);
    }
#endif
    if (level != VectorLevel::portable) {
        return decodeBlockSsse3(c, outEnd, end);
    }
#endif
    (void)level;
    return decodeBlockPortable(c, outEnd, end);
}

// Emit `count` bytes of in that each differ from the byte after them: a literal each, or C1 vv
// for C0 and above. Two bytes are stored for each, the cursor moves by what it needs.
inline uint8_t* emitSingles(const uint8_t* in, int32_t count, uint8_t* o) {
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t v = in[k];
        const bool high = v >= COUNT_BITS;
        o[0] = high ? static_cast<uint8_t>(COUNT_BITS | 1) : v;
        o[1] = v;
        o += 1 + static_cast<int>(high);
    }
    return o;
}

// How many bytes from in[0] on each differ from the byte after them, looking at 8 bytes;
// in[8] must be readable.
inline int32_t singlesPortable(const uint8_t* in) {
    const uint64_t z = zeroBytes64(load64(in) ^ load64(in + 1));
    return z == 0 ? 8 : std::countr_zero(z) >> 3;
}

#if PCX_X86
// For a mask of high bytes among 8, where each output byte comes from (0x80: none) and the C1
// to put in front of each high byte.
struct ExpandTables {
    uint8_t order[256][16];
    uint8_t ones[256][16];
};
constexpr ExpandTables EXPAND = [] {
    ExpandTables t{};
    for (uint32_t m = 0; m < 256; ++m) {
        int n = 0;
        for (uint8_t k = 0; k < 8; ++k) {
            if (m & (1u << k)) {
                t.order[m][n] = 0x80;
                t.ones[m][n++] = COUNT_BITS | 1;
            }
            t.order[m][n++] = k;
        }
        for (; n < 16; ++n) {
            t.order[m][n] = 0x80;
        }
    }
    return t;
}();

// Code the bytes from in[i] on while each differs from the next, 16 at a time: a shuffle
// spreads the bytes and puts C1 before each high one. Stores run up to 32 bytes past o, inside
// the output's 2 x even bytes while i + 16 <= even.
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) uint8_t*
encodeSinglesSsse3(const uint8_t* in, int32_t& i, int32_t even, uint8_t* o) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(COUNT_BITS));
    const auto* order = reinterpret_cast<const __m128i*>(&EXPAND.order[0][0]);
    const auto* ones = reinterpret_cast<const __m128i*>(&EXPAND.ones[0][0]);
    while (i + 17 <= even) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
        const auto eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        const int singles = eq == 0 ? 16 : std::countr_zero(eq);
        const auto high =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, top), top)));
        const uint32_t low = high & 0xFF;
        const uint32_t upper = high >> 8;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_or_si128(_mm_shuffle_epi8(a, _mm_loadu_si128(order + low)),
                                      _mm_loadu_si128(ones + low)));
        const __m128i rest = _mm_srli_si128(a, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + std::popcount(low)),
                         _mm_or_si128(_mm_shuffle_epi8(rest, _mm_loadu_si128(order + upper)),
                                      _mm_loadu_si128(ones + upper)));
        o += singles + std::popcount(high & ((1u << singles) - 1));
        i += singles;
        if (singles < 16) {
            break;
        }
    }
    return o;
}
#endif

// Index of the first byte at or after j (j <= even) that differs from v, or even.
inline int32_t runEndPortable(const uint8_t* in, int32_t j, int32_t even, uint8_t v) {
    const uint64_t pattern = ONES * v;
    while (j + 8 <= even) {
        const uint64_t x = load64(in + j) ^ pattern;
        if (x != 0) {
            return j + (std::countr_zero(x) >> 3);
        }
        j += 8;
    }
    while (j < even && in[j] == v) {
        ++j;
    }
    return j;
}

// The encoder's loop, with the routine that codes a stretch of single bytes from in[i] on
// (advancing i) for the level at hand.
template <class Singles, class RunEnd>
[[gnu::always_inline]] inline int64_t encodeBody(const uint8_t* in, uint8_t* out, int32_t even,
                                                 Singles singles, RunEnd runEnd) {
    uint8_t* o = out;
    int32_t i = 0;
    // Invariant: in[i] starts a maximal run of equal bytes.
    while (i < even) {
        // Stretches of bytes that each differ from the next: noisy data is mostly these.
        if (i + 1 < even && in[i + 1] != in[i]) {
            o = singles(in, i, even, o);
            if (i >= even) {
                break;
            }
        }
        const uint8_t v = in[i];
        const int32_t j = runEnd(in, i + 1, even, v);
        int32_t n = j - i;
        while (n >= MAX_RUN) {
            o[0] = COUNT_BITS | MAX_RUN;
            o[1] = v;
            o += 2;
            n -= MAX_RUN;
        }
        if (n > 1 || (n == 1 && v >= COUNT_BITS)) {
            o[0] = static_cast<uint8_t>(COUNT_BITS | n);
            o[1] = v;
            o += 2;
        } else if (n == 1) {
            *o++ = v;
        }
        i = j;
    }
    return o - out;
}

int64_t encodePortable(const uint8_t* in, uint8_t* out, int32_t even) {
    return encodeBody(
        in, out, even,
        [](const uint8_t* from, int32_t& i, int32_t end, uint8_t* o) {
            int32_t singles = 0;
            while (i + 9 <= end) {
                singles = singlesPortable(from + i);
                if (singles < 8) {
                    break;
                }
                o = emitSingles(from + i, 8, o);
                i += 8;
                singles = 0;
            }
            // Too near the end for a word, or the stretch ends inside one.
            o = emitSingles(from + i, singles, o);
            i += singles;
            return o;
        },
        runEndPortable);
}

#if PCX_X86
// The AVX2 level encodes with this too.
__attribute__((target("ssse3,popcnt"))) int64_t encodeSsse3(const uint8_t* in, uint8_t* out,
                                                            int32_t even) {
    // Runs are measured a word at a time here too: 16- and 32-byte compares measured slower
    // on every page kind, as most runs end within the first vector or two.
    return encodeBody(in, out, even, encodeSinglesSsse3, runEndPortable);
}
#endif

} // namespace

// A level's value is its place in the list, so the levels a CPU runs are the list's start.
static_assert([] {
    for (size_t i = 0; i < VECTOR_LEVELS.size(); ++i) {
        if (static_cast<size_t>(VECTOR_LEVELS[i].level) != i) {
            return false;
        }
    }
    return true;
}());

std::span<const NamedVectorLevel> availableVectorLevels() {
    return std::span(VECTOR_LEVELS).first(static_cast<size_t>(detectedVectorLevel()) + 1);
}

VectorLevel detectedVectorLevel() {
#if PCX_X86
    const CpuFeatures cpu = cpuFeatures();
    if (cpu.ssse3 && cpu.popcnt) {
        return cpu.avx2 ? VectorLevel::avx2 : VectorLevel::ssse3;
    }
#endif
    return VectorLevel::portable;
}

int64_t encodeLineFast(const uint8_t* in, uint8_t* out, int32_t length, VectorLevel level) {
    if (length <= 0) {
        return 0;
    }
    const int32_t even = length + (length & 1);
#if PCX_X86
    if (level != VectorLevel::portable) {
        return encodeSsse3(in, out, even);
    }
#endif
    (void)level;
    return encodePortable(in, out, even);
}

int32_t decodeLineFast(int64_t handle, uint8_t* out, int32_t length, DecoderState& state,
                       VectorLevel level) {
    if (length <= 0) {
        return 0;
    }
    int32_t i = state.runLeft < length ? state.runLeft : length;
    std::memset(out, state.runByte, static_cast<size_t>(i));
    state.runLeft -= i;
    while (i < length) {
        const uint8_t* const from = state.buffer + state.position;
        const Cursor c =
            decodeBlock(Cursor{out + i, from}, out + length, state.buffer + state.count, level);
        if (c.p != from) {
            state.runLeft = 0;
            state.position = static_cast<uint32_t>(c.p - state.buffer);
            i = static_cast<int32_t>(c.o - out);
        }
        // Near the end of the line or of the buffer: token by token, while no refill is due.
        const uint8_t* const buffer = state.buffer;
        const uint32_t count = state.count;
        uint32_t position = state.position;
        uint8_t runByte = state.runByte;
        // Where eight more bytes fit in the line and in the buffer, the literals up to the next
        // count byte go in one store, and a run in one of 8, 32 or 64 bytes where they fit; each
        // may write past its end, into bytes of the line still to come. (At the portable level
        // short lines, an icon's, never reach the block loop and go all the way here.)
        while (i < length && position < count) {
            const uint8_t b = buffer[position];
            if ((b & COUNT_BITS) != COUNT_BITS) {
                if (length - i >= 8 && count - position >= 8) {
                    const uint64_t word = load64(buffer + position);
                    const uint64_t counts = countBytes64(word);
                    const int32_t literals = counts == 0 ? 8 : std::countr_zero(counts) / 8;
                    std::memcpy(out + i, &word, sizeof word);
                    i += literals;
                    position += static_cast<uint32_t>(literals);
                } else {
                    out[i++] = b;
                    ++position;
                }
                runByte = 0;
                continue;
            }
            if (position + 1 == count) {
                break; // the value byte comes with the next refill
            }
            const int32_t announced = b & MAX_RUN;
            runByte = buffer[position + 1];
            position += 2;
            const int32_t n = announced < length - i ? announced : length - i;
            if (n <= 8 && length - i >= 8) {
                const uint64_t run = ONES * runByte;
                std::memcpy(out + i, &run, sizeof run);
            } else if (n <= 32 && length - i >= 32) {
                std::memset(out + i, runByte, 32);
            } else if (length - i >= 64) {
                std::memset(out + i, runByte, 64);
            } else {
                std::memset(out + i, runByte, static_cast<size_t>(n));
            }
            i += n;
            state.runLeft = announced - n;
        }
        state.position = position;
        state.runByte = runByte;
        if (i < length && !decodeToken(handle, out, length, i, state)) {
            std::memset(out + i, 0, static_cast<size_t>(length - i));
            return i;
        }
    }
    return i;
}

int64_t encodeLine(const uint8_t* in, uint8_t* out, int32_t length) {
    return encodeLineFast(in, out, length, detectedVectorLevel());
}

int32_t decodeLine(int64_t handle, uint8_t* out, int32_t length, DecoderState& state) {
    return decodeLineFast(handle, out, length, state, detectedVectorLevel());
}

} // namespace pcx
