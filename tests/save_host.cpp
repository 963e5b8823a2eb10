/*
 * Plays the calling program for fltSave in tests. SaveHost::save builds a request from the host's
 * settings, points its callbacks at the functions here and runs the filter. The prepare callback
 * hands out a bitmap, palette and row buffer that the host owns, the row callback fills that
 * buffer one row at a time, and the finish callback takes the pointers back. Each callback records
 * what it was given, so a test can inspect the calls afterwards. Callbacks with a user value find
 * their host through it; the others use a per-thread pointer that is set only while a save runs.
 */
#include "tests/save_host.h"

#include <algorithm>
#include <cstring>

#include "interface/exports.h"
#include "kernel/kernel.h"

namespace savehost {
namespace {

// finishCallback carries no user value, so the host of the save in progress is kept here.
thread_local SaveHost* currentHost = nullptr;

// The value is the address that save stored in the request, so it is valid only while that host
// stays in place.
SaveHost& hostOf(uint64_t userValueA) {
    return *reinterpret_cast<SaveHost*>(userValueA);
}

// Copies the buffer as the filter left it after the previous row. It has to run before the next
// row is recorded or written: the call for the first row finds no index and keeps nothing, the
// second keeps the first row's buffer, and finish keeps the last one.
void keepRowBuffer(SaveHost& host) {
    if (host.keepRowBuffers && !host.rowIndexes.empty()) {
        host.rowBuffers.push_back(host.rowBuffer_);
    }
}

int32_t prepare(BitmapDescriptor*, BitmapDescriptor** prepared, int32_t, uint32_t* flags,
                uint8_t** rowBuffer, int32_t, uint64_t userValueA, uint64_t,
                PaletteBlock** palette) {
    SaveHost& host = hostOf(userValueA);
    host.prepareCalls++;
    *flags |= host.prepareAddsFlags;
    BitmapDescriptor& bitmap = host.prepared_;
    bitmap = BitmapDescriptor{};
    bitmap.width = host.width;
    bitmap.height = host.height;
    bitmap.bitsPerPixel = host.preparedBits;
    // A negative setting means the size of the first stored row, or 0 without rows; any other
    // value is passed on even if it disagrees with the rows.
    bitmap.bytesPerLine = host.bytesPerLine >= 0
                              ? host.bytesPerLine
                              : static_cast<int32_t>(host.rows.empty() ? 0 : host.rows[0].size());
    bitmap.xResolution = host.xDpi;
    bitmap.yResolution = host.yDpi;
    std::memset(&host.paletteBlock_, 0, sizeof(host.paletteBlock_));
    // Entries beyond the host's palette stay zero from the memset, and colours past 256 are
    // dropped.
    for (size_t i = 0; i < host.palette.size() && i < 256; ++i) {
        host.paletteBlock_.entries[i] = host.palette[i];
    }
    // By default the larger of the row and the even plane line, with room to spare. A fresh
    // vector, so that a buffer of exactly the asked size has no capacity beyond it either.
    const size_t line = static_cast<size_t>(bitmap.bytesPerLine > 0 ? bitmap.bytesPerLine : 0);
    // For an 8-bit row of 17 bytes the default spare is 25, making 42 bytes; a spare of 0 gives
    // exactly bytesPerLine.
    const size_t spare =
        static_cast<size_t>(host.rowBufferSpare >= 0 ? host.rowBufferSpare : host.width + 8);
    host.rowBuffer_ = Bytes(line + spare, host.padding);
    *prepared = host.nullBitmap ? nullptr : &bitmap;
    *rowBuffer = host.nullRowBuffer ? nullptr : host.rowBuffer_.data();
    *palette = host.nullPalette ? nullptr : &host.paletteBlock_;
    // The pointers above are filled in whatever this status is, so a test can combine a failure
    // with valid or null results.
    return host.prepareStatus;
}

int32_t finish(BitmapDescriptor*, BitmapDescriptor** prepared, uint32_t* flags, uint8_t** rowBuffer,
               PaletteBlock** palette) {
    SaveHost& host = *currentHost;
    host.finishCalls++;
    host.finishFlags = *flags;
    // No further row call will come to keep the last row's buffer, so it is kept here.
    keepRowBuffer(host);
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return 1;
}

int32_t fillRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index, int32_t,
                uint32_t flags, uint64_t userValueA, uint64_t, PaletteBlock*) {
    SaveHost& host = hostOf(userValueA);
    keepRowBuffer(host);
    host.rowIndexes.push_back(index);
    host.rowFlags.push_back(flags);
    // The failing row is already recorded by now, but its buffer is left untouched.
    if (index == host.failRowIndex) {
        return host.failRowStatus;
    }
    const uint8_t* row = nullptr;
    size_t size = 0;
    // Rows made on demand carry no size of their own, so the prepared line size is used.
    if (host.rowAt) {
        row = host.rowAt(index);
        size = static_cast<size_t>(std::max(host.prepared_.bytesPerLine, 0));
    } else {
        // An index outside the stored rows throws here instead of reading past them.
        const Bytes& stored = host.rows.at(static_cast<size_t>(index));
        row = stored.data();
        size = stored.size();
    }
    // An empty row may have a null data pointer, which memcpy must not be given even for a size of
    // 0.
    if (size > 0) {
        std::memcpy(rowBuffer, row, size);
    }
    // What the filter left in the buffer past the row is covered again.
    if (size < host.rowBuffer_.size()) {
        std::memset(rowBuffer + size, host.padding, host.rowBuffer_.size() - size);
    }
    return 1;
}

// Answers either with the host's fixed values or, when describe is set, with what the filter
// itself reports for the file. In both cases info is written only when the status is 1.
int32_t describeFile(const char* fileName, FileInfo* info, int32_t, int32_t, uint64_t) {
    SaveHost& host = *currentHost;
    host.fileInfoCalls++;
    if (!host.describe) {
        if (host.infoStatus == 1) {
            info->format = host.infoFormat;
            info->totalPages = host.infoPages;
        }
        return host.infoStatus;
    }
    fixtures::SaveTrace trace;
    fixtures::describeWithFilter(fileName, trace);
    if (trace.fileInfoStatus == 1) {
        info->format = trace.fileInfoFormat;
        info->totalPages = trace.fileInfoPages;
    }
    return trace.fileInfoStatus;
}

} // namespace

