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

// flatten comes before any conversion, so every host that converts takes it from here too.
#include "host/client/background.h"
#include "host/client/colours.h"
#include "host/client/image.h"
#include "host/client/limits.h"
#include "host/client/save.h"

namespace pcxhost {

// Turns a source image into rows of the target depth, one row at a time, for the save
// callbacks: the prepare callback makes one (choosing the palette, quantizing when needed),
// the row callback asks it for each row. Rows are 1 and 4 bits packed from the top bit, 8 bits
// one index a byte, 24 bits red, green, blue; each bytesPerLine() bytes, padding zero.
class RowConverter {
  public:
    // bits 1, 4, 8 or 24. A palette that fits the depth is kept exactly; more colours are
    // quantized (quantize) to 16 or 256, or to black and white for 1 bit. Throws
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
    bool wholeRow(int32_t y, uint8_t* out) const;
    void pixelRow(int32_t y, uint8_t* out) const;
    void ditherRow(int32_t y, uint8_t* out);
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

// 1 for a black-and-white source, 8 for palette or grey, 24 for colour.
int32_t defaultBits(const Image& image);

} // namespace pcxhost
