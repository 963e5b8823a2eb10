// The header of a page being saved: version 5, run-length coded, window from (0, 0), one plane
// of 1, 4 or 8 bits or three planes of 8 bits.
#include "Common/Pcx/palette.h"
#include "Common/Pcx/pcxheader.h"
#include "Common/Pcx/saver.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {

// Pixels sharing a byte round up first, then the line rounds up to an even length. At 1 bit, width
// 17 needs 3 bytes and gives 4; at 4 bits, width 5 also needs 3 and gives 4.
int32_t planeLineLength(int32_t width, int32_t targetBits) {
    int32_t bytes = width;
    if (targetBits == 1) {
        bytes = (width + 7) / 8;
    } else if (targetBits == 4) {
        bytes = (width + 1) / 2;
    }
    return (bytes + 1) & ~1;
}

int32_t writeHeader(int64_t handle, const BitmapDescriptor* prepared, int32_t targetBits,
                    int32_t* invert, const PaletteBlock* palette) {
    *invert = 0;
    PcxHeader header;
    // The fields not set below rely on this zeroing: xMin and yMin put the window at (0, 0), and
    // the filler goes out as zeros.
    kernelFill(&header, 0, sizeof(header));
    header.manufacturer = PCX_MANUFACTURER;
    header.version = PCX_MAX_VERSION;
    header.encoding = 1;
    // The window is inclusive, so a width of 640 is stored as 639.
    header.xMax = static_cast<int16_t>(static_cast<uint16_t>(prepared->width - 1));
    header.yMax = static_cast<int16_t>(static_cast<uint16_t>(prepared->height - 1));
    header.hDpi = static_cast<int16_t>(static_cast<uint16_t>(prepared->xResolution));
    header.vDpi = static_cast<int16_t>(static_cast<uint16_t>(prepared->yResolution));
    header.bitsPerPixel = static_cast<uint8_t>(targetBits == 24 ? 8 : targetBits);
    header.planes = targetBits == 24 ? 3 : 1;
    header.bytesPerLine = static_cast<int16_t>(planeLineLength(prepared->width, targetBits));
    header.paletteInfo = 1;
    // For 8 and 24 target bits the map stays zero unless the prepared image has 1 bit.
    fillColorMap(header, prepared->bitsPerPixel, targetBits, palette, invert);
    if (kernelWrite(handle, &header, PCX_HEADER_BYTES) != PCX_HEADER_BYTES) {
        return ERR_WRITE;
    }
    return RESULT_OK;
}

} // namespace pcx
