// Describing files and pages for hosts: file kinds, fltInfo on each page, and what a page's
// header says beyond it, all from one open of the file.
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

#include "Common/Pcx/layout.h"
#include "Common/pagetable.h"
#include "host/client/filter.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcxhost {

namespace {

// Up to bytes from the file's position, across short reads and interruptions: how many came.
size_t readFully(int fd, void* into, size_t bytes) {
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
    return got;
}

bool startsWith(const std::string& file, const void* magic, size_t bytes) {
    std::vector<char> head(bytes);
    return readHead(file, head.data(), bytes) == static_cast<int64_t>(bytes) &&
           std::memcmp(head.data(), magic, bytes) == 0;
}

} // namespace

int64_t readHead(const std::string& file, void* into, size_t bytes) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    const size_t got = readFully(fd, into, bytes);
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

namespace {

std::string pngOnly(const std::string& file) {
    return isPng(file) ? "PNG" : "";
}

// Set at most once, before any work; read-only afterwards.
FormatNamer formatNamer = pngOnly;

} // namespace

void setFormatNamer(FormatNamer namer) {
    formatNamer = namer != nullptr ? namer : pngOnly;
}

namespace {

// fltInfo describes no page of 8 bits in 4 planes (colour plus an alpha plane, as ImageMagick
// writes images with transparency), yet fltLoad delivers its first three planes as 24-bit rows.
// That one layout is described here, from the header as the filter itself reads it.
bool describeFourPlanePage(const std::optional<PageHeader>& found, int32_t page, FileInfo& info) {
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

// A file opened once for every question about it: fltInfo reads the handle, and the page table
// and headers are read through the same handle at their offsets.
class OpenFile {
  public:
    explicit OpenFile(const std::string& file)
        : handle_(kernelOpen(file.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ)) {
        if (handle_ == -1) {
            return;
        }
        // The page table as the filter walks it: a short file reads as its bytes, then zeros.
        got_ = readAt(0, &table_, sizeof table_);
        fileBytes_ = got_ < sizeof table_ ? static_cast<int64_t>(got_)
                                          : kernelSeek(handle_, 0, KERNEL_SEEK_END);
        // Walked once here: a file's every page is asked about, and each walk is as long as
        // the table.
        listed_ = table_.signature == DCX_SIGNATURE ? pcx::listedPages(table_) : 1;
    }
    ~OpenFile() {
        if (handle_ != -1) {
            kernelClose(handle_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool dcx() const { return got_ >= 4 && table_.signature == DCX_SIGNATURE; }
    int64_t fileBytes() const { return fileBytes_; }
    int32_t listedPages() const { return listed_; }

    // Where a listed page begins; nullopt for a page not listed, or a file that did not open.
    std::optional<uint32_t> start(int32_t page) const {
        if (handle_ == -1 || page < 1 || page > listedPages()) {
            return std::nullopt;
        }
        return table_.signature == DCX_SIGNATURE ? table_.pageOffsets[page - 1] : 0;
    }

    std::optional<PageHeader> header(int32_t page) const {
        if (handle_ == -1) {
            return std::nullopt;
        }
        PageHeader found;
        found.totalPages = listedPages();
        const uint32_t start = this->start(page).value_or(0);
        bool read = page >= 1 && page <= found.totalPages;
        if (read && start == 0 && got_ >= pcx::PCX_HEADER_BYTES) {
            // A page at the start of the file (a PCX file's only one) came in with the table.
            std::memcpy(&found.header, &table_, pcx::PCX_HEADER_BYTES);
        } else if (read) {
            read = readAt(start, &found.header, pcx::PCX_HEADER_BYTES) == pcx::PCX_HEADER_BYTES;
        }
        found.start = start;
        found.fileBytes = fileBytes_;
        if (!read || found.header.manufacturer != pcx::PCX_MANUFACTURER) {
            return std::nullopt;
        }
        found.decodable = pcx::pageLayout(found.header, &found.layout) == RESULT_OK;
        found.linePixels = found.decodable ? pcx::linePixels(found.layout) : 0;
        return found;
    }

    // fltInfo on a page, with a page of 8 bits in 4 planes described here. The result code.
    int32_t describe(int32_t page, PageDescription& out) const {
        out.page = page;
        out.header.reset();
        if (handle_ == -1) {
            out.info = FileInfo{};
            return ERR_OPEN;
        }
        const int32_t status = describePage(handle_, page, out.info);
        out.header = header(page);
        if (status == ERR_BAD_FORMAT && describeFourPlanePage(out.header, page, out.info)) {
            return RESULT_OK;
        }
        return status;
    }

  private:
    size_t readAt(uint32_t offset, void* into, uint32_t bytes) const {
        return kernelSeek(handle_, offset, KERNEL_SEEK_START) == offset
                   ? kernelRead(handle_, into, bytes)
                   : 0;
    }

    int64_t handle_;
    pcx::PageTable table_{};
    size_t got_ = 0;
    int64_t fileBytes_ = -1;
    int32_t listed_ = 1;
};

// What the file shows of why fltInfo found no PCX page: empty when it shows nothing.
std::string badFormatDetail(const std::string& file, int32_t page, int64_t fileBytes,
                            std::optional<uint32_t> start) {
    if (fileBytes == 0) {
        return "the file is empty";
    }
    if (start && fileBytes > 0 && *start >= fileBytes) {
        return "the page starts at byte " + std::to_string(*start) +
               ", past the end of the file (" + std::to_string(fileBytes) + " bytes)";
    }
    const std::string format = page == 1 ? formatNamer(file) : std::string();
    return format.empty() ? std::string()
                          : std::string(resultText(ERR_BAD_FORMAT)) + ", the file is a " + format +
                                " image (pcxtool encode makes PCX from it)";
}

} // namespace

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
    if (status == ERR_BAD_FORMAT) {
        const OpenFile open(file);
        detail = badFormatDetail(file, page, open.fileBytes(), open.start(page));
    }
    return resultFailure(file, page, status, detail);
}

namespace {

// pageInfo's checks on the answer a page's description gave.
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

// Any page's answer gives the count, so one bad page does not hide the others: page 1 (its
// answer given), then each other page the table lists, in one pass. A page past the last
// listed one answers as the last, so none past it can answer otherwise. Any other file than a
// DCX has its one page or none.
int32_t countPages(const OpenFile& open, int32_t firstStatus, const PageDescription& first) {
    if (firstStatus == RESULT_OK) {
        return first.info.totalPages;
    }
    if (!open.dcx()) {
        return 0;
    }
    PageDescription any;
    const int32_t listed = open.listedPages();
    for (int32_t page = 2; page <= listed; ++page) {
        if (open.describe(page, any) == RESULT_OK) {
            return any.info.totalPages;
        }
    }
    return 0;
}

// Why a file has no page count, from page 1's answer.
Failure countFailure(const std::string& file, int32_t firstStatus, const FileInfo& first) {
    try {
        (void)checkedInfo(file, 1, firstStatus, first);
    } catch (const Failure& failure) {
        return failure;
    }
    return damaged(file, "no page of the file reads", 1);
}

} // namespace

std::optional<PageHeader> readPageHeader(const std::string& file, int32_t page) {
    return OpenFile(file).header(page);
}

FileDescription describePages(const std::string& file, const PageChoice& choose) {
    const OpenFile open(file);
    FileDescription described;
    described.dcx = open.dcx();
    PageDescription first;
    const int32_t firstStatus = open.describe(1, first);
    described.totalPages = countPages(open, firstStatus, first);
    if (described.totalPages == 0) {
        described.failure = countFailure(file, firstStatus, first.info);
        return described;
    }
    std::vector<int32_t> numbers;
    try {
        if (choose) {
            numbers = choose(described.totalPages);
        }
    } catch (const Failure& failure) {
        described.failure = failure;
        return described;
    }
    for (const int32_t number : numbers) {
        DescribedPage& chosen = described.pages.emplace_back();
        chosen.page = number;
        PageDescription page = first;
        const int32_t status = number == 1 ? firstStatus : open.describe(number, page);
        try {
            page.info = checkedInfo(file, number, status, page.info);
            chosen.description = std::move(page);
        } catch (const Failure& failure) {
            chosen.failure = failure;
        }
    }
    return described;
}

int32_t describeAnyPage(const std::string& file, int32_t page, PageDescription& described) {
    return OpenFile(file).describe(page, described);
}

int32_t describeAnyPage(const std::string& file, int32_t page, FileInfo& info) {
    PageDescription described;
    const int32_t status = describeAnyPage(file, page, described);
    info = described.info;
    return status;
}

FileInfo pageInfo(const std::string& file, int32_t page) {
    FileInfo info;
    const int32_t status = describeAnyPage(file, page, info);
    return checkedInfo(file, page, status, info);
}

FileInfo pageInfo(const std::string& file, const PageDescription& described, int32_t status) {
    return checkedInfo(file, described.page, status, described.info);
}

int32_t pagePlanes(const std::string& file, int32_t page) {
    const std::optional<PageHeader> found = readPageHeader(file, page);
    return found ? found->header.planes : 0;
}

int32_t pageCount(const std::string& file) {
    const OpenFile open(file);
    PageDescription first;
    const int32_t firstStatus = open.describe(1, first);
    return countPages(open, firstStatus, first);
}

Failure countFailure(const std::string& file) {
    FileInfo info;
    const int32_t status = describeAnyPage(file, 1, info);
    return countFailure(file, status, info);
}

std::string pagesMessage(int32_t totalPages) {
    return "the file has " + std::to_string(totalPages) + " page" + (totalPages == 1 ? "" : "s");
}

} // namespace pcxhost
