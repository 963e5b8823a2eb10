// fltInfo: find the requested page and describe it from its header alone.
#include <string_view>

#include "Common/Pcx/layout.h"
#include "Common/Pcx/pcxheader.h"
#include "Common/pagetable.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {

int32_t readPageInfo(const InfoRequest* request) {
    if (request == nullptr || request->fileInfo == nullptr || request->fileOptions == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    const int64_t handle = request->fileHandle;
    FileInfo& info = *request->fileInfo;
    kernelSeek(handle, 0, KERNEL_SEEK_START);

    uint32_t start = 0;
    uint32_t end = 0;
    if (request->loadOptions != nullptr && (request->loadOptions->flags & LOAD_VERIFY_PAGES)) {
        int32_t query = PAGE_COUNT_QUERY;
        if (locatePage(handle, &query, &start, &end) != RESULT_OK) {
            return ERR_BAD_FORMAT;
        }
    }
    int32_t totalPages = 0;
    int32_t pageNumber = request->fileOptions->pageNumber;
    if (locatePage(handle, &pageNumber, &start, &end, &totalPages) != RESULT_OK) {
        return ERR_BAD_FORMAT;
    }

    PcxHeader header;
    if (readHeaderAt(handle, start, &header) != RESULT_OK) {
        return ERR_BAD_FORMAT;
    }
    if (header.manufacturer != PCX_MANUFACTURER || header.version > PCX_MAX_VERSION) {
        return ERR_BAD_FORMAT;
    }

    PageLayout layout;
    const int32_t shape = pageLayout(header, &layout);
    info.format = FORMAT_PCX;
    info.width = layout.width;
    info.height = layout.height;
    info.bitsPerPixel = layout.product;
    // A page the loader cannot decode is refused like a depth no host is told about.
    if (shape != RESULT_OK || layout.hostDepth == 0) {
        return ERR_BAD_FORMAT;
    }
    const int32_t width = layout.width;
    const int32_t height = layout.height;
    const int32_t depth = layout.hostDepth;
    info.bitsPerPixel = depth;

    // Rows padded to 4 bytes; the row arithmetic is 32-bit unsigned, the product 64-bit.
    const uint32_t rowBits = static_cast<uint32_t>(width) * static_cast<uint32_t>(depth) + 31;
    const uint32_t rowBytes = (rowBits >> 3) & ~uint32_t{3};
    info.imageSize = uint64_t{static_cast<uint32_t>(height)} * rowBytes;
    info.xResolution = header.hDpi;
    info.yResolution = header.vDpi;
    info.viewPerspective = 1;
    info.colorOrder = 0;
    // Copied with its terminator; the rest of the field stays as the host left it.
    const std::u16string_view name = compressionName(layout);
    for (size_t i = 0; i < name.size(); ++i) {
        info.compression[i] = name[i];
    }
    info.compression[name.size()] = u'\0';
    info.pageNumber = pageNumber;
    info.totalPages = totalPages;
    return RESULT_OK;
}

} // namespace pcx
