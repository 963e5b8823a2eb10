// Colour conversion for saving: the filter converts nothing, so every source is brought here
// to the exact layout of the target depth before the save callbacks hand it over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/imageio.h"

namespace pcxtool {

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
    std::vector<uint8_t> quantized_;                  // Quantized: one index a pixel
    std::vector<float> errors_;                       // Dither: this row's and the next row's error
    std::vector<std::pair<uint32_t, uint8_t>> exact_; // Exact: sorted colour keys to indexes
};

// The rows of a raw PNM at the depth its samples already have, read from the file as the save
// asks for them: P6 as 24 bits, P5 as 8-bit grey, P4 as 1 bit black and white. Rows and
// palette are exactly those RowConverter makes of the whole image at that depth.
class RawRowConverter {
  public:
    // Whether a raw PNM saved at bits (0: its default depth) can take this path.
    static bool takes(const RawSource& pnm, int32_t bits);
    explicit RawRowConverter(const RawSource& pnm); // throws Failure
    int32_t bits() const { return bits_; }
    int32_t bytesPerLine() const { return bytesPerLine_; }
    const std::vector<Rgb>& palette() const { return palette_; }
    void row(int32_t y, uint8_t* out); // throws Failure

  private:
    RawRows rows_;
    int32_t bits_;
    int32_t bytesPerLine_;
    std::vector<Rgb> palette_;
};

// "#rrggbb", "rrggbb", "r,g,b", "white" or "black"; nullopt for anything else.
std::optional<Rgb> parseColour(const std::string& text);

// Drop an alpha channel that holds nothing but opaque pixels; blend the others over the
// background, or throw a Failure that says how to get past it.
void flatten(Image& image, const std::optional<Rgb>& background, const std::string& name);

// 1 for a black-and-white source, 8 for palette or grey, 24 for colour.
int32_t defaultBits(const Image& image);

} // namespace pcxtool
