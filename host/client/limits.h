// The limits every host holds a page to, and their checks: each refusal is the one Failure with
// the same words whichever host meets the page.
//
//   a side           1 .. 32768 pixels   the window holds width - 1 and height - 1 as i16
//   a plane line     at most 32767 bytes bytesPerLine is i16, and a saved line is even
//   a resolution     1 .. 32767 dpi      hDpi and vDpi are i16; 0 (or less) is unknown
//   pixels           178956970 unless the host is told otherwise: a 24-bit page of that many
//                    is an image of 512 MiB
//   pages            1023                the page table's slots (Common/Pcx/layout.h)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common/Pcx/layout.h"
#include "Common/Pcx/saver.h"
#include "host/client/failure.h"
#include "interface/records.h"

namespace pcxhost {

// Larger than any PCX page can be saved, small enough that width x height x 4 stays far below
// the address space.
inline constexpr uint32_t MAX_SIDE = pcx::MAX_WINDOW;
inline constexpr int64_t MAX_LINE_BYTES = 32767;
inline constexpr int32_t MAX_DPI = 32767;
inline constexpr uint64_t DEFAULT_MAX_PIXELS = 178956970;
inline constexpr int32_t MAX_PAGES = pcx::MAX_PAGES;

// A page's resolution across and down. ImageMagick and GraphicsMagick write 0 x 0 dpi on every
// page: a resolution is known only when both are at least 1. An output that must carry one
// (TIFF, PDF's page size, the Python page, an encoded page) takes an unknown one as 72 x 72;
// an output where it is optional (PNG's pHYs, the desktop loaders' x-dpi and y-dpi) carries
// none rather than a wrong one.
struct Resolution {
    int32_t x = 0;
    int32_t y = 0;
};
inline constexpr int32_t UNKNOWN_DPI_AS = 72;
constexpr bool knownResolution(int32_t x, int32_t y) {
    return x > 0 && y > 0;
}
constexpr Resolution writtenResolution(int32_t x, int32_t y) {
    return knownResolution(x, y) ? Resolution{x, y} : Resolution{UNKNOWN_DPI_AS, UNKNOWN_DPI_AS};
}

// The most pixels a page or source image may have (0: no limit), and how the host's user
// raises it ("--max-pixels N"; empty where the host has no way).
struct PixelLimit {
    uint64_t most = DEFAULT_MAX_PIXELS;
    std::string_view raisedBy;
};

// The process's own limit, for a host that sets it once at start-up before any work (pcxtool);
// DEFAULT_MAX_PIXELS with no way to raise it until then.
void setPixelLimit(const PixelLimit& limit);
const PixelLimit& pixelLimit();

// Throws the Failure for a page (page above 0) or source image (page 0) of more pixels than
// the limit, before anything of it is read or written.
void requirePixels(const std::string& file, int32_t page, int64_t width, int64_t height,
                   const PixelLimit& limit);
// The same against the process's limit.
void requirePixels(const std::string& file, int32_t page, int64_t width, int64_t height);

// Throws the Failure for a page of no pixels, before any buffer is sized from it.
void requireDrawable(const std::string& file, int32_t page, const FileInfo& info);

// The Failure for more pages than a DCX file holds: pages of them, or, when orMore, at least
// that many (a source whose pages are not counted past the limit).
Failure tooManyPages(const std::string& file, int64_t pages, bool orMore = false);

// What is wrong with the sides of a source image no page can have (none, or more than
// MAX_SIDE), in words that follow "not a readable ... image: "; empty when they fit.
std::string sidesProblem(int64_t width, int64_t height);

// Throws the Failure for a page PCX cannot hold at bits (1, 4, 8 or 24): a side of no pixels
// or more than MAX_SIDE, or a plane line longer than MAX_LINE_BYTES. Checked before any pixel
// is read.
void requireWritable(const std::string& name, int32_t page, int64_t width, int64_t height,
                     int32_t bits);

} // namespace pcxhost
