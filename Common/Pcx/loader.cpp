// fltLoad: decode one page and hand it to the host row by row, in the page's own layout.
//
//   bits x planes   colours   row the host receives
//   1 x 1            2        1 bit per pixel, leftmost pixel in the top bit
//   2 x 1            4        2 bits per pixel
//   4 x 1           16        4 bits per pixel
//   8 x 1          256        1 byte per pixel
//   1 x 2            4        2 bits per pixel (two-plane spreading), 2 x L bytes
//   1 x 3, 1 x 4    16        4 bits per pixel (nibble packing), 4 x L bytes
//   8 x 3, 8 x 4     -        red, green, blue bytes (interleave; plane 3 unused), 3 x L bytes
//
// Any other layout of two or more planes is refused: the merges are built for these alone.
#include "Common/Pcx/loader.h"

#include <array>

#include "Common/Pcx/kernelblock.h"
#include "Common/Pcx/palette.h"
#include "Common/Pcx/pcxheader.h"
#include "Common/Pcx/rle.h"
#include "Common/Pcx/rle_fast.h"
#include "Common/pagetable.h"
#include "interface/results.h"

namespace pcx {
namespace {

// Entry b holds bit i of b at bit 2i + 1: plane 1 of a two-plane pixel, shifted right by one
// for plane 0.
constexpr std::array<uint32_t, 256> SPREAD = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        for (uint32_t i = 0; i < 8; ++i) {
            table[b] |= ((b >> i) & 1u) << (2 * i + 1);
        }
    }
    return table;
}();
static_assert(SPREAD[0x01] == 0x2 && SPREAD[0x80] == 0x8000 && SPREAD[0xFF] == 0xAAAA);

bool validHostDepth(int32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
           bits == 32;
}

// Layouts whose rows fit the buffers the merges are built for.
bool supportedLayout(const PcxHeader& header) {
    if (header.planes == 0 || header.bytesPerLine <= 0) {
        return false;
    }
    if (header.planes == 1) {
        return true;
    }
    const int bits = header.bitsPerPixel;
    const int planes = header.planes;
    return (bits == 1 && planes >= 2 && planes <= 4) || (bits == 8 && (planes == 3 || planes == 4));
}

// Bytes of the merged row for n bytes of each plane line.
int64_t mergedBytes(int32_t product, int64_t n) {
    switch (product) {
    case 2:
        return 2 * n;
    case 3:
    case 4:
        return 4 * n;
    default:
        return 3 * n;
    }
}

void spreadTwoPlanes(const uint8_t* p0, const uint8_t* p1, uint8_t* row, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        const uint32_t v = (SPREAD[p0[j]] >> 1) + SPREAD[p1[j]];
        row[2 * j] = static_cast<uint8_t>(v >> 8);
        row[2 * j + 1] = static_cast<uint8_t>(v);
    }
}

void packNibbles(const uint8_t* planes, int32_t length, int32_t count, uint8_t* row, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        uint32_t bits[4] = {};
        for (int32_t k = 0; k < count; ++k) {
            bits[k] = planes[k * length + j];
        }
        for (int32_t pair = 0; pair < 4; ++pair) {
            const int32_t high = 7 - 2 * pair;
            const int32_t low = high - 1;
            uint32_t upper = 0;
            uint32_t lower = 0;
            for (int32_t k = 0; k < count; ++k) {
                upper |= ((bits[k] >> high) & 1u) << k;
                lower |= ((bits[k] >> low) & 1u) << k;
            }
            row[4 * j + pair] = static_cast<uint8_t>(upper << 4 | lower);
        }
    }
}

} // namespace

