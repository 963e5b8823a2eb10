// Coded pages: where a page's header, data and trailer lie, measured or scanned from the file a
// block at a time, by the codec's own rules.
#include "host/pcxtool/coded.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/Pcx/layout.h"
#include "host/client/describe.h"
#include "host/client/failure.h"

namespace pcxtool {

using pcxhost::cannot;
using pcxhost::cannotOpen;
using pcxhost::cannotWrite;
using pcxhost::damaged;
using pcxhost::Failure;
using pcxhost::FailureKind;

namespace {

// Copying and scanning are done in blocks of this many bytes.
constexpr size_t COPY_BLOCK = size_t{1} << 20;

// Where the page that starts at start ends in a file of size bytes: page offsets are 32-bit,
// the file may be longer.
uint64_t pageEnd(const pcx::PageTable& table, uint64_t start, uint64_t size) {
    const uint32_t below = pcx::pageEndOffset(table, static_cast<uint32_t>(start), UINT32_MAX);
    return below == UINT32_MAX ? size : std::min<uint64_t>(below, size);
}

// A file open for reading, closed when it goes.
struct ReadFile {
    explicit ReadFile(const std::string& file) : fd(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFile() {
        if (fd != -1) {
            close(fd);
        }
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    // All bytes bytes at offset, or false.
    bool readAt(uint8_t* into, size_t bytes, uint64_t offset) const {
        size_t done = 0;
        while (done < bytes) {
            const ssize_t got =
                pread(fd, into + done, bytes - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }
    int fd;
};

Failure unreadable(const std::string& shownName) {
    return cannot(FailureKind::Read, shownName, "read it", std::string());
}

// Bytes bytes from offset, a block at a time, each block to use(data, size); false when they
// cannot be read or use returns false.
template <typename Use>
bool readBlocks(const ReadFile& in, uint64_t offset, uint64_t bytes, std::vector<uint8_t>& block,
                Use use) {
    for (uint64_t done = 0; done < bytes;) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
        if (!in.readAt(block.data(), step, offset + done) || !use(block.data(), step)) {
            return false;
        }
        done += step;
    }
    return true;
}

// Bytes of coded data from first (up to end) the decoder takes to produce needed bytes of plane
// lines; complete tells whether they all come. False when the file cannot be read.
bool codedSpan(const ReadFile& in, uint64_t first, uint64_t end, uint64_t needed, bool stored,
               std::vector<uint8_t>& block, uint64_t* coded, bool* complete) {
    if (stored) {
        // Stored rows are taken as they lie, with nothing to read.
        *complete = end - first >= needed;
        *coded = std::min(end - first, needed);
        return true;
    }
    pcx::RunCounter runs;
    const bool read =
        readBlocks(in, first, end - first, block, [&](const uint8_t* data, size_t size) {
            runs.feed(data, size, needed);
            return runs.decoded < needed; // the rest is not the page's
        });
    *coded = runs.taken;
    *complete = runs.decoded >= needed;
    return read || *complete;
}

// What the page from start to loaderEnd uses; all of it where the header says nothing
// trustworthy. False when the file cannot be read.
bool measurePage(const ReadFile& in, uint64_t start, uint64_t loaderEnd,
                 std::vector<uint8_t>& block, PageBytes& page) {
    page = {start, loaderEnd, loaderEnd > start ? loaderEnd - start : 0, 0};
    if (page.length < pcx::PCX_HEADER_BYTES) {
        return true;
    }
    pcx::PcxHeader header;
    if (!in.readAt(reinterpret_cast<uint8_t*>(&header), sizeof header, start)) {
        return false;
    }
    const int64_t height = int64_t{header.yMax} - header.yMin + 1;
    if (height <= 0 || header.bytesPerLine <= 0 || header.planes == 0) {
        return true;
    }
    const bool trailer = pcx::hasTrailer(header);
    if (trailer && page.length < pcx::PCX_HEADER_BYTES + pcx::TRAILER_BYTES) {
        return true;
    }
    const uint64_t dataStart = start + pcx::PCX_HEADER_BYTES;
    const uint64_t dataEnd = trailer ? loaderEnd - pcx::TRAILER_BYTES : loaderEnd;
    const uint64_t needed =
        static_cast<uint64_t>(height) * header.planes * static_cast<uint64_t>(header.bytesPerLine);
    uint64_t coded = 0;
    bool complete = false;
    if (!codedSpan(in, dataStart, dataEnd, needed, header.encoding == 0, block, &coded,
                   &complete)) {
        return false;
    }
    if (complete) {
        // Else rows past the data are taken from whatever follows it, so all of it is kept.
        page.length = pcx::PCX_HEADER_BYTES + coded;
        page.trailer = trailer ? pcx::TRAILER_BYTES : 0;
    }
    return true;
}

// The runs of bytes a measured page uses, as [offset, offset + bytes), in the order they are
// written: its header and coded data, then its trailer.
std::pair<uint64_t, uint64_t> usedRun(const PageBytes& page, int run) {
    return run == 0 ? std::pair{page.start, page.length}
                    : std::pair{page.loaderEnd - page.trailer, page.trailer};
}

// Bytes covered by at least one of the ranges [from, to).
uint64_t covered(std::vector<std::pair<uint64_t, uint64_t>> used) {
    std::sort(used.begin(), used.end());
    uint64_t total = 0, reached = 0;
    for (const auto& [from, to] : used) {
        if (to > std::max(from, reached)) {
            total += to - std::max(from, reached);
            reached = to;
        }
    }
    return total;
}

// Where the page begins and ends in its file; false when the file cannot be read.
bool pageSpan(const ReadFile& in, const std::string& file, int32_t page, uint64_t* start,
              uint64_t* end) {
    struct stat status {};
    if (in.fd == -1 || fstat(in.fd, &status) != 0) {
        return false;
    }
    *start = 0;
    *end = static_cast<uint64_t>(status.st_size);
    if (!pcxhost::isDcx(file)) {
        return true;
    }
    pcx::PageTable table{};
    if (!in.readAt(reinterpret_cast<uint8_t*>(&table), sizeof(table), 0)) {
        return false;
    }
    *start = table.pageOffsets[page - 1];
    *end = pageEnd(table, *start, *end);
    return true;
}

// Bytes of run-length data from first that give every row, counted on progress as rows come
// whole; 0 when the data ends before (or cannot be read before) end.
uint64_t runBytes(const ReadFile& in, uint64_t first, uint64_t end, const pcx::PageLayout& layout,
                  Progress& progress) {
    const uint64_t rowBytes = uint64_t(layout.planes) * uint64_t(layout.lineBytes);
    const uint64_t wanted = pcx::planeBytes(layout);
    std::vector<uint8_t> block(COPY_BLOCK);
    pcx::RunCounter runs;
    uint64_t nextRow = rowBytes;
    for (uint64_t at = first; at < end;) {
        const size_t bytes = static_cast<size_t>(std::min<uint64_t>(block.size(), end - at));
        if (!in.readAt(block.data(), bytes, at)) {
            return 0;
        }
        for (size_t i = 0; i < bytes;) {
            i += runs.feed(block.data() + i, bytes - i, std::min(nextRow, wanted));
            if (runs.decoded >= nextRow) {
                const uint64_t rows = std::min<uint64_t>(runs.decoded / rowBytes, layout.height);
                progress.rows(static_cast<int32_t>(rows), layout.height);
                nextRow = (rows + 1) * rowBytes;
            }
            if (runs.decoded >= wanted) {
                return runs.taken;
            }
        }
        at += bytes;
    }
    return 0;
}

// The trailer the loader reads a 256-colour page with, from the page's last 769 bytes; a
// missing one is the grey ramp the loader gives such a page. False when it cannot be read.
bool readTrailer(const ReadFile& in, uint64_t start, uint64_t end, std::vector<uint8_t>& trailer) {
    trailer.resize(pcx::TRAILER_BYTES);
    if (end < start + pcx::TRAILER_BYTES ||
        !in.readAt(trailer.data(), trailer.size(), end - pcx::TRAILER_BYTES)) {
        return false;
    }
    if (trailer[0] != pcx::TRAILER_MARKER) {
        trailer[0] = pcx::TRAILER_MARKER;
        for (size_t i = 0; i < 256; ++i) {
            std::fill_n(trailer.begin() + 1 + 3 * static_cast<std::ptrdiff_t>(i), 3,
                        static_cast<uint8_t>(i));
        }
    }
    return true;
}

} // namespace

FileBytes measureFile(const std::string& file, const std::string& shownName) {
    const ReadFile in(file);
    struct stat status {};
    if (in.fd == -1) {
        throw cannotOpen(shownName);
    }
    if (fstat(in.fd, &status) != 0) {
        throw unreadable(shownName);
    }
    FileBytes measured;
    measured.size = static_cast<uint64_t>(status.st_size);
    const uint64_t size = measured.size;
    pcx::PageTable table{};
    if (!in.readAt(reinterpret_cast<uint8_t*>(&table), std::min<uint64_t>(size, sizeof table), 0)) {
        throw unreadable(shownName);
    }
    measured.dcx = size >= 4 && table.signature == DCX_SIGNATURE;
    std::vector<uint8_t> block(COPY_BLOCK);
    std::vector<std::pair<uint64_t, uint64_t>> used; // [from, to)
    if (!measured.dcx) {
        PageBytes& page = measured.pages.emplace_back();
        if (!measurePage(in, 0, size, block, page)) {
            throw unreadable(shownName);
        }
    } else {
        const int32_t count = pcx::listedPages(table);
        uint64_t first = pcx::PAGE_TABLE_BYTES;
        // A page listed again is the same bytes: measured once, however often a table lists it.
        std::map<uint64_t, PageBytes> seen;
        for (int32_t i = 0; i < count; ++i) {
            const uint64_t start = table.pageOffsets[i];
            auto [at, fresh] = seen.try_emplace(start);
            if (fresh && !measurePage(in, std::min(start, size), pageEnd(table, start, size), block,
                                      at->second)) {
                throw unreadable(shownName);
            }
            measured.pages.push_back(at->second);
            first = std::min(first, start);
        }
        used.emplace_back(0, std::min(first, size));
    }
    for (const PageBytes& page : measured.pages) {
        for (int run = 0; run < 2; ++run) {
            const auto [from, bytes] = usedRun(page, run);
            used.emplace_back(from, from + bytes);
        }
    }
    measured.unlisted = size - covered(std::move(used));
    return measured;
}

std::vector<std::vector<uint8_t>> usedBytes(const std::string& file,
                                            const std::vector<PageBytes>& pages) {
    const ReadFile in(file);
    std::vector<std::vector<uint8_t>> out;
    for (const PageBytes& page : pages) {
        std::vector<uint8_t>& bytes = out.emplace_back(page.length + page.trailer);
        uint8_t* into = bytes.data();
        for (int run = 0; run < 2; ++run) {
            const auto [from, length] = usedRun(page, run);
            if (!in.readAt(into, length, from)) {
                throw unreadable(file);
            }
            into += length;
        }
    }
    return out;
}

void copyUsed(const std::string& file, const std::string& shownName,
              const std::vector<PageBytes>& pages, std::FILE* out, const std::string& output) {
    const ReadFile in(file);
    std::vector<uint8_t> block(COPY_BLOCK);
    int error = 0;
    const auto write = [&](const uint8_t* data, size_t size) {
        if (std::fwrite(data, 1, size, out) != size) {
            error = errno;
            return false;
        }
        return true;
    };
    for (const PageBytes& page : pages) {
        for (int run = 0; run < 2; ++run) {
            const auto [from, bytes] = usedRun(page, run);
            if (!readBlocks(in, from, bytes, block, write)) {
                throw error != 0 ? cannotWrite(output, error) : unreadable(shownName);
            }
        }
    }
}

bool holdsUsed(const std::string& file, const uint8_t* head, size_t headBytes,
               const std::vector<PageBytes>& pages) {
    const ReadFile in(file);
    std::vector<uint8_t> block(COPY_BLOCK);
    std::vector<uint8_t> there(COPY_BLOCK);
    uint64_t at = 0;
    // The head, then each run where the rewrite would put it; a run already there is itself.
    const auto same = [&](const uint8_t* data, size_t size) {
        const bool equal =
            in.readAt(there.data(), size, at) && std::memcmp(data, there.data(), size) == 0;
        at += size;
        return equal;
    };
    for (size_t done = 0; done < headBytes;) {
        const size_t step = std::min(headBytes - done, there.size());
        if (!same(head + done, step)) {
            return false;
        }
        done += step;
    }
    for (const PageBytes& page : pages) {
        for (int run = 0; run < 2; ++run) {
            const auto [from, bytes] = usedRun(page, run);
            if (from == at) {
                at += bytes;
            } else if (!readBlocks(in, from, bytes, block, same)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<CodedPage> codedPage(const std::string& file,
                                   const pcxhost::PageDescription& described, Progress& progress) {
    const int32_t bits = described.info.bitsPerPixel;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
        return std::nullopt;
    }
    const int32_t page = described.page;
    const std::optional<pcxhost::PageHeader>& found = described.header;
    if (!found || !found->decodable || !pcx::linesHoldWidth(found->layout) ||
        found->layout.height < 1) {
        return std::nullopt;
    }
    const pcx::PageLayout& layout = found->layout;
    const ReadFile in(file);
    CodedPage coded;
    uint64_t end = 0;
    if (!pageSpan(in, file, page, &coded.start, &end)) {
        return std::nullopt;
    }
    const uint64_t first = coded.start + pcx::PCX_HEADER_BYTES;
    if (first > end) {
        return std::nullopt;
    }
    if (layout.uncompressed) {
        coded.dataBytes = pcx::planeBytes(layout);
        progress.rows(layout.height, layout.height);
    } else {
        coded.dataBytes = runBytes(in, first, end, layout, progress);
    }
    if (coded.dataBytes == 0 || first + coded.dataBytes > end) {
        return std::nullopt; // the data ends before the last row
    }
    if (pcx::hasTrailer(found->header) && !readTrailer(in, coded.start, end, coded.trailer)) {
        return std::nullopt;
    }
    return coded;
}

void copyPage(const std::string& input, const CodedPage& coded, std::FILE* out,
              const std::string& output) {
    const ReadFile in(input);
    std::vector<uint8_t> block(COPY_BLOCK);
    bool written = true;
    const bool copied = readBlocks(in, coded.start, pcx::PCX_HEADER_BYTES + coded.dataBytes, block,
                                   [&](const uint8_t* data, size_t size) {
                                       written = std::fwrite(data, 1, size, out) == size;
                                       return written;
                                   });
    if (!written) {
        throw cannotWrite(output);
    }
    if (!copied) {
        throw damaged(input, "the file changed while it was read");
    }
    if (!coded.trailer.empty() &&
        std::fwrite(coded.trailer.data(), 1, coded.trailer.size(), out) != coded.trailer.size()) {
        throw cannotWrite(output);
    }
}

void PageImage::begin(const pcxhost::PageLayout& layout) {
    image.width = layout.width;
    image.height = layout.height;
    bits = layout.bits;
    image.kind = bits <= 8 ? pcxhost::Image::Kind::Palette : pcxhost::Image::Kind::Rgb;
    if (bits <= 8) {
        image.palette = layout.palette;
    }
}

void PageImage::row(int32_t index, const uint8_t* packed) {
    if (index < 0 || index >= image.height) {
        throw std::runtime_error("the filter handed over a row out of range");
    }
    const size_t width = static_cast<size_t>(image.width);
    const size_t end = (static_cast<size_t>(index) + 1) * rowBytes();
    if (image.pixels.size() < end) {
        image.pixels.resize(end, 0);
    }
    uint8_t* out = image.pixels.data() + end - rowBytes();
    if (bits > 8) {
        std::memcpy(out, packed, width * 3);
        return;
    }
    for (size_t x = 0; x < width; ++x) {
        const size_t bit = x * static_cast<size_t>(bits);
        out[x] =
            static_cast<uint8_t>((packed[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
    }
}

void PageImage::end() {
    image.pixels.resize(rowBytes() * static_cast<size_t>(image.height), 0);
}

pcxhost::PageSource savedAgain(PageImage& sink, const FileInfo& info) {
    sink.end();
    pcxhost::PageSource source;
    source.bits = pcx::savedDepth(info.bitsPerPixel);
    source.image = std::move(sink.image);
    source.xDpi = info.xResolution;
    source.yDpi = info.yResolution;
    return source;
}

} // namespace pcxtool
