// Planes to pixels and back: the loader's merges of a row's plane lines (the interleave of a
// 24-bit line's three planes into RGB triples, the spread of two 1-bit planes into 2-bit pixels,
// the packing of three or four 1-bit planes into 4-bit pixels). Shuffles 16 plane bytes at a time
// with SSSE3 and 32 with AVX2, each function with its own target attribute; the rest a plane byte
// at a time.
#include <array>
#include <cstdint>
#include <cstring>

#include "Common/Pcx/rle_fast.h"
#include "Common/Pcx/rle_fast_block.h"

#if PCX_X86
#include <immintrin.h>
#endif

namespace pcx {
namespace {

// The pixels of one plane byte, leftmost in its top bit, each put at bit 0 of its field of the
// merged row: FIELD bits wide, the word's bytes in the order they are stored.
template <class Word, int FIELD> constexpr std::array<Word, 256> pixelFields() {
    // Pixels that share one stored byte: 4 for 2-bit fields, 2 for 4-bit ones. One plane byte thus
    // grows to FIELD bytes, which Word must be wide enough to hold.
    constexpr int PER_BYTE = 8 / FIELD;
    std::array<Word, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t fields = 0;
        for (int i = 0; i < 8; ++i) {
            const uint32_t bit = (b >> (7 - i)) & 1u;
            // The first term picks the stored byte, the second the field in it, counted down from
            // the top because the leftmost pixel goes highest. With FIELD 2, b = 0x90 sets pixels
            // 0 and 3: shifts 6 and 0, giving 0x41. With FIELD 4 the same pixels shift by 4 and 8,
            // giving 0x0110, stored as the bytes 10 01 00 00.
            fields |= bit << (8 * (i / PER_BYTE) + FIELD * (PER_BYTE - 1 - i % PER_BYTE));
        }
        table[b] = static_cast<Word>(fields);
    }
    return table;
}
constexpr auto TWO_BIT_FIELDS = pixelFields<uint16_t, 2>();
constexpr auto FOUR_BIT_FIELDS = pixelFields<uint32_t, 4>();
// The two outermost pixels pin down both orders: the leftmost pixel must land in the first stored
// byte's top field, the rightmost in the last byte's bottom field.
static_assert(TWO_BIT_FIELDS[0x80] == 0x40 && TWO_BIT_FIELDS[0x01] == 0x0100);
static_assert(FOUR_BIT_FIELDS[0x80] == 0x10 && FOUR_BIT_FIELDS[0x01] == 0x01000000);

// Starts at j, so it serves both as the whole portable path and as the tail after a vector loop.
// Each field holds plane 0's bit with plane 1's bit just above it: 0x80 in both planes gives 0x40
// | 0x80 = 0xC0, a leftmost pixel of 3.
void spreadPortable(const uint8_t* p0, const uint8_t* p1, uint8_t* row, int32_t j, int32_t n) {
    for (; j < n; ++j) {
        const auto fields =
            static_cast<uint16_t>(TWO_BIT_FIELDS[p0[j]] | TWO_BIT_FIELDS[p1[j]] << 1);
        // The table word has its first pixels in the low byte, so a little-endian copy puts them
        // first in the row. The copy also spares row any alignment.
        std::memcpy(row + 2 * j, &fields, sizeof fields);
    }
}

// Like spreadPortable, this takes over at whatever j the caller has reached. Plane k supplies bit
// k of every pixel, so with three planes the top bit of each nibble stays 0 and pixels run 0..7.
void packPortable(const uint8_t* planes, int32_t stride, int32_t count, uint8_t* row, int32_t j,
                  int32_t n) {
    for (; j < n; ++j) {
        uint32_t fields = 0;
        for (int32_t k = 0; k < count; ++k) {
            // A table entry sets only the lowest bit of each nibble, so a shift of up to 3 stays
            // inside its own pixel.
            fields |= FOUR_BIT_FIELDS[planes[k * stride + j]] << k;
        }
        std::memcpy(row + 4 * j, &fields, sizeof fields);
    }
}

#if PCX_X86
// Shuffle masks: for output vector v of an interleave, the bytes taken from channel c. 0x80
// leaves a byte 0.
struct ShuffleTables {
    // Indexed by output vector, channel and byte. The nine masks lie one after another, so the
    // interleave routines load them as a flat list in which mask 3 * v + c belongs to vector v and
    // channel c.
    uint8_t interleave[3][3][16];
};
constexpr ShuffleTables SHUFFLES = [] {
    ShuffleTables t{};
    for (int v = 0; v < 3; ++v) {
        for (int c = 0; c < 3; ++c) {
            for (int q = 0; q < 16; ++q) {
                // s is the byte's place in the 48 bytes that 16 pixels fill: s % 3 is its channel
                // and s / 3 its pixel, at most 15. For v = 1, q = 0, s is 16, so the second vector
                // opens with green of pixel 5. Exactly one channel claims each place and the other
                // two leave 0 there, which is what lets the three shuffles be joined with OR.
                const int s = 16 * v + q;
                t.interleave[v][c][q] = s % 3 == c ? static_cast<uint8_t>(s / 3) : 0x80;
            }
        }
    }
    return t;
}();

// For each half of a plane byte (four pixels), the byte of the merged row it fills: its 2-bit
// fields, or the 4-bit fields of its first two pixels and of its last two.
struct HalfByteTables {
    // Sixteen entries fill one 16-byte register, so a byte shuffle with the half bytes as indices
    // looks up 16 of them at once.
    uint8_t twoBit[16];
    uint8_t fourBitFirst[16];
    uint8_t fourBitLast[16];
};
constexpr HalfByteTables HALVES = [] {
    HalfByteTables t{};
    for (uint32_t h = 0; h < 16; ++h) {
        // The half is moved to the top of a plane byte, where its pixels fill the first stored
        // bytes of the word. The lower half gives the same patterns further on, so one set of
        // tables serves both. For h = 9 the entries are 0x41, 0x10 and 0x01.
        t.twoBit[h] = static_cast<uint8_t>(TWO_BIT_FIELDS[h << 4]);
        t.fourBitFirst[h] = static_cast<uint8_t>(FOUR_BIT_FIELDS[h << 4]);
        t.fourBitLast[h] = static_cast<uint8_t>(FOUR_BIT_FIELDS[h << 4] >> 8);
    }
    return t;
}();

// Advances j past the plane bytes it has done and leaves fewer than 16, which the caller must
// finish.
__attribute__((target("ssse3"))) void spreadSsse3(const uint8_t* p0, const uint8_t* p1,
                                                  uint8_t* row, int32_t& j, int32_t n) {
    // Entries use even bits only, 0x55 at most, so the 16-bit shift by 1 applied to plane 1 below
    // cannot carry into the neighbouring byte.
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(HALVES.twoBit));
    // There is no byte-wise shift, so the 16-bit shift by 4 drags bits of the next byte into the
    // upper half of each index. The mask clears them; an index with bit 7 set would make the
    // shuffle return 0.
    const __m128i low = _mm_set1_epi8(0x0F);
    for (; j + 16 <= n; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + j));
        // Plane 1's fields are plane 0's a bit higher, inside each byte.
        const __m128i first = _mm_or_si128(
            _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(a, 4), low)),
            _mm_slli_epi16(_mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(b, 4), low)), 1));
        // The low half of each plane byte holds its four right-hand pixels, and so fills the
        // second of its two row bytes.
        const __m128i last =
            _mm_or_si128(_mm_shuffle_epi8(table, _mm_and_si128(a, low)),
                         _mm_slli_epi16(_mm_shuffle_epi8(table, _mm_and_si128(b, low)), 1));
        auto* out = reinterpret_cast<__m128i*>(row + 2 * j);
        // Interleaving puts each plane byte's two results side by side: plane bytes 0-7 go to the
        // first store, 8-15 to the second. The 32 bytes stored are exactly what 16 plane bytes
        // need, so nothing past row + 2n is touched.
        _mm_storeu_si128(out, _mm_unpacklo_epi8(first, last));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(first, last));
    }
}

