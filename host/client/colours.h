// Colour tables for saving: the distinct colours of an image counted, a palette's index of
// every colour, the palette of a grey page, and quantizing to fewer colours.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

// A 24-bit colour's key for the open-addressed tables below.
inline uint32_t colourKey(const uint8_t* rgb) {
    return uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
}

// Where key sits in an open-addressed table of 2^Bits keys, or the free slot (a key of free,
// above every colour) where it would go; the home slot is the top bits of a multiplicative
// hash, and probing goes on to the next slot.
template <uint32_t Bits> uint32_t keySlot(const uint32_t* keys, uint32_t key, uint32_t free) {
    uint32_t at = (key * 2654435761u) >> (32 - Bits);
    while (keys[at] != key && keys[at] != free) {
        at = (at + 1) & ((1u << Bits) - 1);
    }
    return at;
}

// The distinct colours of an image as they are met, counted, up to a limit of 256. An
// open-addressed table of 4096 slots, a sixteenth full at most, so that nearly every pixel
// finds its colour at the first slot it tries, small enough to stay in the first-level cache
// while an image goes through it, and nothing to map in for a small image.
class ColourTable {
  public:
    explicit ColourTable(size_t limit);
    // Counts the colour; false once there are more than limit colours.
    bool add(Rgb colour) {
        const uint8_t rgb[3] = {colour.red, colour.green, colour.blue};
        return addRgb(rgb, 1);
    }
    // The same for pixels given as red, green, blue samples.
    bool addRgb(const uint8_t* rgb, size_t pixels);
    const std::vector<Rgb>& colours() const { return colours_; }
    // The colours, the most used first (ties in order of first appearance): at 8 bits an index
    // below 0xC0 codes in one byte and any other in two.
    std::vector<Rgb> mostUsedFirst() const;

  private:
    static constexpr uint32_t BITS = 12;
    static constexpr uint32_t SLOTS = 1u << BITS;
    static constexpr uint32_t FREE = ~uint32_t{0}; // above every key
    static uint32_t key(const uint8_t* rgb) { return colourKey(rgb); }
    // The key's slot, or the free slot where it would go.
    uint32_t slot(uint32_t key) const { return keySlot<BITS>(keys_.data(), key, FREE); }
    // Neighbouring pixels count into different lanes, so that a run of one colour does not
    // wait on its own count's last store.
    static constexpr size_t LANES = 4;
    size_t limit_;
    std::array<uint32_t, SLOTS> keys_; // FREE, or the colour of the slot
    std::array<uint8_t, SLOTS> indexes_{};
    std::vector<Rgb> colours_;
    // Pixels of each index in each lane (a page has fewer than 2^32).
    std::array<std::array<uint32_t, 256>, LANES> uses_{};
};

// The index of each colour of a palette of at most 256 colours, for the rows that look every
// pixel up: a direct table over every 24-bit colour, one load a pixel and no branch on its
// colour. It is allocated untouched, so that only the pages of the palette's colours are made.
class ColourIndex {
  public:
    // pixels: how many the table will look up. A small page takes a small open-addressed table
    // instead of the direct one, whose pages cost a fault for each colour's first look-up.
    explicit ColourIndex(const std::vector<Rgb>& palette, uint64_t pixels = ~uint64_t{0});
    // The colour's index, or 0 for one not in the palette.
    uint8_t find(const uint8_t* rgb) const {
        const uint32_t key = colourKey(rgb);
        if (indexes_) {
            return indexes_[key];
        }
        const uint32_t at = keySlot<SMALL_BITS>(keys_.data(), key, FREE);
        return keys_[at] == key ? smallIndexes_[at] : 0;
    }
    uint8_t find(Rgb colour) const {
        const uint8_t rgb[3] = {colour.red, colour.green, colour.blue};
        return find(rgb);
    }

  private:
    struct Free {
        void operator()(uint8_t* table) const;
    };
    std::unique_ptr<uint8_t[], Free> indexes_; // the direct table, or null for a small page
    // A small page's table: four slots a colour at most, so probes stay short.
    static constexpr uint32_t SMALL_BITS = 10;
    static constexpr uint32_t SMALL_SLOTS = 1u << SMALL_BITS;
    static constexpr uint32_t FREE = ~uint32_t{0};
    std::vector<uint32_t> keys_;
    std::vector<uint8_t> smallIndexes_;
};

// The distinct colours of the image, or nullopt when there are more than limit; for 256 (a
// palette of 8 bits) the most used first, else in order of first appearance.
std::optional<std::vector<Rgb>> distinctColours(const Image& image, size_t limit);

// The distinct colours of a streamed 24-bit source, read through once, or nullopt when there
// are more than limit; for 256 the most used first, else in order of first appearance.
// Throws Failure.
std::optional<std::vector<Rgb>> streamedColours(const SourceLayout& layout, size_t limit);

// The palette of a grey page at 8 bits, and the index each level takes: the grey ramp, index
// and level alike, which some readers (Pillow) alone take for a grey page, unless it codes more
// than 1% larger than the levels with the most one-pixel pieces first, the order that codes
// smallest. Every entry is grey either way; pages of black and white alone keep the ramp.
struct GreyOrder {
    std::vector<Rgb> palette;
    std::array<uint8_t, 256> indexOf{};
    bool ramp = true;
};
GreyOrder greyOrder(const GreyRuns& runs);

// libimagequant's palette of at most colours and one index a pixel, or where the library
// cannot be loaded medianCutQuantize's (quantize.h). Throws std::runtime_error when
// libimagequant fails.
std::vector<uint8_t> quantize(const Image& image, int colours, bool dither,
                              std::vector<Rgb>& palette);

} // namespace pcxhost
