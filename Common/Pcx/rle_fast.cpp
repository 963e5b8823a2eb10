// The codec a block at a time. The byte-at-a-time loops in their plainest form live in
// tests/reference_codec.h; every routine here must give their bytes exactly.
//
// Decoding: a window of W coded bytes gives a mask of its count bytes (C0..FF). Literal
// stretches are copied W bytes at a time and runs stored 64 bytes at a time, both past the
// point they need, and then the cursors move only as far as the data says. With SSSE3, a
// window whose runs are all C1 vv or C2 vv (noisy data) is one shuffle. Runs of two or more
// that follow one another (smooth data) go a token at a time instead of by windows. The fast loop
// runs only while W + 64 bytes of the line (SSSE3 shuffles: 16) and 2W bytes of the read buffer
// are left, so it never writes past the line; the rest of a line goes byte by byte, and a refill
// happens exactly where the plain decoder's would (decodeToken).
//
// Encoding: stretches of bytes that each differ from the next are found 8 at a time (16 with
// SSSE3, where one shuffle codes them, putting C1 before each high byte); runs are measured a
// word at a time at every level.
#include "Common/Pcx/rle_fast.h"

#include <array>
#include <bit>
#include <cstring>

#include "Common/Pcx/cpufeatures.h"
#include "kernel/kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PCX_X86 1
#else
#define PCX_X86 0
#endif