#if PCX_AVX2
// 32 plane bytes at a time, each half of a register as the SSSE3 spread; the halves are put in
// order as they are stored.
__attribute__((target("avx2"))) void spreadAvx2(const uint8_t* p0, const uint8_t* p1, uint8_t* row,
                                                int32_t& j, int32_t n) {
    // The AVX2 byte shuffle looks up within each 128-bit half separately, so both halves need
    // their own copy of the table.
    const __m256i table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(HALVES.twoBit)));
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (; j + 32 <= n; j += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + j));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + j));
        const __m256i first = _mm256_or_si256(
            _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(a, 4), low)),
            _mm256_slli_epi16(
                _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(b, 4), low)), 1));
        const __m256i last = _mm256_or_si256(
            _mm256_shuffle_epi8(table, _mm256_and_si256(a, low)),
            _mm256_slli_epi16(_mm256_shuffle_epi8(table, _mm256_and_si256(b, low)), 1));
        // Unpacking also stays within halves: lo gets plane bytes 0-7 and 16-23, hi gets 8-15 and
        // 24-31.
        const __m256i lo = _mm256_unpacklo_epi8(first, last);
        const __m256i hi = _mm256_unpackhi_epi8(first, last);
        auto* out = reinterpret_cast<__m256i*>(row + 2 * j);
        // 0x20 joins the two lower halves (plane bytes 0-15) and 0x31 the two upper ones (16-31).
        // Storing lo and hi directly would put groups of eight plane bytes out of order.
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

