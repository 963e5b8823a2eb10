// Palettes: which colours a page gives the host, which colour map a saved header carries, and
// the 256-colour trailer that ends an 8-bit page.
//
//   trailer, the last 769 bytes of a page:
//   +----+------------------------------------------+
//   | 0C | 256 triples red, green, blue (768 bytes)  |
//   +----+------------------------------------------+
//
// Host entries are blue, green, red, reserved; file triples are red, green, blue.
#pragma once

#include <cstdint>

#include "Common/Pcx/layout.h"
#include "Common/Pcx/pcxheader.h"
#include "interface/records.h"

namespace pcx {

// Fill the (zeroed) 256-entry palette for a page, layout.colours entries of it. On RESULT_OK
// the file is at start + 128; ERR_SEEK when the trailer of a 256-colour page cannot be reached.
[[nodiscard]] int32_t readPagePalette(int64_t handle, const PcxHeader& header,
                                      const PageLayout& layout, uint32_t start, uint32_t end,
                                      PaletteEntry* palette);

// The header colour map for a save from a prepared image of preparedBits to targetBits.
// Sets *invert to 1 when a white-then-black palette is written black-then-white, in which case
// every row byte must be complemented.
void fillColorMap(PcxHeader& header, int32_t preparedBits, int32_t targetBits,
                  const PaletteBlock* palette, int32_t* invert);

// Write the trailer of 256 entries at the current position.
[[nodiscard]] int32_t writeTrailerPalette(int64_t handle, const PaletteBlock* palette);

} // namespace pcx
