// Loading: fltInfo for every page of a file, then fltLoad of pages into the bitmap fltInfo
// describes and into bitmaps whose bytesPerLine and height disagree with the page. The row
// callback reads every byte of every row up to the bitmap's bytesPerLine, so a row buffer
// shorter than the host's row shows under ASan, and it checks the row contract.
//
// Input: the file, then 2 option bytes: the read buffer size, and the row at which the
// callback stops plus the colour order and page-verify flag.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/scratch.h"
#include "interface/exports.h"
#include "kernel/kernel.h"

namespace {

// Work bounds that keep one input fast: rows times row bytes per load, pages loaded per file.
inline constexpr int64_t ROW_BUDGET = 1 << 19;
inline constexpr int32_t PAGES_LOADED = 6;

struct RowCheck {
    BitmapDescriptor* bitmap;
    int32_t expected = 0; // index of the next row
    int32_t stopAt = -1;
    uint32_t sum = 0;
    bool dataEnded = false; // once a row says the data ended, every later row says so
};

int32_t readRow(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                int32_t index, int32_t count, uint64_t userData) {
    auto* check = reinterpret_cast<RowCheck*>(owner);
    FUZZ_CHECK(userData == 0x5EED);
    FUZZ_CHECK(bitmap == check->bitmap && row != nullptr && count == 1);
    FUZZ_CHECK(index == check->expected && index < bitmap->height);
    int32_t wanted = ROW_BASE_FLAGS;
    if (index == 0) {
        wanted |= ROW_FIRST;
    }
    if (index == bitmap->height - 1) {
        wanted |= ROW_LAST;
    }
    FUZZ_CHECK(!check->dataEnded || (flags & ROW_DATA_ENDED) != 0);
    check->dataEnded = (flags & ROW_DATA_ENDED) != 0;
    FUZZ_CHECK((flags & ~ROW_DATA_ENDED) == wanted);
    uint32_t sum = 0;
    for (int32_t i = 0; i < bitmap->bytesPerLine; ++i) {
        sum += row[i];
    }
    check->sum += sum;
    ++check->expected;
    return index == check->stopAt ? 0 : 1;
}

// Pages the file lists, counted from its bytes: DCX slots up to the first empty one (at most
// 1023), or 1 for any other file.
int32_t listedPages(const uint8_t* data, size_t size) {
    auto slot = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) {
            value |= uint32_t{at + i < size ? data[at + i] : uint8_t{0}} << (8 * i);
        }
        return value;
    };
    if (size < 4 || slot(0) != 0x3ADE68B1) {
        return 1;
    }
    int32_t count = 0;
    while (count < 1023 && slot(4 + 4 * size_t(count)) != 0) {
        ++count;
    }
    return count;
}

bool isResultCode(int32_t code) {
    return resultName(code) != nullptr;
}

// The host's row bytes for a described page: rows padded to 4 bytes.
int64_t hostRowBytes(const FileInfo& info) {
    const int64_t bits = int64_t{std::max(info.width, 0)} * std::max(info.bitsPerPixel, 0);
    return (bits + 31) / 32 * 4;
}

int32_t loadInto(int32_t page, int32_t bitsPerPixel, int32_t width, int32_t height,
                 int32_t bytesPerLine, uint32_t readBufferSize, int32_t stopAt,
                 int32_t colorOrder) {
    // Keep the work per load bounded whatever the header claims.
    const int64_t rowCost = std::max<int64_t>(bytesPerLine, 1) + 4 * 32767;
    height = static_cast<int32_t>(std::min<int64_t>(height, ROW_BUDGET / rowCost + 2));
    BitmapDescriptor bitmap{};
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.bytesPerLine = bytesPerLine;
    bitmap.colorOrder = colorOrder;
    const BitmapDescriptor before = bitmap;
    RowCheck check{&bitmap};
    check.stopAt = stopAt;
    FileOptions options{};
    options.pageNumber = page;
    LoadRequest request{};
    request.fileName = fuzzing::scratchPath().c_str();
    request.bitmap = &bitmap;
    request.rowCallback = readRow;
    request.callbackUserData = 0x5EED;
    request.callbackOwner = reinterpret_cast<uint64_t>(&check);
    request.readBufferSize = readBufferSize;
    request.fileOptions = &options;
    const int32_t status = fltLoad(&request);
    FUZZ_CHECK(isResultCode(status) || status == 0);
    if (status == RESULT_OK) {
        FUZZ_CHECK(check.expected == std::max(height, 0));
        FUZZ_CHECK(bitmap.colorsUsed == 0 || bitmap.colorsUsed == 2 || bitmap.colorsUsed == 4 ||
                   bitmap.colorsUsed == 16 || bitmap.colorsUsed == 256);
    } else if (status == 0) {
        FUZZ_CHECK(check.expected == stopAt + 1);
    } else {
        FUZZ_CHECK(check.expected == 0);
    }
    if (status == ERR_BAD_FORMAT || status == ERR_BAD_BITS) {
        FUZZ_CHECK(std::memcmp(&before, &bitmap, sizeof(bitmap)) == 0);
    }
    FUZZ_CHECK(bitmap.width == width && bitmap.height == height);
    FUZZ_CHECK(bitmap.bytesPerLine == bytesPerLine && bitmap.bitsPerPixel == bitsPerPixel);
    FUZZ_CHECK(kernelLiveBlocks() == 0 && kernelLiveHandles() == 0);
    return status;
}

