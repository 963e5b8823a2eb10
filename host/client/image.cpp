// Images in memory: a pixel's colour, its grey level, and samples split into channels.
#include "host/client/image.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Common/Pcx/cpufeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PCX_HOST_X86 1
#else
#define PCX_HOST_X86 0
#endif

namespace pcxhost {

Rgb Image::colour(size_t pixel) const {
    switch (kind) {
    case Kind::Palette: {
        const uint8_t index = pixels[pixel];
        return index < palette.size() ? palette[index] : Rgb{};
    }
    case Kind::Grey:
        return {pixels[pixel], pixels[pixel], pixels[pixel]};
    case Kind::Rgb:
        break;
    }
    return {pixels[3 * pixel], pixels[3 * pixel + 1], pixels[3 * pixel + 2]};
}

void splitChannels(Image& image, const std::vector<uint8_t>& samples, int channels) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    const int colourChannels = (channels == 2 || channels == 1) ? 1 : 3;
    const bool hasAlpha = channels == 2 || channels == 4;
    image.pixels.resize(count * colourChannels);
    if (hasAlpha) {
        image.alpha.resize(count);
    }
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < colourChannels; ++c) {
            image.pixels[i * colourChannels + c] = samples[i * channels + c];
        }
        if (hasAlpha) {
            image.alpha[i] = samples[i * channels + colourChannels];
        }
    }
}

namespace {

// Bytes loaded as words are taken apart lowest first.
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t TOP_BITS = 0x8080808080808080ull;

uint64_t word(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Not zero unless level is 0 or 255.
uint64_t notBlackOrWhite(uint8_t level) {
    return (level + 1u) & 0xFEu;
}

// The top bit of each byte of value that is not zero.
uint64_t nonZero(uint64_t value) {
    return (((value & LOW_BITS) + LOW_BITS) | value) & TOP_BITS;
}

} // namespace

void GreyRuns::add(const uint8_t* row, size_t width) {
    // Eight pixels at a time (bytes in memory order) where no 32 pixels in a row share a
    // level: every run is then shorter than a piece, so the pieces are the runs, and the
    // pieces of one pixel are the pixels unlike both neighbours. Rows with long runs go a run
    // at a time, which costs a branch per run, mostly foreseen there.
    constexpr size_t WORD = 8;
    constexpr size_t SAME_WORDS = 4; // a run of a full piece holds at least five such words
    if (width < SAME_WORDS * WORD) {
        addRuns(row, width);
        return;
    }
    size_t same = 0;
    for (size_t x = 1; x + WORD < width; x += WORD) {
        same = word(row + x) == word(row + x - 1) ? same + 1 : 0;
        if (same == SAME_WORDS) {
            addRuns(row, width);
            return;
        }
    }
    uint64_t runs = 1;
    singles_[0][row[0]] += row[1] != row[0] ? 1 : 0;
    uint64_t grey = notBlackOrWhite(row[0]);
    size_t x = 1;
    for (; x + WORD < width; x += WORD) {
        const uint64_t here = word(row + x);
        const uint64_t starts = nonZero(here ^ word(row + x - 1));
        const uint64_t alone = starts & nonZero(here ^ word(row + x + 1));
        // The top bits moved to the bottom of each byte and summed into the top byte: a count
        // without the library call that std::popcount is without a popcnt instruction.
        runs += ((starts >> 7) * 0x0101010101010101ull) >> 56;
        // Unrolled, so that every shift is by a constant.
#pragma GCC unroll 8
        for (size_t i = 0; i < WORD; ++i) {
            singles_[i % LANES][(here >> (8 * i)) & 0xFF] += (alone >> (8 * i + 7)) & 1;
        }
        // Each byte against its own top bit spread over it: zero for 0x00 and 0xFF alone.
        grey |= here ^ (((here & TOP_BITS) >> 7) * 0xFF);
    }
    for (; x < width; ++x) {
        const bool starts = row[x] != row[x - 1];
        const bool ends = x + 1 == width || row[x] != row[x + 1];
        runs += starts ? 1 : 0;
        singles_[x % LANES][row[x]] += starts && ends ? 1 : 0;
        grey |= notBlackOrWhite(row[x]);
    }
    pieces_ += runs;
    blackAndWhite_ = blackAndWhite_ && grey == 0;
}

void GreyRuns::addRuns(const uint8_t* row, size_t width) {
    constexpr size_t MOST = 63; // pixels of one piece
    constexpr size_t WORD = 8;
    uint64_t grey = 0;
    for (size_t x = 0; x < width;) {
        const uint8_t level = row[x];
        const uint64_t levels = level * 0x0101010101010101ull;
        size_t end = x + 1;
        while (end + WORD <= width && word(row + end) == levels) {
            end += WORD;
        }
        while (end < width && row[end] == level) {
            ++end;
        }
        const size_t run = end - x;
        pieces_ += (run + MOST - 1) / MOST;
        singles_[0][level] += run % MOST == 1 ? 1 : 0;
        grey |= notBlackOrWhite(level);
        x = end;
    }
    blackAndWhite_ = blackAndWhite_ && grey == 0;
}

uint64_t GreyRuns::singles(size_t level) const {
    uint64_t sum = 0;
    for (const auto& lane : singles_) {
        sum += lane[level];
    }
    return sum;
}

namespace {

void greyLevelsPlain(const uint8_t* rgb, size_t width, uint8_t* levels) {
    const GreyShares& shares = GREY_SHARES;
    for (size_t x = 0; x < width; ++x, rgb += 3) {
        levels[x] = static_cast<uint8_t>(shares.sum(rgb) >> 32);
    }
}

#if PCX_HOST_X86
// (299 r + 587 g + 114 b + 500) / 8 of the four pixels whose 12 bytes start at rgb, as 32 bits
// each; 16 bytes are read. Each pixel's samples are spread to 16 bits with a zero after them,
// so that one multiply-add gives 299 r + 587 g and 114 b, summed by a horizontal add.
__attribute__((target("ssse3"))) __m128i eighths(const uint8_t* rgb) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i weights = _mm_setr_epi16(299, 587, 114, 0, 299, 587, 114, 0);
    const __m128i samples =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb)), spread);
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(samples, _mm_setzero_si128()), weights);
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(samples, _mm_setzero_si128()), weights);
    return _mm_srli_epi32(_mm_add_epi32(_mm_hadd_epi32(low, high), _mm_set1_epi32(500)), 3);
}

