// What the PNG reader and the two writers share: how a page is stored, the row filters, how
// much a page may hold in memory, and the streamed writer for pages too big to hold whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The row filters, each as the prediction it subtracts from a byte: a is the byte one pixel
// to the left, b the one above, c the one above a (0 outside the page).
enum Filter : uint8_t { NONE, SUB, UP, AVERAGE, PAETH };

template <Filter F> inline uint8_t predict(int a, int b, int c) {
    if constexpr (F == NONE) {
        return 0;
    } else if constexpr (F == SUB) {
        return static_cast<uint8_t>(a);
    } else if constexpr (F == UP) {
        return static_cast<uint8_t>(b);
    } else if constexpr (F == AVERAGE) {
        return static_cast<uint8_t>((a + b) >> 1);
    } else {
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
}

// The bytes of rows a page may hold in memory, whole (PCXTOOL_PNG_BUFFER, 64 MiB unless set;
// 0 holds none): more than that streams, a row at a time. name is the file a wrong setting
// fails.
size_t pngHeldBytes(const std::string& name);

// Pixels per metre, rounded, so the page's resolution comes back on the way to PCX.
uint32_t pngPixelsPerMetre(int32_t dpi);

// The page streamed a row at a time through libpng and zlib: memory independent of the page.
std::unique_ptr<ImageSink> streamedPngSink(std::FILE* out, const std::string& name);

} // namespace pcxhost
