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
// Any other layout of two or more planes is refused: the merges are built for these alone
// (pageLayout decides). Pages of encoding 0 hold their plane lines as they are; they go through
// the same read buffer, merges and row flags as coded pages. A page whose data runs out still
// delivers every row, zero from there on, and each such row carries ROW_DATA_ENDED.
#include "Common/Pcx/loader.h"

#include "Common/Pcx/kernelblock.h"
#include "Common/Pcx/palette.h"
#include "Common/Pcx/pcxheader.h"
#include "Common/Pcx/rle.h"
#include "Common/Pcx/rle_fast.h"
#include "Common/pagetable.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {
namespace {

bool validHostDepth(int32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
           bits == 32;
}

// Slack past the last byte the loader sets, which its own reads and writes never reach. A row
// handed to the host keeps 20 bytes of it, so a host that reads a row a word at a time, a
// little past its end, stays inside the block; the plane lines of a multi-plane row, which
// only the merges read, keep 8.
inline constexpr int64_t ROW_SLACK = 20;
inline constexpr int64_t PLANE_LINES_SLACK = 8;

// Copy one stored plane line out of the read buffer, refilling it as it empties the way the
// run-length decoder does. Bytes past the end of the data are 0; returns the bytes the data
// gave.
int32_t copyLine(int64_t handle, uint8_t* out, int32_t length, DecoderState& state) {
    int32_t i = 0;
    while (i < length) {
        if (state.position >= state.count) {
            state.count = kernelRead(handle, state.buffer, state.count);
            state.position = 0;
            if (state.count == 0) {
                kernelFill(out + i, 0, static_cast<uint64_t>(length - i));
                return i;
            }
        }
        const uint32_t left = static_cast<uint32_t>(length - i);
        const uint32_t held = state.count - state.position;
        const uint32_t take = held < left ? held : left;
        kernelMove(out + i, state.buffer + state.position, take);
        state.position += take;
        i += static_cast<int32_t>(take);
    }
    return length;
}

int32_t readLines(int64_t handle, uint8_t* out, int32_t length, const PageLayout& layout,
                  DecoderState& state, VectorLevel level) {
    return layout.uncompressed ? copyLine(handle, out, length, state)
                               : decodeLineFast(handle, out, length, state, level);
}

// A row's three buffers, each given back when it goes: the decoded plane lines, the merged row
// (two or more planes), the read buffer.
struct RowBuffers {
    KernelBlock decoded;
    KernelBlock merged;
    KernelBlock readBuffer;
};

bool allocateZeroed(KernelBlock& block, int64_t size, int32_t line) {
    if (!block.allocate(static_cast<uint64_t>(size), line)) {
        return false;
    }
    kernelFill(block.get(), 0, static_cast<uint64_t>(size));
    return true;
}

// Every row buffer also covers a row of the host's own bytesPerLine, and is zeroed once: bytes
// that decoding never sets stay 0, so a host reading a whole row of its own width never sees
// stale or uninitialised bytes.
bool allocateRows(RowBuffers& buffers, const PageLayout& layout, int64_t hostLine,
                  uint32_t readBufferSize) {
    const int64_t planeBytes = int64_t{layout.lineBytes} * layout.planes;
    const int64_t decodedSize = layout.planes == 1
                                    ? (hostLine > planeBytes ? hostLine : planeBytes) + ROW_SLACK
                                    : planeBytes + PLANE_LINES_SLACK;
    if (!allocateZeroed(buffers.decoded, decodedSize, __LINE__)) {
        return false;
    }
    const int64_t rowBytes = layout.rowBytes;
    if (layout.planes >= 2 &&
        !allocateZeroed(buffers.merged, (rowBytes > hostLine ? rowBytes : hostLine) + ROW_SLACK,
                        __LINE__)) {
        return false;
    }
    return buffers.readBuffer.allocate(readBufferSize, __LINE__);
}

// The plane lines of a row merged into the host's row, of which n bytes a plane line came from
// the data; where the data ran out the rest of the row is 0, not the previous row.
void mergePlanes(const uint8_t* lines, uint8_t* row, const PageLayout& layout, int32_t n,
                 VectorLevel level) {
    const int32_t length = layout.lineBytes;
    switch (layout.merge) {
    case RowMerge::spread:
        spreadTwoPlanes(lines, lines + length, row, n, level);
        break;
    case RowMerge::nibbles:
        packNibbles(lines, length, layout.planes, row, n, level);
        break;
    default: // RowMerge::interleave
        interleaveRgb(lines, lines + length, lines + 2 * length, row, n, level);
        break;
    }
    const int64_t produced = int64_t{layout.rowBytes} / length * n;
    kernelFill(row + produced, 0, static_cast<uint64_t>(layout.rowBytes - produced));
}

int32_t rowFlags(int32_t r, int32_t height, bool dataEnded) {
    int32_t flags = ROW_BASE_FLAGS;
    if (r == 0) {
        flags |= ROW_FIRST;
    }
    if (r == height - 1) {
        flags |= ROW_LAST;
    }
    if (dataEnded) {
        flags |= ROW_DATA_ENDED;
    }
    return flags;
}

// Every row of the page, decoded from the file's position and handed to the host: the status of
// the last callback (1 when every row went).
int32_t deliverRows(const LoadRequest& request, int64_t handle, const PageLayout& layout,
                    RowBuffers& buffers) {
    BitmapDescriptor& bitmap = *request.bitmap;
    // position == count makes the first byte taken refill the buffer.
    DecoderState state;
    state.buffer = buffers.readBuffer.get();
    state.count = request.readBufferSize;
    state.position = request.readBufferSize;
    state.runLeft = 0;

    const VectorLevel level = detectedVectorLevel();
    const int32_t length = layout.lineBytes;          // L: 1 .. 32767
    const int32_t rowLength = length * layout.planes; // at most 4 x 32767
    const int32_t height = bitmap.height;
    int32_t status = RESULT_OK;
    bool dataEnded = false;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = buffers.decoded.get();
        // The plane lines of a row lie one after another and a run carries on from one into the
        // next, so the row is one call: a 64-pixel icon's plane lines are each too short for the
        // decoder's block loop, its rows are not. n is what the last plane line got (0 when the
        // data ended in an earlier one), which is what the merges take.
        const int32_t got = readLines(handle, row, rowLength, layout, state, level);
        dataEnded = dataEnded || got < rowLength;
        const int32_t n = got > rowLength - length ? got - (rowLength - length) : 0;
        if (layout.planes >= 2) {
            row = buffers.merged.get();
            mergePlanes(buffers.decoded.get(), row, layout, n, level);
        }
        status =
            request.rowCallback(request.callbackOwner, &bitmap, row, rowFlags(r, height, dataEnded),
                                r, 1, request.callbackUserData);
        if (status != 1) {
            break;
        }
    }
    return status;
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
    PageLayout layout;
    if (readHeaderAt(handle, start, &header) != RESULT_OK ||
        header.manufacturer != PCX_MANUFACTURER || pageLayout(header, &layout) != RESULT_OK) {
        return ERR_BAD_FORMAT;
    }
    bitmap.xResolution = header.hDpi;
    bitmap.yResolution = header.vDpi;
    bitmap.viewPerspective = 1;
    bitmap.colorOrder = (savedColorOrder == 0 || savedColorOrder == 1) ? savedColorOrder : 0;

    // From here on a failure also gives back the host's image storage; the holders give back
    // the file and the buffers.
    if (readPagePalette(handle, header, layout, start, end, palette) != RESULT_OK) {
        kernelFreeBitmap(&bitmap);
        return ERR_SEEK;
    }
    bitmap.colorsUsed = layout.colours;
    if (layout.colours > 0) {
        kernelSetPalette(&bitmap, palette, layout.colours);
    }
    RowBuffers buffers;
    if (!allocateRows(buffers, layout, bitmap.bytesPerLine > 0 ? bitmap.bytesPerLine : 0,
                      request->readBufferSize)) {
        kernelFreeBitmap(&bitmap);
        return ERR_NO_MEMORY;
    }
    return deliverRows(*request, handle, layout, buffers);
}

} // namespace pcx
