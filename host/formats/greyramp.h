// The palette that PNG, TIFF and PDF store as grey levels instead of a palette.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/client/image.h"

namespace pcxhost {

// Whether every index of the page's depth (8 bits at most) is its own grey level, black first
// and white last.
inline bool greyRamp(const PageLayout& layout) {
    if (layout.bits > 8 || layout.palette.size() < (size_t{1} << layout.bits)) {
        return false;
    }
    const uint32_t top = (1u << layout.bits) - 1;
    for (uint32_t i = 0; i <= top; ++i) {
        const auto level = static_cast<uint8_t>(i * 255 / top);
        if (layout.palette[i] != Rgb{level, level, level}) {
            return false;
        }
    }
    return true;
}

} // namespace pcxhost