namespace pcx {
namespace {

inline constexpr uint8_t COUNT_BITS = 0xC0;
inline constexpr int32_t MAX_RUN = 63;
inline constexpr uint64_t ONES = 0x0101010101010101ull;
inline constexpr uint64_t HIGHS = 0x8080808080808080ull;
// Words loaded from bytes are taken apart as little-endian: the lowest byte comes first.
static_assert(std::endian::native == std::endian::little);

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Bit 7 of each byte is set where that byte of w has both top bits set (a count byte).
inline uint64_t countBytes64(uint64_t w) {
    return w & (w << 1) & HIGHS;
}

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

// Where the fast loop is: the next output byte and the next coded byte, always at a token.
// It leaves at least 1 byte of the line and 2 of the read buffer, so one more token always follows
// through decodeLineFast's byte loop, which sets state.runByte as the plain decoder does; the
// fast loop need not track it.
struct Cursor {
    uint8_t* o;
    const uint8_t* p;
};

// Step through the count bytes of one window of W coded bytes from base, mask bit k set where
// base[k] is C0 or more. p starts at a token; high bytes behind p (value bytes) are skipped by
// the shift. Stops at the window's end or when the line is near its end.
template <int W>
[[gnu::always_inline]] inline void stepWindow(Cursor& c, const uint8_t* base, uint64_t mask,
                                              const uint8_t* outEnd) {
    do {
        std::memcpy(c.o, c.p, W);
        const uint64_t rest = mask >> (c.p - base);
        if (rest == 0) {
            c.o += base + W - c.p;
            c.p = base + W;
            return;
        }
        const int t = std::countr_zero(rest);
        c.o += t;
        c.p += t;
        // Both bytes are read before the stores, which the compiler cannot tell from them.
        const int32_t count = c.p[0] & MAX_RUN;
        const uint8_t value = c.p[1];
        std::memset(c.o, value, 64);
        c.o += count;
        c.p += 2;
    } while (c.p - base < W && outEnd - c.o >= W + 64);
}

inline uint64_t portableMask(const uint8_t* p) {
    // One bit per byte: gather bit 7 of each byte of the word into the low 8 bits.
    const uint64_t m = countBytes64(load64(p));
    return ((m >> 7) * 0x0102040810204080ull) >> 56;
}

// Runs one after another, a token at a time while each is a run: in run-heavy data the branch
// is predicted and the cursors do not wait on a mask, as they do in a window whose tokens vary.
// Keeps to the window loops' limits (outEnd - c.o >= W + 64, end - c.p >= 2W).
template <int W>
[[gnu::always_inline]] inline void stepRuns(Cursor& c, const uint8_t* outEnd, const uint8_t* end) {
    while ((c.p[0] & COUNT_BITS) == COUNT_BITS) {
        std::memset(c.o, c.p[1], 64);
        c.o += c.p[0] & MAX_RUN;
        c.p += 2;
        if (outEnd - c.o < W + 64 || end - c.p < 2 * W) {
            return;
        }
    }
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

#if PCX_X86
// For a mask of the bytes to keep, the indices of the kept bytes, packed to the front.
constexpr auto PACK = [] {
    std::array<uint64_t, 256> table{};
    for (uint32_t m = 0; m < 256; ++m) {
        int n = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            if (m & (1u << k)) {
                table[m] |= uint64_t{k} << (8 * n++);
            }
        }
    }
    return table;
}();

// Which high bytes (mask h, bit k for byte k of a window starting at a token) are count bytes:
// in each stretch of high bytes the first is a count byte, the next its value, and so on.
inline uint32_t countBytesOf(uint32_t h) {
    constexpr uint64_t EVEN = 0x55555555u;
    const uint64_t starts = h & ~(uint64_t{h} << 1);
    // Adding a stretch's start bit clears the stretch: what is cleared started at an even bit.
    const uint64_t evenStretches = h & ~(h + (starts & EVEN));
    return static_cast<uint32_t>((evenStretches & EVEN) | (h & ~evenStretches & ~EVEN));
}

// The SSSE3 decoder's place between windows: carry is 1 when c.p[0] is the value of the run at
// c.p[-1], carriedPair 1 when that run is C2 and one copy of its value is stored.
struct Carry {
    uint32_t carry = 0;
    uint32_t carriedPair = 0;
};

// Shuffle the window of N (16 or 8) coded bytes at c.p when its runs are all C1 vv or C2 vv (a
// high byte alone, or a pair): each C2 is replaced by its value and each C1 dropped; true.
// Otherwise false, with h set to the window's high bytes and nothing moved. Stores at most N
// bytes; reads 17.
template <int N>
[[gnu::always_inline]] inline __attribute__((target("ssse3,popcnt"))) bool
shuffleWindow(Cursor& c, Carry& k, uint32_t& h) {
    static_assert(N == 16 || N == 8);
    constexpr uint32_t WINDOW = (1u << N) - 1;
    const __m128i top = _mm_set1_epi8(static_cast<char>(COUNT_BITS));
    const __m128i one = _mm_set1_epi8(static_cast<char>(COUNT_BITS | 1));
    const __m128i two = _mm_set1_epi8(static_cast<char>(COUNT_BITS | 2));
    const __m128i eights = _mm_set_epi64x(0x0808080808080808ll, 0);
    // Spreads a 16-bit mask to bytes: byte k of (broadcast & bits) == bits where bit k is set.
    const __m128i spread = _mm_set_epi64x(0x0101010101010101ll, 0);
    const __m128i bits = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p));
    h = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top))) &
        WINDOW;
    // With a carry byte 0 is a value, which shifts the count bytes of the stretch of high
    // bytes it starts by one. Flipping that stretch keeps the carry out of countBytesOf,
    // whose chain would otherwise tie each window to the one before.
    const uint32_t leading = h & ~(h + 1);
    const uint32_t counts = countBytesOf(h) ^ (leading & (0u - k.carry));
    const auto ones = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)));
    const auto twos = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, two)));
    if ((counts & ~(ones | twos)) != 0) [[unlikely]] {
        return false;
    }
    // The C2 count bytes take the byte after them, their value.
    const __m128i pairs = _mm_cmpeq_epi8(
        _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(counts & twos)), spread),
                      bits),
        bits);
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.p + 1));
    const __m128i w = _mm_or_si128(_mm_andnot_si128(pairs, v), _mm_and_si128(pairs, next));
    const uint32_t keep = ~(counts & ones) & WINDOW;
    const int low = std::popcount(keep & 0xFF);
    const __m128i order = _mm_add_epi8(_mm_set_epi64x(static_cast<int64_t>(PACK[keep >> 8]),
                                                      static_cast<int64_t>(PACK[keep & 0xFF])),
                                       eights);
    const __m128i packed = _mm_shuffle_epi8(w, order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c.o), packed);
    if constexpr (N == 16) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(c.o + low), _mm_srli_si128(packed, 8));
    }
    c.o += std::popcount(keep);
    c.p += N;
    k.carry = (counts >> (N - 1)) & 1;
    k.carriedPair = (twos >> (N - 1)) & k.carry;
    return true;
}

