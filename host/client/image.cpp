// Images in memory: a pixel's colour, its grey level, and samples split into channels.
#include "host/client/image.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
    // pieces of one pixel are the pixels unlike both neighbours.
    constexpr size_t WORD = 8;
    constexpr size_t SAME_WORDS = 4; // a run of a full piece holds at least five such words
    if (width < SAME_WORDS * WORD) {
        addExact(row, width);
        return;
    }
    size_t same = 0;
    for (size_t x = 1; x + WORD < width; x += WORD) {
        same = word(row + x) == word(row + x - 1) ? same + 1 : 0;
        if (same == SAME_WORDS) {
            addExact(row, width);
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

void GreyRuns::addExact(const uint8_t* row, size_t width) {
    constexpr size_t MOST = 63; // pixels of one piece
    // Without a branch on the pixels, which are mostly runs of one in a noisy scan: a pixel
    // starts a piece when it is a whole number of pieces into its run, and the pixel before
    // was a piece of its own when it started one and this one starts another.
    size_t runStart = 0;
    size_t startedBefore = 0;
    uint8_t before = row[0];
    uint64_t pieces = 0;
    uint64_t grey = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t level = row[x];
        // x when the level changes, else 0: the run's start is the latest of these.
        runStart = std::max(runStart, x * static_cast<size_t>(level != before));
        const size_t starts = (x - runStart) % MOST == 0 ? 1 : 0;
        pieces += starts;
        singles_[x % LANES][before] += startedBefore & starts;
        grey |= notBlackOrWhite(level);
        startedBefore = starts;
        before = level;
    }
    singles_[width % LANES][before] += startedBefore; // the last pixel
    pieces_ += pieces;
    blackAndWhite_ = blackAndWhite_ && grey == 0;
}

uint64_t GreyRuns::singles(size_t level) const {
    uint64_t sum = 0;
    for (const auto& lane : singles_) {
        sum += lane[level];
    }
    return sum;
}

uint8_t luminance(Rgb colour) {
    return static_cast<uint8_t>((299 * colour.red + 587 * colour.green + 114 * colour.blue + 500) /
                                1000);
}

} // namespace pcxhost
