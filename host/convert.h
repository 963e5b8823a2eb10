// Colour conversion for saving: the filter converts nothing, so every source is brought here
// to the exact layout of the target depth before the save callbacks hand it over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/imageio.h"

namespace pcxtool {

// An image in the layout the saver's rows take: 1 and 4 bits packed from the top bit, 8 bits
// one index a byte, 24 bits red, green, blue. Each row is bytesPerLine bytes, padding zero.
struct Prepared {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    int32_t bytesPerLine = 0;
    int32_t xDpi = 72;
    int32_t yDpi = 72;
    std::vector<uint8_t> rows;
    std::vector<Rgb> palette; // up to 256 entries; unused entries are black
};

// "#rrggbb", "rrggbb", "r,g,b", "white" or "black"; nullopt for anything else.
std::optional<Rgb> parseColour(const std::string& text);

// Drop an alpha channel that holds nothing but opaque pixels; blend the others over the
// background, or throw a Failure that says how to get past it.
void flatten(Image& image, const std::optional<Rgb>& background, const std::string& name);

// 1 for a black-and-white source, 8 for palette or grey, 24 for colour.
int32_t defaultBits(const Image& image);

// Convert to 1, 4, 8 or 24 bits. A palette that fits the depth is kept exactly; more colours
// are quantized (libimagequant) to 16 or 256, or to black and white for 1 bit.
Prepared prepareImage(const Image& image, int32_t bits, bool dither);

} // namespace pcxtool
