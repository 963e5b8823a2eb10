// The byte rules of pages and page tables, in the one place every reader of the bytes asks.
#include "Common/Pcx/layout.h"

#include "interface/results.h"

namespace pcx {
namespace {

inline constexpr uint8_t ENCODING_NONE = 0;
// A byte counts as a run only when both top bits are set, so BF is plain data while a pixel value
// of C0 or more has to be coded as a run: C1 C5 gives one C5.
inline constexpr uint8_t RUN_MARK = 0xC0;

// 0 means the page has no palette, and loadPage then sets none.
int32_t colourCount(int32_t product) {
    switch (product) {
    case 1:
        return 2;
    case 2:
        return 4;
    case 3:
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

// What fltInfo tells a host: three 1-bit planes are described as 16 colours, and four 8-bit
// planes not at all (hosts that want their colour planes describe those pages themselves).
int32_t hostDepth(int32_t product) {
    switch (product) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 24:
        return product;
    case 3:
        return 4;
    default:
        return 0;
    }
}

} // namespace

int32_t listedPages(const PageTable& table) {
    int32_t count = 0;
    // The bound is tested first, so slot 1023 is never read, whatever a full table holds there.
    while (count < MAX_PAGES && table.pageOffsets[count] != 0) {
        ++count;
    }
    return count;
}

uint32_t pageEndOffset(const PageTable& table, uint32_t start, uint32_t fileSize) {
    uint32_t end = fileSize;
    // Offsets may be listed in any order, so the scan cannot stop at the first larger one: with
    // 5000, 9000, 7000 and a file of 12000 bytes, the page at 5000 ends at 7000 and the one at
    // 9000 at 12000.
    for (int32_t j = 0; j < MAX_PAGES && table.pageOffsets[j] != 0; ++j) {
        uint32_t slot = table.pageOffsets[j];
        if (start < slot && slot < end) {
            end = slot;
        }
    }
    return end;
}

int32_t pageLayout(const PcxHeader& header, PageLayout* layout) {
    PageLayout& page = *layout;
    page = PageLayout{};
    // Widened before subtracting, so extreme corners cannot overflow; a reversed window gives zero
    // or a negative size.
    page.width = int32_t{header.xMax} - int32_t{header.xMin} + 1;
    page.height = int32_t{header.yMax} - int32_t{header.yMin} + 1;
    page.product = headerProduct(header);

    const int32_t bits = header.bitsPerPixel;
    const int32_t planes = header.planes;
    const int32_t length = header.bytesPerLine;
    // mergePlanes divides by the line length, so zero must not pass.
    if (planes == 0 || length <= 0) {
        return ERR_BAD_FORMAT;
    }
    // The merges read exactly these plane counts and write rows of these sizes.
    if (planes == 1) {
        // One plane passes at any depth; an odd one such as 5 leaves hostDepth 0, by which
        // readPageInfo refuses the page.
        page.merge = RowMerge::none;
        page.rowBytes = length;
    } else if (bits == 1 && planes == 2) {
        page.merge = RowMerge::spread;
        page.rowBytes = 2 * length;
    } else if (bits == 1 && planes <= 4) {
        page.merge = RowMerge::nibbles;
        page.rowBytes = 4 * length;
    } else if (bits == 8 && (planes == 3 || planes == 4)) {
        page.merge = RowMerge::interleave;
        page.rowBytes = 3 * length;
    } else {
        return ERR_BAD_FORMAT;
    }
    page.colours = colourCount(page.product);
    page.hostDepth = hostDepth(page.product);
    page.planes = planes;
    page.lineBytes = length;
    page.uncompressed = header.encoding == ENCODING_NONE;
    return RESULT_OK;
}

bool hasTrailer(const PcxHeader& header) {
    return headerProduct(header) == 8 && header.version != PCX_VERSION_NO_PALETTE;
}

int64_t linePixels(const PageLayout& layout) {
    // Recovers the bits per plane: a 1 x 4 page with 80-byte lines has 4 / 4 = 1, so 640 pixels a
    // line.
    const int32_t planeBits = layout.planes > 0 ? layout.product / layout.planes : 0;
    return planeBits > 0 ? int64_t{layout.lineBytes} * 8 / planeBits : 0;
}

bool linesHoldWidth(const PageLayout& layout) {
    return linePixels(layout) >= layout.width;
}

uint64_t planeBytes(const PageLayout& layout) {
    const uint64_t height = layout.height > 0 ? static_cast<uint64_t>(layout.height) : 0;
    return height * static_cast<uint64_t>(layout.planes) * static_cast<uint64_t>(layout.lineBytes);
}

int32_t rowDepth(int32_t bits) {
    return bits == 32 ? 24 : bits;
}

int32_t savedDepth(int32_t bits) {
    return bits == 2 ? 4 : rowDepth(bits);
}

size_t RunCounter::feed(const uint8_t* data, size_t size, uint64_t wanted) {
    size_t i = 0;
    while (i < size && decoded < wanted) {
        const uint8_t byte = data[i++];
        // Tested before the mark, because a run's value byte may itself be C0 or more.
        if (inRun_) {
            inRun_ = false;
            // The run is added whole, so decoded can pass wanted; a count of 0 adds nothing yet
            // still uses two bytes.
            decoded += run_;
        } else if ((byte & RUN_MARK) == RUN_MARK) {
            inRun_ = true;
            run_ = byte & 0x3Fu;
        } else {
            ++decoded;
        }
    }
    taken += i;
    return i;
}

uint64_t codedBytes(const uint8_t* data, uint64_t available, uint64_t needed, bool stored,
                    bool* complete) {
    if (stored) {
        *complete = available >= needed;
        return available < needed ? available : needed;
    }
    RunCounter runs;
    // Each pass takes at least one byte, so the loop ends; a second pass is needed only where
    // size_t is too narrow for what is left.
    while (runs.taken < available && runs.decoded < needed) {
        const uint64_t left = available - runs.taken;
        const size_t piece = left < SIZE_MAX ? static_cast<size_t>(left) : SIZE_MAX;
        runs.feed(data + runs.taken, piece, needed);
    }
    *complete = runs.decoded >= needed;
    return runs.taken;
}

} // namespace pcx