// Sixteen pixels a step. The rounded division by 1000 is a division by 8 (after which every
// sum fits 15 bits) and then by 125, as the high half of a product with 33555 shifted by 6:
// 33555 = ceil(2^22 / 125), and its excess over 2^22 / 125, times the largest eighth, stays
// below one.
__attribute__((target("ssse3"))) void greyLevelsSsse3(const uint8_t* rgb, size_t width,
                                                      uint8_t* levels) {
    const __m128i reciprocal = _mm_set1_epi16(static_cast<int16_t>(33555));
    size_t x = 0;
    // The step's last load reads 4 bytes past its pixels: two more pixels must follow.
    for (; x + 18 <= width; x += 16, rgb += 48) {
        const __m128i first = _mm_packs_epi32(eighths(rgb), eighths(rgb + 12));
        const __m128i second = _mm_packs_epi32(eighths(rgb + 24), eighths(rgb + 36));
        const __m128i a = _mm_srli_epi16(_mm_mulhi_epu16(first, reciprocal), 6);
        const __m128i b = _mm_srli_epi16(_mm_mulhi_epu16(second, reciprocal), 6);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + x), _mm_packus_epi16(a, b));
    }
    greyLevelsPlain(rgb, width - x, levels + x);
}
#endif

} // namespace

void greyLevels(const uint8_t* rgb, size_t width, uint8_t* levels) {
#if PCX_HOST_X86
    if (pcx::cpuFeatures().ssse3) {
        greyLevelsSsse3(rgb, width, levels);
        return;
    }
#endif
    greyLevelsPlain(rgb, width, levels);
}

uint8_t luminance(Rgb colour) {
    return static_cast<uint8_t>((299 * colour.red + 587 * colour.green + 114 * colour.blue + 500) /
                                1000);
}

} // namespace pcxhost
