// The client's own colour quantizer, for where libimagequant cannot be loaded (the WebAssembly
// module always, a machine without the library): median cut, then Floyd-Steinberg.
#pragma once

#include <cstdint>
#include <vector>

#include "host/client/image.h"

namespace pcxhost {

// A palette of at most colours entries and one index a pixel, in the shape of quantize (in
// colours.h). The palette is chosen by median cut over a histogram of the image (its distinct
// colours where there are at most 32768, else cells of 5 bits a channel): the box of cells
// with the largest squared error is cut at its pixels' median along its channel of most
// variance, until there are colours boxes, each entry its pixels' mean. Each pixel then takes
// its nearest entry; with dither, its error is diffused Floyd-Steinberg along rows taken in
// alternate directions. Deterministic, and its tables are of fixed size whatever the image's
// (besides the indexes, two rows of error); throws std::bad_alloc only.
std::vector<uint8_t> medianCutQuantize(const Image& image, int colours, bool dither,
                                       std::vector<Rgb>& palette);

} // namespace pcxhost
