// What the two PNG writers share: how a page is stored, and the streamed writer for pages too
// big to hold whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/client/image.h"

namespace pcxhost {

// A page as PNG stores it: palette pages indexed at their own depth (a grey ramp as grey
// levels of that depth, without a palette), 24-bit pages as 8-bit RGB.
struct PngPlan {
    uint8_t bitDepth = 0;
    uint8_t colourType = 0; // 0 grey, 2 RGB, 3 palette, as the PNG header codes them
    int paletteCount = 0;   // entries of layout.palette in PLTE, for colour type 3
    size_t rowBytes = 0;    // a row as the sink receives it, without the filter byte
};
PngPlan pngPlan(const PageLayout& layout);

// Pixels per metre, rounded, so the page's resolution comes back on the way to PCX.
uint32_t pngPixelsPerMetre(int32_t dpi);

// The page streamed a row at a time through libpng and zlib: memory independent of the page.
std::unique_ptr<ImageSink> streamedPngSink(std::FILE* out, const std::string& name);

} // namespace pcxhost