// 16 coded bytes at a time. A window whose runs are all C1 vv or C2 vv (noisy data) is one
// shuffle. Any other window is stepped through, and a window that starts with a run of two or
// more goes a token at a time. A run in a window's last place leaves its value as the first
// byte of the next window (carry), so the windows follow each other at a fixed stride.
__attribute__((target("ssse3,popcnt"))) Cursor decodeBlockSsse3(Cursor c, const uint8_t* outEnd,
                                                                const uint8_t* end) {
    Carry k;
    uint32_t h = 0;
    while (outEnd - c.o >= 16 + 64 + 1 && end - c.p >= 32) {
        if (shuffleWindow<16>(c, k, h)) {
            continue;
        }
        const uint8_t* const base = c.p;
        if (k.carry != 0) {
            *c.o++ = *c.p++;
            k = Carry{};
        }
        if (c.p[0] > (COUNT_BITS | 1)) {
            stepRuns<16>(c, outEnd, end);
            continue;
        }
        stepWindow<16>(c, base, h, outEnd);
    }
    // The last 64 bytes of a line, and all of a short one (an icon's), have no room for a
    // stepped window's stores but do for a shuffled one's 16 (and one more byte, which leaves
    // the line's last token to decodeLineFast). A run of three or more next leaves them to it
    // at once: smooth data would not get through a window.
    if (end - c.p >= 32 && (k.carry != 0 || c.p[0] <= (COUNT_BITS | 2))) {
        while (outEnd - c.o >= 16 + 1 && end - c.p >= 32 && shuffleWindow<16>(c, k, h)) {
        }
        // Half a window for the last 9 to 16 bytes.
        if (outEnd - c.o >= 8 + 1 && outEnd - c.o < 16 + 1 && end - c.p >= 32) {
            shuffleWindow<8>(c, k, h);
        }
    }
    // An unfinished run is taken again by whatever comes next, and the copy of a pair's value
    // already stored is taken back.
    c.p -= k.carry;
    c.o -= k.carriedPair;
    return c;
}
#endif

Cursor decodeBlock(Cursor c, const uint8_t* outEnd, const uint8_t* end, VectorLevel level) {
#if PCX_X86
    // The AVX2 level decodes as the SSSE3 one: neither 32-byte windows nor runs stored in
    // 32-byte registers measured faster.
    if (level != VectorLevel::portable) {
        return decodeBlockSsse3(c, outEnd, end);
    }
#endif
    (void)level;
    return decodeBlockPortable(c, outEnd, end);
}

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
        // count byte go in one store, and a short run in another; either may write past its
        // end, into bytes of the line still to come. (At the portable level short lines, an
        // icon's, never reach the block loop and go all the way here.)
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

void interleaveRgb(const uint8_t* red, const uint8_t* green, const uint8_t* blue, uint8_t* row,
                   int32_t n, VectorLevel level) {
    int32_t j = 0;
#if PCX_X86
    if (level == VectorLevel::avx2) {
        interleaveAvx2(red, green, blue, row, j, n);
    }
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
    if (level == VectorLevel::avx2) {
        splitAvx2(row, p, plane, j, n);
    }
    if (level != VectorLevel::portable) {
        splitSsse3(row, p, plane, j, n);
    }
#endif
    for (; j < n; ++j) {
        plane[j] = row[3 * j + p];
    }
    (void)level;
}

int64_t encodeLine(const uint8_t* in, uint8_t* out, int32_t length) {
    return encodeLineFast(in, out, length, detectedVectorLevel());
}

int32_t decodeLine(int64_t handle, uint8_t* out, int32_t length, DecoderState& state) {
    return decodeLineFast(handle, out, length, state, detectedVectorLevel());
}

} // namespace pcx