int32_t loadPage(const LoadRequest* request) {
    if (request == nullptr || request->bitmap == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    BitmapDescriptor& bitmap = *request->bitmap;
    const int32_t savedColorOrder = bitmap.colorOrder;
    PaletteEntry palette[256] = {};

    if (!validHostDepth(bitmap.bitsPerPixel)) {
        return ERR_BAD_BITS;
    }
    if (request->fileName == nullptr || request->fileOptions == nullptr ||
        request->rowCallback == nullptr || request->readBufferSize == 0) {
        return ERR_NULL_ARGUMENT;
    }

    KernelFile file;
    if (!file.open(request->fileName, KERNEL_OPEN_READ, KERNEL_PERMISSION_READ)) {
        return ERR_OPEN;
    }
    const int64_t handle = file.handle();
    int32_t pageNumber = request->fileOptions->pageNumber;
    uint32_t start = 0;
    uint32_t end = 0;
    const int32_t located = locatePage(handle, &pageNumber, &start, &end);
    if (located != RESULT_OK) {
        return located;
    }

    PcxHeader header;
    if (readHeaderAt(handle, start, &header) != RESULT_OK ||
        header.manufacturer != PCX_MANUFACTURER || !supportedLayout(header)) {
        return ERR_BAD_FORMAT;
    }
    const int32_t product = headerProduct(header);
    const int32_t colours = colourCount(product);
    const int32_t length = header.bytesPerLine; // L: 1 .. 32767 here
    const int32_t planes = header.planes;       // N: 1 .. 4 here

    bitmap.xResolution = header.hDpi;
    bitmap.yResolution = header.vDpi;
    bitmap.viewPerspective = 1;
    bitmap.colorOrder = (savedColorOrder == 0 || savedColorOrder == 1) ? savedColorOrder : 0;

    if (readPagePalette(handle, header, product, colours, start, end, palette) != RESULT_OK) {
        file.close();
        kernelFreeBitmap(&bitmap);
        return ERR_SEEK;
    }
    bitmap.colorsUsed = colours;
    if (colours > 0) {
        kernelSetPalette(&bitmap, palette, colours);
    }

    // Every row buffer also covers a row of the host's own bytesPerLine, and is zeroed once:
    // bytes that decoding never sets stay 0, so a host reading a whole row of its own width
    // never sees stale or uninitialised bytes.
    const int64_t hostLine = bitmap.bytesPerLine > 0 ? bitmap.bytesPerLine : 0;
    const int64_t planeBytes = int64_t{length} * planes;
    KernelBlock decoded;
    KernelBlock merged;
    KernelBlock readBuffer;
    auto outOfMemory = [&] {
        file.close();
        merged.release();
        decoded.release();
        kernelFreeBitmap(&bitmap);
        return ERR_NO_MEMORY;
    };
    const int64_t decodedSize =
        planes == 1 ? (hostLine > planeBytes ? hostLine : planeBytes) + 20 : planeBytes + 8;
    if (!decoded.allocate(static_cast<uint64_t>(decodedSize), __LINE__)) {
        return outOfMemory();
    }
    kernelFill(decoded.get(), 0, static_cast<uint64_t>(decodedSize));
    int64_t mergedSize = 0;
    if (planes >= 2) {
        const int64_t extra = product == 3 ? length : (product == 2 ? 2 * length : 0);
        mergedSize = planeBytes + extra + 20;
        mergedSize = mergedSize > hostLine + 20 ? mergedSize : hostLine + 20;
        if (!merged.allocate(static_cast<uint64_t>(mergedSize), __LINE__)) {
            return outOfMemory();
        }
        kernelFill(merged.get(), 0, static_cast<uint64_t>(mergedSize));
    }
    if (!readBuffer.allocate(request->readBufferSize, __LINE__)) {
        return outOfMemory();
    }

    // position == count makes the first byte taken refill the buffer.
    DecoderState state;
    state.buffer = readBuffer.get();
    state.count = request->readBufferSize;
    state.position = request->readBufferSize;
    state.runLeft = 0;

    int32_t status = RESULT_OK;
    const int32_t height = bitmap.height;
    const int64_t fullRow = mergedBytes(product, length);
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = decoded.get();
        if (planes == 1) {
            (void)decodeLine(handle, row, length, state);
        } else {
            int32_t n = 0;
            for (int32_t k = 0; k < planes; ++k) {
                n = decodeLine(handle, decoded.get() + int64_t{k} * length, length, state);
            }
            row = merged.get();
            if (product == 2) {
                spreadTwoPlanes(decoded.get(), decoded.get() + length, row, n);
            } else if (product == 3 || product == 4) {
                packNibbles(decoded.get(), length, planes, row, n);
            } else {
                const uint8_t* red = decoded.get();
                interleaveRgb(red, red + length, red + 2 * length, row, n, detectedVectorLevel());
            }
            // Where the data ran out the rest of the row is 0, not the previous row.
            const int64_t produced = mergedBytes(product, n);
            kernelFill(row + produced, 0, static_cast<uint64_t>(fullRow - produced));
        }
        int32_t flags = ROW_BASE_FLAGS;
        if (r == 0) {
            flags |= ROW_FIRST;
        }
        if (r == height - 1) {
            flags |= ROW_LAST;
        }
        status = request->rowCallback(request->callbackOwner, &bitmap, row, flags, r, 1,
                                      request->callbackUserData);
        if (status != 1) {
            break;
        }
    }

    readBuffer.release();
    merged.release();
    decoded.release();
    file.close();
    return status;
}

} // namespace pcx
