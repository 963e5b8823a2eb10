// The saver's split of a 24-bit row (RGB triples) into the three plane lines it codes, one pass
// over the row for all three. Every level gives the same bytes; tests run each level this CPU
// runs against the portable one.
#pragma once

#include <cstdint>

#include "Common/Pcx/rle_fast.h"

namespace pcx {

// red[j], green[j], blue[j] = row[3j], row[3j + 1], row[3j + 2] for j < n. Writes n bytes of
// each plane and reads 3n bytes of the row, nothing beyond.
using SplitRgb = void (*)(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue,
                          int32_t n);

// The split for a level, the one place it is chosen; the saver asks once a page.
[[nodiscard]] SplitRgb splitRgbFor(VectorLevel level);

} // namespace pcx