bool describe(int64_t handle, int32_t page, bool verify, FileInfo& info) {
    std::memset(&info, 0, sizeof(info));
    info.structSize = FILE_INFO_SIZE;
    FileOptions options{};
    options.pageNumber = page;
    LoadOptions loadOptions{};
    loadOptions.flags = verify ? LOAD_VERIFY_PAGES : 0;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.loadOptions = &loadOptions;
    request.fileOptions = &options;
    const int32_t status = fltInfo(&request);
    FUZZ_CHECK(status == RESULT_OK || status == ERR_BAD_FORMAT);
    if (status == RESULT_OK) {
        FUZZ_CHECK(info.format == FORMAT_PCX);
        FUZZ_CHECK(info.totalPages >= 0 && info.totalPages <= 1023);
        FUZZ_CHECK(info.pageNumber >= 0 && info.pageNumber <= std::max(info.totalPages, 1));
        FUZZ_CHECK(info.bitsPerPixel == 1 || info.bitsPerPixel == 2 || info.bitsPerPixel == 4 ||
                   info.bitsPerPixel == 8 || info.bitsPerPixel == 24);
    }
    return status == RESULT_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t bufferChoice = data[size - 2];
    const uint8_t modeChoice = data[size - 1];
    fuzzing::writeScratch(data, size - 2);
    static constexpr uint32_t BUFFER_SIZES[8] = {1, 2, 3, 7, 128, 769, 4096, 65536};
    const uint32_t readBufferSize =
        bufferChoice < 0xF0 ? BUFFER_SIZES[bufferChoice % 8] : bufferChoice - 0xEF;
    const int32_t stopAt = (modeChoice & 0x0F) == 0x0F ? -1 : (modeChoice & 0x0F);
    const int32_t colorOrder = (modeChoice >> 4) & 3;
    const bool verify = (modeChoice & 0x40) != 0;

    const int64_t handle =
        kernelOpen(fuzzing::scratchPath().c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    FUZZ_CHECK(handle != -1);
    const int32_t listed = listedPages(data, size - 2);
    const int32_t totalPages = std::max(listed, 1);
    // The first and last few pages, the ones loaded below, are described; so is a page number
    // past the end, which describes the last page. The pages between are found by the same
    // walk of the table; describing every one would make a run cost the square of the pages.
    auto chosen = [&](int32_t page) {
        return page <= PAGES_LOADED / 2 || page > totalPages - PAGES_LOADED / 2;
    };
    // Where a chosen page's description is kept: the first pages in order, then the last ones
    // and the one past the end.
    auto slot = [&](int32_t page) {
        return static_cast<size_t>(page <= PAGES_LOADED / 2 ? page - 1
                                                            : page - totalPages + PAGES_LOADED - 1);
    };
    FileInfo pages[PAGES_LOADED + 1];
    for (int32_t page = 1; page <= totalPages + 1; ++page) {
        if (!chosen(page)) {
            continue;
        }
        FileInfo& info = pages[slot(page)];
        if (describe(handle, page, verify, info)) {
            FUZZ_CHECK(info.totalPages == listed);
            FUZZ_CHECK(info.pageNumber == std::min(page, totalPages));
        } else {
            info = FileInfo{};
        }
    }
    FUZZ_CHECK(kernelClose(handle) == 0);

    for (int32_t page = 1; page <= totalPages; ++page) {
        if (!chosen(page)) {
            continue;
        }
        const FileInfo& described = pages[slot(page)];
        const int32_t bits = described.bitsPerPixel != 0 ? described.bitsPerPixel : 8;
        const int32_t width = described.width;
        const int32_t height = std::max(described.height, 1);
        const auto row = static_cast<int32_t>(std::min<int64_t>(hostRowBytes(described), 1 << 20));
        const int32_t status =
            loadInto(page, bits, width, height, row, readBufferSize, stopAt, colorOrder);
        // A page fltInfo describes is a page fltLoad reads.
        FUZZ_CHECK(described.format != FORMAT_PCX || status != ERR_BAD_FORMAT);
        loadInto(page, bits, width, height, row / 2, readBufferSize, -1, colorOrder);
        loadInto(page, bits, width, height + 3, 2 * row + 13, readBufferSize, -1, colorOrder);
        loadInto(page, bits, width, height, 0, readBufferSize, -1, colorOrder);
        loadInto(page, bits, width, 0, row, readBufferSize, -1, colorOrder);
        loadInto(page, bits == 24 ? 8 : 24, width, height / 2, -7, readBufferSize, -1, colorOrder);
    }
    return 0;
}
