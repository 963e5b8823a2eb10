// Reading a page header and deciding, in this one place, what its page's rows look like.
#include "Common/Pcx/pcxheader.h"

#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {
namespace {

inline constexpr uint8_t ENCODING_NONE = 0;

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

int32_t pageLayout(const PcxHeader& header, PageLayout* layout) {
    PageLayout& page = *layout;
    page = PageLayout{};
    page.width = int32_t{header.xMax} - int32_t{header.xMin} + 1;
    page.height = int32_t{header.yMax} - int32_t{header.yMin} + 1;
    page.product = headerProduct(header);

    const int32_t bits = header.bitsPerPixel;
    const int32_t planes = header.planes;
    const int32_t length = header.bytesPerLine;
    if (planes == 0 || length <= 0) {
        return ERR_BAD_FORMAT;
    }
    // The merges read exactly these plane counts and write rows of these sizes.
    if (planes == 1) {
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

int32_t readHeaderAt(int64_t handle, uint32_t start, PcxHeader* header) {
    // Offsets are unsigned: a page may begin anywhere below 4 GiB. A failed seek would read
    // whatever follows the last read, such as another page's header.
    kernelFill(header, 0, PCX_HEADER_BYTES);
    if (kernelSeek(handle, static_cast<int64_t>(start), KERNEL_SEEK_START) !=
        static_cast<int64_t>(start)) {
        return ERR_SEEK;
    }
    return kernelRead(handle, header, PCX_HEADER_BYTES) == PCX_HEADER_BYTES ? RESULT_OK : ERR_READ;
}

} // namespace pcx
