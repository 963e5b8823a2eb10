// fltInfo: find the requested page and describe it from its header alone.
#include "Common/Pcx/pcxheader.h"
#include "Common/pagetable.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {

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
    int32_t totalPages = PAGE_COUNT_QUERY;
    if (locatePage(handle, &totalPages, &start, &end) != RESULT_OK) {
        return ERR_BAD_FORMAT;
    }
    int32_t pageNumber = request->fileOptions->pageNumber;
    if (locatePage(handle, &pageNumber, &start, &end) != RESULT_OK) {
        return ERR_BAD_FORMAT;
    }

    PcxHeader header;
    if (readHeaderAt(handle, start, &header) != RESULT_OK) {
        return ERR_BAD_FORMAT;
    }
    if (header.manufacturer != PCX_MANUFACTURER || header.version > PCX_MAX_VERSION) {
        return ERR_BAD_FORMAT;
    }

    const int32_t width = int32_t{header.xMax} - int32_t{header.xMin} + 1;
    const int32_t height = int32_t{header.yMax} - int32_t{header.yMin} + 1;
    int32_t depth = headerProduct(header);
    info.format = FORMAT_PCX;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = depth;
    if (depth == 3) {
        depth = 4; // three 1-bit planes are described as 16 colours
        info.bitsPerPixel = depth;
    } else if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 24) {
        return ERR_BAD_FORMAT;
    }

    // Rows padded to 4 bytes; the row arithmetic is 32-bit unsigned, the product 64-bit.
    const uint32_t rowBits = static_cast<uint32_t>(width) * static_cast<uint32_t>(depth) + 31;
    const uint32_t rowBytes = (rowBits >> 3) & ~uint32_t{3};
    info.imageSize = uint64_t{static_cast<uint32_t>(height)} * rowBytes;
    info.xResolution = header.hDpi;
    info.yResolution = header.vDpi;
    info.viewPerspective = 1;
    info.colorOrder = 0;
    const char16_t name[] = u"Run Length";
    for (size_t i = 0; i < sizeof(name) / sizeof(name[0]); ++i) {
        info.compression[i] = name[i];
    }
    info.pageNumber = pageNumber;
    info.totalPages = totalPages;
    return RESULT_OK;
}

} // namespace pcx
