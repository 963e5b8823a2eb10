// The 128-byte header that opens every PCX page, alone in a PCX file or inside a DCX file.
//
//   0  manufacturer  u8    10 marks a PCX page
//   1  version       u8    0..5; 3 means "no palette" (grey ramps)
//   2  encoding      u8    0 = plane lines stored as they are; any other value run-length
//   3  bitsPerPixel  u8    bits of one pixel in one plane
//   4  xMin yMin     i16   window, inclusive: width = xMax - xMin + 1
//   8  xMax yMax     i16
//  12  hDpi vDpi     i16
//  16  colorMap      48    16 triples red, green, blue
//  64  reserved      u8
//  65  planes        u8
//  66  bytesPerLine  i16   bytes of one plane line before coding
//  68  paletteInfo   i16
//  70  hScreenSize vScreenSize, then 54 bytes of filler
//
// After the header come the rows, each `planes` plane lines of `bytesPerLine` bytes (coded or
// stored), and on 256-colour pages the 769-byte palette trailer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/records.h"

namespace pcx {

inline constexpr uint8_t PCX_MANUFACTURER = 10;
inline constexpr uint8_t PCX_MAX_VERSION = 5;
inline constexpr uint8_t PCX_VERSION_NO_PALETTE = 3;
inline constexpr uint32_t PCX_HEADER_BYTES = 128;

#pragma pack(push, 1)
struct PcxHeader {
    uint8_t manufacturer;
    uint8_t version;
    uint8_t encoding;
    uint8_t bitsPerPixel;
    int16_t xMin;
    int16_t yMin;
    int16_t xMax;
    int16_t yMax;
    int16_t hDpi;
    int16_t vDpi;
    uint8_t colorMap[48];
    uint8_t reserved;
    uint8_t planes;
    int16_t bytesPerLine;
    int16_t paletteInfo;
    uint16_t hScreenSize;
    uint16_t vScreenSize;
    uint8_t filler[54];
};
#pragma pack(pop)

static_assert(offsetof(PcxHeader, manufacturer) == 0);
static_assert(offsetof(PcxHeader, version) == 1);
static_assert(offsetof(PcxHeader, encoding) == 2);
static_assert(offsetof(PcxHeader, bitsPerPixel) == 3);
static_assert(offsetof(PcxHeader, xMin) == 4);
static_assert(offsetof(PcxHeader, yMin) == 6);
static_assert(offsetof(PcxHeader, xMax) == 8);
static_assert(offsetof(PcxHeader, yMax) == 10);
static_assert(offsetof(PcxHeader, hDpi) == 12);
static_assert(offsetof(PcxHeader, vDpi) == 14);
static_assert(offsetof(PcxHeader, colorMap) == 16);
static_assert(offsetof(PcxHeader, reserved) == 64);
static_assert(offsetof(PcxHeader, planes) == 65);
static_assert(offsetof(PcxHeader, bytesPerLine) == 66);
static_assert(offsetof(PcxHeader, paletteInfo) == 68);
static_assert(offsetof(PcxHeader, hScreenSize) == 70);
static_assert(offsetof(PcxHeader, vScreenSize) == 72);
static_assert(offsetof(PcxHeader, filler) == 74);
static_assert(sizeof(PcxHeader) == PCX_HEADER_BYTES);

// Bits per pixel of the whole page: bits per plane times planes.
inline int32_t headerProduct(const PcxHeader& header) {
    return static_cast<int32_t>(header.bitsPerPixel) * static_cast<int32_t>(header.planes);
}

// How the plane lines of one row become the row the host receives.
enum class RowMerge : int32_t {
    none,       // one plane: the line is the row
    spread,     // 1 x 2: two-plane spreading, 2 bits per pixel
    nibbles,    // 1 x 3, 1 x 4: nibble packing, 4 bits per pixel
    interleave, // 8 x 3, 8 x 4: red, green, blue bytes; a fourth plane is dropped
};

// What a header says about its page's pixels. fltInfo, fltLoad and the palette rules all take
// it from pageLayout, so fltInfo never describes a page that fltLoad cannot read. The fields
// past product hold only when pageLayout (Common/Pcx/layout.h) returns RESULT_OK.
struct PageLayout {
    int32_t width = 0;  // from the window, no range test
    int32_t height = 0; // the same
    int32_t product = 0;
    int32_t colours = 0;   // palette entries: 0, 2, 4, 16 or 256
    int32_t hostDepth = 0; // bits per pixel fltInfo reports; 0 for a page it does not describe
    int32_t planes = 0;    // 1 .. 4
    int32_t lineBytes = 0; // bytes of one plane line: 1 .. 32767
    int32_t rowBytes = 0;  // bytes of the row one set of full plane lines merges into
    RowMerge merge = RowMerge::none;
    bool uncompressed = false; // encoding 0
};

// Seek to start and read the header into a zeroed record: RESULT_OK when all 128 bytes
// arrived, ERR_SEEK or ERR_READ otherwise.
[[nodiscard]] int32_t readHeaderAt(int64_t handle, uint32_t start, PcxHeader* header);

// The body of fltInfo.
[[nodiscard]] int32_t readPageInfo(const InfoRequest* request);

} // namespace pcx