#endif

// q[b] holds byte b of each plane byte's four merged bytes; plane k's fields go k bits up.
template <int COUNT>
__attribute__((target("ssse3"))) void packSsse3(const uint8_t* planes, int32_t stride, uint8_t* row,
                                                int32_t& j, int32_t n) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(HALVES.fourBitFirst));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(HALVES.fourBitLast));
    const __m128i low = _mm_set1_epi8(0x0F);
    for (; j + 16 <= n; j += 16) {
        // Zeroed because the planes are gathered by OR.
        __m128i q[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
        for (int k = 0; k < COUNT; ++k) {
            const __m128i x =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + k * stride + j));
            const __m128i top = _mm_and_si128(_mm_srli_epi16(x, 4), low);
            const __m128i bottom = _mm_and_si128(x, low);
            // The upper half of a plane byte gives pixels 0-1 and 2-3, the lower half 4-5 and 6-7.
            // Entries are at most 0x11, so even plane 3's shift gives no more than 0x88 and stays
            // in its byte.
            q[0] = _mm_or_si128(q[0], _mm_slli_epi16(_mm_shuffle_epi8(first, top), k));
            q[1] = _mm_or_si128(q[1], _mm_slli_epi16(_mm_shuffle_epi8(last, top), k));
            q[2] = _mm_or_si128(q[2], _mm_slli_epi16(_mm_shuffle_epi8(first, bottom), k));
            q[3] = _mm_or_si128(q[3], _mm_slli_epi16(_mm_shuffle_epi8(last, bottom), k));
        }
        // Two rounds of interleaving bring the four bytes of each plane byte together: bytes
        // first, into pairs q0 q1 and q2 q3, then 16-bit pairs, into q0 q1 q2 q3. The front and
        // back pair covers plane bytes 0-7, front2 and back2 cover 8-15.
        const __m128i front = _mm_unpacklo_epi8(q[0], q[1]);
        const __m128i back = _mm_unpacklo_epi8(q[2], q[3]);
        const __m128i front2 = _mm_unpackhi_epi8(q[0], q[1]);
        const __m128i back2 = _mm_unpackhi_epi8(q[2], q[3]);
        auto* out = reinterpret_cast<__m128i*>(row + 4 * j);
        // Each store holds four plane bytes' worth of pixels, in the order 0-3, 4-7, 8-11, 12-15.
        _mm_storeu_si128(out, _mm_unpacklo_epi16(front, back));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(front, back));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(front2, back2));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(front2, back2));
    }
}

#if PCX_AVX2
// 32 plane bytes at a time, each half of a register as the SSSE3 packing.
template <int COUNT>
__attribute__((target("avx2"))) void packAvx2(const uint8_t* planes, int32_t stride, uint8_t* row,
                                              int32_t& j, int32_t n) {
    const __m256i first = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(HALVES.fourBitFirst)));
    const __m256i last = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(HALVES.fourBitLast)));
    const __m256i low = _mm256_set1_epi8(0x0F);
    // Up to 31 plane bytes remain afterwards; packNibbles lets the SSSE3 loop take 16 of them if
    // it can.
    for (; j + 32 <= n; j += 32) {
        __m256i q[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
        for (int k = 0; k < COUNT; ++k) {
            const __m256i x =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes + k * stride + j));
            const __m256i top = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
            const __m256i bottom = _mm256_and_si256(x, low);
            q[0] = _mm256_or_si256(q[0], _mm256_slli_epi16(_mm256_shuffle_epi8(first, top), k));
            q[1] = _mm256_or_si256(q[1], _mm256_slli_epi16(_mm256_shuffle_epi8(last, top), k));
            q[2] = _mm256_or_si256(q[2], _mm256_slli_epi16(_mm256_shuffle_epi8(first, bottom), k));
            q[3] = _mm256_or_si256(q[3], _mm256_slli_epi16(_mm256_shuffle_epi8(last, bottom), k));
        }
        const __m256i front = _mm256_unpacklo_epi8(q[0], q[1]);
        const __m256i back = _mm256_unpacklo_epi8(q[2], q[3]);
        const __m256i front2 = _mm256_unpackhi_epi8(q[0], q[1]);
        const __m256i back2 = _mm256_unpackhi_epi8(q[2], q[3]);
        // Per half: plane bytes 0-3, 4-7, 8-11 and 12-15 of its 16.
        const __m256i a = _mm256_unpacklo_epi16(front, back);
        const __m256i b = _mm256_unpackhi_epi16(front, back);
        const __m256i c = _mm256_unpacklo_epi16(front2, back2);
        const __m256i d = _mm256_unpackhi_epi16(front2, back2);
        auto* out = reinterpret_cast<__m256i*>(row + 4 * j);
        // The lower halves of a, b, c and d hold plane bytes 0-15 and the upper halves 16-31, so
        // both lower pairs are stored before either upper pair.
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(c, d, 0x20));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(a, b, 0x31));
        _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(c, d, 0x31));
    }
}

