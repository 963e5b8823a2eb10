// Describing files and pages for hosts: file kinds, fltInfo on each page, and what a page's
// header says beyond it, read with the filter's own header routines.
#include "host/client/describe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Common/pagetable.h"
#include "host/client/filter.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcxhost {

namespace {

bool startsWith(const std::string& file, const void* magic, size_t bytes) {
    std::vector<char> head(bytes);
    return readHead(file, head.data(), bytes) == static_cast<int64_t>(bytes) &&
           std::memcmp(head.data(), magic, bytes) == 0;
}

// fltInfo describes no page of 8 bits in 4 planes (colour plus an alpha plane, as ImageMagick
// writes images with transparency), yet fltLoad delivers its first three planes as 24-bit rows.
// That one layout is described here, from the header as the filter itself reads it.
bool describeFourPlanePage(const std::string& file, int32_t page, FileInfo& info) {
    const std::optional<PageHeader> found = readPageHeader(file, page);
    if (!found || !found->decodable || found->layout.merge != pcx::RowMerge::interleave ||
        found->layout.planes != 4) {
        return false;
    }
    const pcx::PageLayout& layout = found->layout;
    info = FileInfo{};
    info.format = FORMAT_PCX;
    info.width = layout.width;
    info.height = layout.height;
    info.bitsPerPixel = 32;
    info.xResolution = found->header.hDpi;
    info.yResolution = found->header.vDpi;
    info.pageNumber = page;
    info.totalPages = found->totalPages;
    const std::u16string_view name = pcx::compressionName(layout);
    std::copy(name.begin(), name.end(), info.compression);
    return true;
}

} // namespace

int64_t readHead(const std::string& file, void* into, size_t bytes) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    size_t got = 0;
    while (got < bytes) {
        const ssize_t now = read(fd, static_cast<char*>(into) + got, bytes - got);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            break;
        }
        got += static_cast<size_t>(now);
    }
    const int error = errno;
    close(fd);
    errno = error;
    return static_cast<int64_t>(got);
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t now = write(fd, bytes, size);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            return false;
        }
        bytes += now;
        size -= static_cast<size_t>(now);
    }
    return true;
}

bool isPng(const std::string& file) {
    return startsWith(file, PNG_SIGNATURE, PNG_SIGNATURE_BYTES);
}

bool isDcx(const std::string& file) {
    const uint8_t signature[4] = {DCX_SIGNATURE & 0xFF, DCX_SIGNATURE >> 8 & 0xFF,
                                  DCX_SIGNATURE >> 16 & 0xFF, DCX_SIGNATURE >> 24};
    return startsWith(file, signature, 4);
}

std::optional<PageHeader> readPageHeader(const std::string& file, int32_t page) {
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle == -1) {
        return std::nullopt;
    }
    // The page table as the filter walks it: a short file reads as its bytes, then zeros.
    pcx::PageTable table{};
    const uint32_t got = kernelRead(handle, &table, pcx::PAGE_TABLE_BYTES);
    PageHeader found;
    found.totalPages = 1;
    uint32_t start = 0;
    if (table.signature == DCX_SIGNATURE) {
        found.totalPages = pcx::listedPages(table);
        start = page >= 1 && page <= found.totalPages ? table.pageOffsets[page - 1] : 0;
    }
    bool read = page >= 1 && page <= found.totalPages;
    if (read && start == 0 && got >= pcx::PCX_HEADER_BYTES) {
        // A page at the start of the file (a PCX file's only one) came in with the table.
        std::memcpy(&found.header, &table, pcx::PCX_HEADER_BYTES);
    } else if (read) {
        read = pcx::readHeaderAt(handle, start, &found.header) == RESULT_OK;
    }
    found.start = start;
    found.fileBytes =
        got < pcx::PAGE_TABLE_BYTES ? int64_t{got} : kernelSeek(handle, 0, KERNEL_SEEK_END);
    kernelClose(handle);
    if (!read || found.header.manufacturer != pcx::PCX_MANUFACTURER) {
        return std::nullopt;
    }
    found.decodable = pcx::pageLayout(found.header, &found.layout) == RESULT_OK;
    return found;
}