// Partial bytes are rounded up, but rows are not padded to an even size: 17 pixels take 3 bytes at
// 1 bit, and 5 pixels take 3 bytes at 4 bits.
int32_t rowBytes(int32_t width, int32_t bits) {
    switch (bits) {
    case 1:
        return (width + 7) / 8;
    case 4:
        return (width + 1) / 2;
    case 24:
        return 3 * width;
    default:
        return width;
    }
}

// The content depends only on the arguments, so equal calls give equal pictures and another seed
// changes them.
SaveHost SaveHost::picture(int32_t bits, int32_t width, int32_t height, int seed) {
    SaveHost host;
    host.width = width;
    host.height = height;
    host.preparedBits = bits;
    host.sourceBits = bits;
    const int32_t bytes = rowBytes(width, bits);
    const int64_t usedBits = int64_t{width} * (bits == 24 ? 8 : bits);
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(static_cast<size_t>(bytes));
        // Groups of three bytes alternate between changing values and one repeated value. With y
        // and seed 0 the row starts 0, 37, 74, then C0 three times.
        for (int32_t x = 0; x < bytes; ++x) {
            // Runs and single bytes alike, 0xC0 and above included.
            row[x] = static_cast<uint8_t>(x / 3 % 2 == 0 ? (x * 37 + y * 11 + seed * 101)
                                                         : 0xC0 + y + seed);
        }
        // Clears the unused low bits of the last byte. At 1 bit and width 5, 0xFF00 >> 5 is 0x7F8,
        // whose low byte F8 keeps the top five bits.
        if (bits != 24 && usedBits % 8 != 0 && bytes > 0) {
            row.back() &= static_cast<uint8_t>(0xFF00 >> (usedBits % 8));
        }
        host.rows.push_back(row);
    }
    for (int i = 0; i < 256; ++i) {
        host.palette.push_back({static_cast<uint8_t>(i + seed), static_cast<uint8_t>(255 - i),
                                static_cast<uint8_t>(i * 7 + seed), 0});
    }
    return host;
}

int32_t SaveHost::save(const std::string& file, uint32_t targetBits, uint32_t saveFlags,
                       uint32_t optionFlags, int32_t pageNumber) {
    // The records are cleared first, so one host can be saved repeatedly and show only the latest
    // call.
    prepareCalls = finishCalls = fileInfoCalls = 0;
    rowIndexes.clear();
    rowFlags.clear();
    rowBuffers.clear();
    BitmapDescriptor source{};
    source.width = width;
    source.height = sourceHeight >= 0 ? sourceHeight : height;
    source.bitsPerPixel = sourceBits;
    source.viewPerspective = viewPerspective;
    // Kept in the host rather than as a local, so it can still be read after the call.
    options = SaveOptions{};
    options.flags = optionFlags;
    options.pageNumber = pageNumber;
    SaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = targetBits;
    request.flags = saveFlags;
    request.userValueA = reinterpret_cast<uint64_t>(this);
    request.saveOptions = &options;
    request.fileInfoCallback = describeFile;
    request.prepareCallback = prepare;
    request.finishCallback = finish;
    request.rowCallback = fillRow;
    // Restoring the earlier pointer lets a save run inside another one on the same thread.
    SaveHost* previous = currentHost;
    currentHost = this;
    const int32_t status = fltSave(&request);
    currentHost = previous;
    // The request is local, so its flags as the call left them are copied out here.
    requestFlags = request.flags;
    return status;
}

} // namespace savehost
