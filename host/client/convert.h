// Colour conversion for saving: the filter converts nothing, so every source is brought here
// to the exact layout of the target depth before the save callbacks hand it over.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/client/image.h"
#include "host/client/limits.h"
#include "host/client/save.h"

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

// Turns a source image into rows of the target depth, one row at a time, for the save
// callbacks: the prepare callback makes one (choosing the palette, quantizing when needed),
// the row callback asks it for each row. Rows are 1 and 4 bits packed from the top bit, 8 bits
// one index a byte, 24 bits red, green, blue; each bytesPerLine() bytes, padding zero.
class RowConverter {
  public:
    // bits 1, 4, 8 or 24. A palette that fits the depth is kept exactly; more colours are
    // quantized (libimagequant) to 16 or 256, or to black and white for 1 bit. Throws
    // std::runtime_error when quantization fails.
    RowConverter(const Image& image, int32_t bits, bool dither);
    int32_t bits() const { return bits_; }
    int32_t bytesPerLine() const { return bytesPerLine_; }
    const std::vector<Rgb>& palette() const { return palette_; } // 256 entries below 24 bits
    // Row y into out; with Floyd-Steinberg dithering the rows must come in order from 0.
    void row(int32_t y, uint8_t* out);

  private:
    enum class Method { Rgb, Indexes, Grey, Exact, Quantized, Threshold, Dither };
    void put(uint8_t* out, int32_t x, uint32_t index) const;
    const Image& image_;
    int32_t bits_;
    int32_t bytesPerLine_;
    Method method_ = Method::Rgb;
    std::vector<Rgb> palette_;
    GreyOrder grey_;                   // Grey: each level's index
    std::vector<uint8_t> quantized_;   // Quantized: one index a pixel
    std::vector<float> errors_;        // Dither: this row's and the next row's error
    std::optional<ColourIndex> exact_; // Exact: colours to indexes
};

// The rows of a streamed source read from the file as the save asks for them, at the depths
// that need no look at the whole image: bilevel rows at 1, 8 or 24 bits, grey at 8 or 24 (and
// at 1 when it holds only black and white), colour at 24, and colour at 4 or 8 bits when its
// colours fit and were counted in a first pass (streamedColours). Grey at 8 bits whose runs
// the format did not count as it found the layout (PNG) is read in at a byte a pixel, since
// its palette's order depends on them. Rows and palette are exactly those RowConverter makes
// of the whole image at that depth; fewer colours than the source has (a palette to choose)
// need the whole image.
class RawRowConverter {
  public:
    // The depth a source of this layout is saved at when asked for bits (0: its default), or
    // 0 when it cannot be streamed at that depth.
    static int32_t depth(const SourceLayout& layout, int32_t bits);
    // colours: for a colour source at 4 or 8 bits, all of its colours (streamedColours).
    RawRowConverter(std::unique_ptr<ImageSource> rows, int32_t bits,
                    const std::vector<Rgb>& colours = {});
    int32_t bits() const { return bits_; }
    int32_t bytesPerLine() const { return bytesPerLine_; }
    const std::vector<Rgb>& palette() const { return palette_; }
    void row(int32_t y, uint8_t* out); // throws Failure

  private:
    std::unique_ptr<ImageSource> rows_;
    int32_t bits_;
    int32_t bytesPerLine_;
    std::vector<Rgb> palette_;
    std::optional<ColourIndex> exact_; // a colour source at 4 or 8 bits
    GreyOrder grey_;                   // a grey source at 8 bits: each level's index
    std::unique_ptr<uint8_t[]> held_;  // its rows, when the format did not count their runs
};

// What one page is saved from: an image in memory, or a layout streamed from its file.
struct PageSource {
    Image image;                        // only its size when stream is set
    std::optional<SourceLayout> stream; // rows read from the file as the save asks for them
    std::vector<Rgb> colours;           // a streamed colour source's colours below 24 bits
    int32_t bits = 0;
    bool dither = false;
    int32_t xDpi = 72;
    int32_t yDpi = 72;
};

// The rows of a PageSource at its target depth; the converter is made when the saver
// prepares. A streamed source failing throws SourceFailure.
class ConvertedRows : public RowSource {
  public:
    explicit ConvertedRows(const PageSource& page) : page_(page) {}
    RowShape shape() const override;
    void prepare() override;
    int32_t bytesPerLine() const override;
    const std::vector<Rgb>& palette() const override;
    void row(int32_t y, uint8_t* out) override;

  private:
    const PageSource& page_;
    std::optional<RowConverter> converter_;
    std::optional<RawRowConverter> raw_;
};

// Save the page through ConvertedRows; throws Failure (SourceFailure for a failing stream).
void savePage(const std::string& file, const std::string& shownName, const PageSource& page,
              const SaveTarget& target);

// A colour name in any case, "#rgb", "#rrggbb", "rrggbb" or "r,g,b"; nullopt for anything else.
std::optional<Rgb> parseColour(const std::string& text);
// The forms parseColour reads, for messages.
std::string colourForms();

// Drop an alpha channel that holds nothing but opaque pixels; blend the others over the
// background, or throw a Failure that says how to get past it.
void flatten(Image& image, const std::optional<Rgb>& background, const std::string& name);

// 1 for a black-and-white source, 8 for palette or grey, 24 for colour.
int32_t defaultBits(const Image& image);

} // namespace pcxhost