namespace {

// extension is lower case, with its dot.
bool endsWithExtension(const std::string& name, const char* extension) {
    const size_t length = std::strlen(extension);
    if (name.size() < length) {
        return false;
    }
    std::string tail = name.substr(name.size() - length);
    for (char& c : tail) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tail == extension;
}

} // namespace

bool endsWithDcx(const std::string& name) {
    return endsWithExtension(name, ".dcx");
}

bool endsWithPcx(const std::string& name) {
    return endsWithExtension(name, ".pcx");
}

// The failure for a page fltInfo refused, with a hint when the file is plainly something else.
Failure infoFailure(const std::string& file, int32_t page, int32_t status) {
    const int error = errno;
    struct stat info {};
    if (page == 1 && stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return isDirectory(file);
    }
    if (status == ERR_OPEN) {
        // The file, not one of its pages, is what is missing.
        return resultFailure(file, page == 1 ? 0 : page, status, cannotOpen(file, error).what());
    }
    std::string detail;
    if (status == ERR_BAD_FORMAT && page == 1 && isPng(file)) {
        detail = std::string(resultText(status)) +
                 ", the file is a PNG image (pcxtool encode makes PCX from it)";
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

void requireDrawable(const std::string& file, int32_t page, const FileInfo& info) {
    if (info.width < 1 || info.height < 1) {
        throw damaged(file,
                      "the page is " + std::to_string(info.width) + " x " +
                          std::to_string(info.height) + " pixels (not a drawable page)",
                      page);
    }
}

namespace {

// pageInfo's checks on the answer describeAnyPage gave.
FileInfo checkedInfo(const std::string& file, int32_t page, int32_t status, const FileInfo& info) {
    if (status != RESULT_OK) {
        throw infoFailure(file, page, status);
    }
    // fltInfo answers a page past the end with the last page.
    if (page < 1 || info.pageNumber != page) {
        throw resultFailure(file, page, ERR_PAGE_RANGE, pagesMessage(info.totalPages));
    }
    requireDrawable(file, page, info);
    return info;
}

} // namespace

FileInfo pageInfo(const std::string& file, int32_t page) {
    FileInfo info;
    const int32_t status = describeAnyPage(file, page, info);
    return checkedInfo(file, page, status, info);
}

FileInfo pageInfo(const std::string& file, int32_t page, const std::optional<FileInfo>& first) {
    return page == 1 && first ? checkedInfo(file, page, RESULT_OK, *first) : pageInfo(file, page);
}

int32_t pagePlanes(const std::string& file, int32_t page) {
    const std::optional<PageHeader> found = readPageHeader(file, page);
    return found ? found->header.planes : 0;
}

int32_t pageCount(const std::string& file, std::optional<FileInfo>& first) {
    // Any page's answer gives the count, so one bad page does not hide the others: page 1,
    // then the last page (a page past the end answers as the last), then each in turn.
    // Any other file than a DCX has its one page or none.
    FileInfo info;
    first.reset();
    if (describeAnyPage(file, 1, info) == RESULT_OK) {
        first = info;
        return info.totalPages;
    }
    if (!isDcx(file)) {
        return 0;
    }
    if (describeAnyPage(file, MAX_PAGES, info) == RESULT_OK) {
        return info.totalPages;
    }
    for (int32_t page = 2; page < MAX_PAGES; ++page) {
        if (describeAnyPage(file, page, info) == RESULT_OK) {
            return info.totalPages;
        }
    }
    return 0;
}

int32_t pageCount(const std::string& file) {
    std::optional<FileInfo> first;
    return pageCount(file, first);
}

Failure countFailure(const std::string& file) {
    try {
        (void)pageInfo(file, 1);
    } catch (const Failure& failure) {
        return failure;
    }
    return damaged(file, "no page of the file reads", 1);
}

std::string pagesMessage(int32_t totalPages) {
    return "the file has " + std::to_string(totalPages) + " page" + (totalPages == 1 ? "" : "s");
}

} // namespace pcxhost
