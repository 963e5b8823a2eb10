#pragma once

#include <cstdint>

#include "interface/records.h"

namespace pcx {

// Largest width or height a header window can state: xMax = width - 1 is a signed 16-bit field.
inline constexpr int32_t MAX_WINDOW = 32768;

// Bytes of one plane line of width pixels at a target depth of 1, 4, 8 or 24, raised to even.
int32_t planeLineLength(int32_t width, int32_t targetBits);

// Build the header of a page being saved and write it at the current position. Sets *invert
// (0 or 1) before writing.
[[nodiscard]] int32_t writeHeader(int64_t handle, const BitmapDescriptor* prepared,
                                  int32_t targetBits, int32_t* invert, const PaletteBlock* palette);

// The body of fltSave.
[[nodiscard]] int32_t savePage(SaveRequest* request);

} // namespace pcx
