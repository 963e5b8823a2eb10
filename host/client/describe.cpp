// Describing files and pages for hosts: file kinds, fltInfo on each page, and the one page
// layout fltInfo leaves out read here from the page table and header.
#include "host/client/describe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/client/filter.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcxhost {

namespace {

bool startsWith(const std::string& file, const void* magic, size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> head(bytes);
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    return in.gcount() == static_cast<std::streamsize>(bytes) &&
           std::memcmp(head.data(), magic, bytes) == 0;
}

uint32_t littleEndian32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The 128-byte header of a page, found through the page table of a DCX file, and the file's
// page count. False when the file cannot be read that far.
bool readPageHeader(const std::string& file, int32_t page, uint8_t (&header)[128], int32_t& total) {
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle == -1) {
        return false;
    }
    std::vector<uint8_t> table(4100, 0);
    (void)kernelRead(handle, table.data(), static_cast<uint32_t>(table.size()));
    total = 1;
    uint32_t start = 0;
    if (littleEndian32(table.data()) == DCX_SIGNATURE) {
        total = 0;
        while (total < 1023 && littleEndian32(&table[4 + 4 * total]) != 0) {
            ++total;
        }
        if (page <= total) {
            start = littleEndian32(&table[4 + 4 * (page - 1)]);
        }
    }
    std::fill(std::begin(header), std::end(header), 0);
    const bool read = page >= 1 && page <= total &&
                      kernelSeek(handle, start, KERNEL_SEEK_START) == int64_t{start} &&
                      kernelRead(handle, header, sizeof(header)) == sizeof(header);
    kernelClose(handle);
    return read;
}

// fltInfo describes no page of 8 bits in 4 planes (colour plus an alpha plane, as ImageMagick
// writes images with transparency), yet fltLoad delivers its first three planes as 24-bit rows.
// For that one layout the host reads the page table and the header itself.
bool describeFourPlanePage(const std::string& file, int32_t page, FileInfo& info) {
    uint8_t header[128];
    int32_t total = 0;
    if (!readPageHeader(file, page, header, total) || header[0] != 10 || header[3] != 8 ||
        header[65] != 4) {
        return false;
    }
    auto word = [&](int at) { return static_cast<int16_t>(header[at] | header[at + 1] << 8); };
    info = FileInfo{};
    info.format = FORMAT_PCX;
    info.width = int32_t{word(8)} - word(4) + 1;
    info.height = int32_t{word(10)} - word(6) + 1;
    info.bitsPerPixel = 32;
    info.xResolution = word(12);
    info.yResolution = word(14);
    info.pageNumber = page;
    info.totalPages = total;
    const char16_t name[] = u"Run Length";
    std::copy(std::begin(name), std::end(name), info.compression);
    return true;
}

} // namespace

bool isPng(const std::string& file) {
    return startsWith(file, PNG_SIGNATURE, PNG_SIGNATURE_BYTES);
}

bool isDcx(const std::string& file) {
    const uint8_t signature[4] = {DCX_SIGNATURE & 0xFF, DCX_SIGNATURE >> 8 & 0xFF,
                                  DCX_SIGNATURE >> 16 & 0xFF, DCX_SIGNATURE >> 24};
    return startsWith(file, signature, 4);
}

bool endsWithDcx(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tail == ".dcx";
}

// The failure for a page fltInfo refused, with a hint when the file is plainly something else.
Failure infoFailure(const std::string& file, int32_t page, int32_t status) {
    std::string detail;
    if (status == ERR_OPEN) {
        detail = std::strerror(errno);
    } else if (status == ERR_BAD_FORMAT && page == 1 && isPng(file)) {
        detail = "the file is a PNG image (pcxtool encode makes PCX from it)";
    }
    return resultFailure(file, page, status, detail);
}

int32_t describeAnyPage(const std::string& file, int32_t page, FileInfo& info) {
    const int32_t status = describePage(file, page, info);
    if (status == ERR_BAD_FORMAT && describeFourPlanePage(file, page, info)) {
        return RESULT_OK;
    }
    return status;
}

// The description of page 1, which also gives the page count.
FileInfo firstPage(const std::string& file) {
    FileInfo info;
    const int32_t status = describeAnyPage(file, 1, info);
    if (status != RESULT_OK) {
        throw infoFailure(file, 1, status);
    }
    return info;
}

int32_t pageCount(const std::string& file) {
    FileInfo info;
    return describePage(file, 1, info) == RESULT_OK ? info.totalPages : 0;
}

FileInfo pageInfo(const std::string& file, int32_t page, int32_t totalPages) {
    if (page < 1 || page > totalPages) {
        throw resultFailure(file, page, ERR_PAGE_RANGE, pagesMessage(totalPages));
    }
    FileInfo info;
    const int32_t status = describeAnyPage(file, page, info);
    if (status != RESULT_OK) {
        throw infoFailure(file, page, status);
    }
    if (info.width < 1 || info.height < 1) {
        throw Failure(file, page, "the page has no pixels (its window is empty)");
    }
    return info;
}

int32_t pagePlanes(const std::string& file, int32_t page) {
    uint8_t header[128];
    int32_t total = 0;
    return readPageHeader(file, page, header, total) && header[0] == 10 ? header[65] : 0;
}

std::string pagesMessage(int32_t totalPages) {
    return "the file has " + std::to_string(totalPages) + " page" + (totalPages == 1 ? "" : "s");
}

} // namespace pcxhost
