/*
 * Converts palettes between the host's entries and the file's triples, in both directions. On
 * loading, the page's version, colour count and product select a grey ramp, the header's colour
 * map, fixed colours or the trailer; only the trailer needs further file access, after which the
 * position returns to the rows. On saving, palettes of up to 16 colours go into the header before
 * it is written, while a 256-colour palette is written separately at the current position.
 */
#include "Common/Pcx/palette.h"

#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {
namespace {

// The reserved byte is not touched, so it keeps what the caller's zeroing gave it.
void setEntry(PaletteEntry& entry, uint8_t red, uint8_t green, uint8_t blue) {
    entry.red = red;
    entry.green = green;
    entry.blue = blue;
}

void greyRamp(PaletteEntry* palette, int32_t colours) {
    for (int32_t i = 0; i < colours; ++i) {
        // The ramp runs from 0 to 255 inclusive: 4 colours give 0, 85, 170, 255. A count of 0
        // skips the loop, and the other counts start at 2, so the divisor is never 0.
        const auto level = static_cast<uint8_t>(i * 255 / (colours - 1));
        setEntry(palette[i], level, level, level);
    }
}

void fromColorMap(PaletteEntry* palette, const PcxHeader& header, int32_t colours) {
    for (int32_t i = 0; i < colours; ++i) {
        // The map's 48 bytes hold 16 triples, so colours must not exceed 16.
        const uint8_t* triple = &header.colorMap[3 * i];
        setEntry(palette[i], triple[0], triple[1], triple[2]);
    }
}

int absoluteDifference(uint8_t a, uint8_t b) {
    return a > b ? a - b : b - a;
}

// Two colours: the header's, when it says it has a palette and the two differ visibly.
void twoColours(PaletteEntry* palette, const PcxHeader& header) {
    const uint8_t* map = header.colorMap;
    const bool described = header.paletteInfo == 1 || header.paletteInfo == 2;
    // One component differing by 5 or more is enough. The raw bytes are compared, before any
    // widening, so 0,0,0 against 1,1,1 counts as equal and gives plain black and white.
    const bool distinct = absoluteDifference(map[0], map[3]) > 4 ||
                          absoluteDifference(map[1], map[4]) > 4 ||
                          absoluteDifference(map[2], map[5]) > 4;
    if (described && distinct) {
        // Some writers store full intensity as 1.
        auto widen = [](uint8_t component) { return component == 1 ? uint8_t{255} : component; };
        setEntry(palette[0], widen(map[0]), widen(map[1]), widen(map[2]));
        setEntry(palette[1], widen(map[3]), widen(map[4]), widen(map[5]));
    } else {
        setEntry(palette[0], 0, 0, 0);
        setEntry(palette[1], 255, 255, 255);
    }
}

// The trailer 769 bytes before the page end; a grey ramp when it is missing or short.
int32_t trailerColours(int64_t handle, uint32_t start, uint32_t end, PaletteEntry* palette) {
    // The subtraction below is unsigned and would wrap to an offset near 4 GiB.
    if (end < TRAILER_BYTES) {
        return ERR_SEEK; // the trailer would begin before the file
    }
    if (kernelSeek(handle, static_cast<int64_t>(end - TRAILER_BYTES), KERNEL_SEEK_START) == -1) {
        return ERR_SEEK;
    }
    uint8_t marker = 0;
    uint8_t triples[768];
    if (kernelRead(handle, &marker, 1) == 1 && marker == TRAILER_MARKER &&
        kernelRead(handle, triples, sizeof(triples)) == sizeof(triples)) {
        for (int32_t i = 0; i < 256; ++i) {
            setEntry(palette[i], triples[3 * i], triples[3 * i + 1], triples[3 * i + 2]);
        }
    } else {
        greyRamp(palette, 256);
    }
    // The decoder reads on from the current position, so the file must go back to the first row
    // byte after the header.
    kernelSeek(handle, int64_t{start} + PCX_HEADER_BYTES, KERNEL_SEEK_START);
    return RESULT_OK;
}

void tripleFrom(uint8_t* triple, const PaletteEntry& entry) {
    triple[0] = entry.red;
    triple[1] = entry.green;
    triple[2] = entry.blue;
}

} // namespace

int32_t readPagePalette(int64_t handle, const PcxHeader& header, const PageLayout& layout,
                        uint32_t start, uint32_t end, PaletteEntry* palette) {
    const int32_t colours = layout.colours;
    // This comes before the colour count, so a 256-colour page of this version never looks for a
    // trailer.
    if (header.version == PCX_VERSION_NO_PALETTE) {
        greyRamp(palette, colours);
        return RESULT_OK;
    }
    switch (colours) {
    case 256:
        return trailerColours(handle, start, end, palette);
    case 16:
        if (layout.product == 3 && header.version == 4) {
            // The eight colours whose components are 0 or 255, then black.
            for (int32_t i = 0; i < 8; ++i) {
                // Bit 2 of the index is red, bit 1 green and bit 0 blue: index 6 gives 255, 255,
                // 0.
                setEntry(palette[i], (i & 4) ? 255 : 0, (i & 2) ? 255 : 0, (i & 1) ? 255 : 0);
            }
        } else {
            fromColorMap(palette, header, 16);
        }
        break;
    case 4:
        fromColorMap(palette, header, 4);
        break;
    case 2:
        twoColours(palette, header);
        break;
    default:
        break;
    }
    return RESULT_OK;
}

void fillColorMap(PcxHeader& header, int32_t preparedBits, int32_t targetBits,
                  const PaletteBlock* palette, int32_t* invert) {
    uint8_t* map = header.colorMap;
    // Either depth being 1 means only two palette entries matter; the remaining 14 triples keep
    // the header's zeros.
    if (preparedBits == 1 || targetBits == 1) {
        tripleFrom(&map[0], palette->entries[0]);
        tripleFrom(&map[3], palette->entries[1]);
        const bool whiteThenBlack = map[0] == 255 && map[1] == 255 && map[2] == 255 &&
                                    map[3] == 0 && map[4] == 0 && map[5] == 0;
        // Only this exact pair is swapped. The flag is set here but never cleared, so the caller
        // must zero it first, as writeHeader does.
        if (whiteThenBlack) {
            for (int32_t i = 0; i < 3; ++i) {
                map[i] = 0;
                map[3 + i] = 255;
            }
            *invert = 1;
        }
    } else if (targetBits == 4 && preparedBits == 8) {
        for (int32_t i = 0; i < 16; ++i) {
            // Sixteen even grey steps replace the image's own palette: 17 * 15 is 255, so the last
            // is full white.
            const auto level = static_cast<uint8_t>(17 * i);
            map[3 * i] = map[3 * i + 1] = map[3 * i + 2] = level;
        }
    } else if (targetBits == 4) {
        for (int32_t i = 0; i < 16; ++i) {
            tripleFrom(&map[3 * i], palette->entries[i]);
        }
    }
}

int32_t writeTrailerPalette(int64_t handle, const PaletteBlock* palette) {
    const uint8_t marker = TRAILER_MARKER;
    if (kernelWrite(handle, &marker, 1) != 1) {
        return ERR_WRITE;
    }
    uint8_t triples[768];
    for (int32_t i = 0; i < 256; ++i) {
        // Entries are converted one by one because their byte order and size differ from the
        // file's triples.
        tripleFrom(&triples[3 * i], palette->entries[i]);
    }
    if (kernelWrite(handle, triples, sizeof(triples)) != sizeof(triples)) {
        return ERR_WRITE;
    }
    return RESULT_OK;
}

} // namespace pcx