#endif

__attribute__((target("ssse3,popcnt"))) void interleaveSsse3(const uint8_t* red,
                                                             const uint8_t* green,
                                                             const uint8_t* blue, uint8_t* row,
                                                             int32_t& j, int32_t n) {
    const auto* masks = reinterpret_cast<const __m128i*>(&SHUFFLES.interleave[0][0][0]);
    __m128i m[9];
    for (int k = 0; k < 9; ++k) {
        m[k] = _mm_loadu_si128(masks + k);
    }
    // Reads 16 bytes of each channel and writes exactly 48 of the row, so the loop needs no spare
    // room behind any buffer.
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
        // The lower halves of y[0], y[1], y[2] are the 48 row bytes of pixels 0-15, the upper
        // halves those of pixels 16-31. The stores therefore go y0 low, y1 low; y2 low, y0 high;
        // y1 high, y2 high. The selector 0x30 in the middle one takes the low half of its first
        // operand and the high half of its second.
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(y[0], y[1], 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(y[2], y[0], 0x30));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(y[1], y[2], 0x31));
    }
}

#endif

#endif

} // namespace

void interleaveRgb(const uint8_t* red, const uint8_t* green, const uint8_t* blue, uint8_t* row,
                   int32_t n, VectorLevel level) {
    // Shared progress: each stage goes on from where the one before stopped. At the AVX2 level 50
    // pixels go as 32, then 16, then 2 singly; an n of 0 or less does nothing.
    int32_t j = 0;
#if PCX_X86
#if PCX_AVX2
    if (level == VectorLevel::avx2) {
        interleaveAvx2(red, green, blue, row, j, n);
    }
#endif
    // Not an else: the AVX2 level comes through here too, for a remainder of 16 or more, and for
    // the whole line where the AVX2 code is not built.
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

void spreadTwoPlanes(const uint8_t* p0, const uint8_t* p1, uint8_t* row, int32_t n,
                     VectorLevel level) {
    int32_t j = 0;
#if PCX_X86
#if PCX_AVX2
    if (level == VectorLevel::avx2) {
        spreadAvx2(p0, p1, row, j, n);
    }
#endif
    if (level != VectorLevel::portable) {
        spreadSsse3(p0, p1, row, j, n);
    }
#endif
    (void)level;
    // Does the whole line at the portable level, otherwise the last 0 to 15 plane bytes.
    spreadPortable(p0, p1, row, j, n);
}

void packNibbles(const uint8_t* planes, int32_t stride, int32_t count, uint8_t* row, int32_t n,
                 VectorLevel level) {
    int32_t j = 0;
#if PCX_X86
#if PCX_AVX2
    if (level == VectorLevel::avx2) {
        // The plane count becomes a template argument here. Anything but 3 runs the four-plane
        // version, which reads a fourth line at planes + 3 * stride, so count must be 3 or 4 as
        // the declaration says.
        count == 3 ? packAvx2<3>(planes, stride, row, j, n)
                   : packAvx2<4>(planes, stride, row, j, n);
    }
#endif
    if (level != VectorLevel::portable) {
        count == 3 ? packSsse3<3>(planes, stride, row, j, n)
                   : packSsse3<4>(planes, stride, row, j, n);
    }
#endif
    (void)level;
    packPortable(planes, stride, count, row, j, n);
}

} // namespace pcx
