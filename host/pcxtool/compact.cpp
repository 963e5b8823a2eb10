// Compaction: measuring what each listed page uses, rewriting a DCX file with only that, and
// checking every page decodes as it did.
#include "host/pcxtool/compact.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/Pcx/pcxheader.h"
#include "Common/pagetable.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/load.h"
#include "interface/results.h"

namespace pcxtool {

using pcxhost::Failure;

namespace {

// One marker byte and 256 colours of three bytes each.
constexpr uint64_t TRAILER_BYTES = 769;

// Opens file but names shownName in any Failure, so a caller working on a temporary copy can
// report the name the user knows.
std::vector<uint8_t> readWhole(const std::string& file, const std::string& shownName) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        throw Failure(shownName, 0, std::string("cannot open: ") + std::strerror(errno));
    }
    std::vector<uint8_t> bytes;
    uint8_t block[1 << 16];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    // A read of zero bytes means either the end or an error, and the stream can only be asked
    // which before it is closed.
    const bool bad = std::ferror(in) != 0;
    std::fclose(in);
    if (bad) {
        throw Failure(shownName, 0, "cannot read it");
    }
    return bytes;
}

void writeWhole(const std::string& file, const std::string& shownName,
                const std::vector<uint8_t>& bytes) {
    // The file is a temporary copy: rewriting it keeps its permissions.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        throw Failure(shownName, 0, std::string("cannot write: ") + std::strerror(errno));
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const int error = errno;
    // The close comes first in the condition so that it happens after a short write too. It also
    // flushes what is still buffered, so a full disk may show up only here.
    if (std::fclose(out) != 0 || !written) {
        throw Failure(shownName, 0, std::string("cannot write: ") + std::strerror(error));
    }
}

// Bytes of coded data the decoder takes from data to produce needed bytes of plane lines.
uint64_t codedBytes(const uint8_t* data, uint64_t available, uint64_t needed, bool stored,
                    bool& complete) {
    // Stored lines are taken byte for byte, so the bytes needed and the bytes taken are the same
    // number.
    if (stored) {
        complete = available >= needed;
        return std::min(available, needed);
    }
    uint64_t taken = 0, produced = 0;
    while (produced < needed && taken < available) {
        // A byte below 0xC0 is one pixel byte. Any other carries a count in its low six bits and
        // is followed by the value to repeat: 0xC5 0x07 takes two bytes and produces five. Runs
        // may cross line ends and the last may overshoot needed, so only the total is compared. A
        // count of zero still takes two bytes, so the loop always advances.
        const uint8_t byte = data[taken++];
        if (byte < 0xC0) {
            ++produced;
        } else if (taken < available) {
            ++taken;
            produced += byte & 0x3F;
        } else {
            break;
        }
    }
    complete = produced >= needed;
    return taken;
}

// What the page from start to loaderEnd uses; all of it where the header says nothing
// trustworthy.
PageBytes measurePage(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t loaderEnd) {
    // The fallback returned by each early exit: length covers everything up to loaderEnd, and
    // trailer stays 0 because any trailer is already inside that length.
    PageBytes page{start, loaderEnd, loaderEnd > start ? loaderEnd - start : 0, 0};
    if (page.length < pcx::PCX_HEADER_BYTES) {
        return page;
    }
    pcx::PcxHeader header;
    std::memcpy(&header, bytes.data() + start, sizeof header);
    const int64_t height = int64_t{header.yMax} - header.yMin + 1;
    if (height <= 0 || header.bytesPerLine <= 0 || header.planes == 0) {
        return page;
    }
    const bool trailer =
        pcx::headerProduct(header) == 8 && header.version != pcx::PCX_VERSION_NO_PALETTE;
    // Without room for both header and trailer, dataEnd would fall before dataStart and their
    // unsigned difference would wrap.
    if (trailer && page.length < pcx::PCX_HEADER_BYTES + TRAILER_BYTES) {
        return page;
    }
    const uint64_t dataStart = start + pcx::PCX_HEADER_BYTES;
    // The trailer is found from the end of the loader's range, not from the end of the coded data,
    // so there may be a gap between the two. With a 128-byte header, a page from 5000 to 9000
    // holding 2000 coded bytes gets length 2128 and trailer 769, and the 1103 bytes between them
    // are dropped.
    const uint64_t dataEnd = trailer ? loaderEnd - TRAILER_BYTES : loaderEnd;
    const uint64_t needed =
        static_cast<uint64_t>(height) * header.planes * static_cast<uint64_t>(header.bytesPerLine);
    bool complete = false;
    const uint64_t coded = codedBytes(bytes.data() + dataStart, dataEnd - dataStart, needed,
                                      header.encoding == 0, complete);
    if (!complete) {
        // Rows past the data are taken from whatever follows it: keep all of it.
        return page;
    }
    page.length = pcx::PCX_HEADER_BYTES + coded;
    page.trailer = trailer ? TRAILER_BYTES : 0;
    return page;
}

FileBytes measureBytes(const std::vector<uint8_t>& bytes) {
    FileBytes file;
    file.size = bytes.size();
    pcx::PageTable table{};
    // In a file shorter than the table, the offsets it lacks stay zero and so end the list.
    std::memcpy(&table, bytes.data(), std::min<size_t>(bytes.size(), sizeof table));
    file.dcx = bytes.size() >= 4 && table.signature == DCX_SIGNATURE;
    std::vector<std::pair<uint64_t, uint64_t>> used; // [from, to)
    if (!file.dcx) {
        file.pages.push_back(measurePage(bytes, 0, bytes.size()));
    } else {
        int32_t count = 0;
        while (count < pcx::MAX_PAGES && table.pageOffsets[count] != 0) {
            ++count;
        }
        // The table counts as used only up to the first page, in case an offset points inside the
        // table.
        uint64_t first = pcx::PAGE_TABLE_BYTES;
        for (int32_t i = 0; i < count; ++i) {
            const uint64_t start = table.pageOffsets[i];
            uint64_t end = bytes.size();
            // Table order need not be file order, so every offset is searched for the nearest one
            // above start. Offsets 5000, 9000, 5000 in a 12000-byte file give the ends 9000,
            // 12000, 9000; a page listed twice does not cut itself short.
            for (int32_t j = 0; j < count; ++j) {
                const uint64_t other = table.pageOffsets[j];
                if (other > start && other < end) {
                    end = other;
                }
            }
            // An offset past the end of the file becomes an empty page at the end, so nothing is
            // read beyond bytes.
            file.pages.push_back(measurePage(bytes, std::min<uint64_t>(start, bytes.size()), end));
            first = std::min(first, start);
        }
        used.emplace_back(0, std::min<uint64_t>(first, bytes.size()));
    }
    for (const PageBytes& page : file.pages) {
        used.emplace_back(page.start, page.start + page.length);
        used.emplace_back(page.loaderEnd - page.trailer, page.loaderEnd);
    }
    // Sorted by start, the ranges are swept once and overlaps count once: [0,10), [5,20) and
    // [30,40) cover 30 bytes, leaving 15 unlisted in a file of 45. Empty ranges add nothing, and
    // covered cannot exceed the file's size.
    std::sort(used.begin(), used.end());
    uint64_t covered = 0, reached = 0;
    for (const auto& [from, to] : used) {
        if (to > std::max(from, reached)) {
            covered += to - std::max(from, reached);
            reached = to;
        }
    }
    file.unlisted = file.size - covered;
    return file;
}

// The used bytes of one measured page.
std::vector<uint8_t> usedBytes(const std::vector<uint8_t>& bytes, const PageBytes& page) {
    std::vector<uint8_t> out(bytes.begin() + static_cast<ptrdiff_t>(page.start),
                             bytes.begin() + static_cast<ptrdiff_t>(page.start + page.length));
    // The trailer now follows the coded data directly. It is still the page's last 769 bytes,
    // which is where it is looked for.
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(page.loaderEnd - page.trailer),
               bytes.begin() + static_cast<ptrdiff_t>(page.loaderEnd));
    return out;
}

// The table, then each page's used bytes in table order. A page that uses no bytes points at
// the file's end, where it read nothing before either.
std::vector<uint8_t> compactBytes(const std::vector<uint8_t>& bytes,
                                  const std::vector<PageBytes>& pages) {
    // Room for the table is kept first and filled last, once every offset is known.
    std::vector<uint8_t> out(pcx::PAGE_TABLE_BYTES, 0);
    std::vector<uint64_t> offsets;
    for (const PageBytes& page : pages) {
        offsets.push_back(out.size());
        const std::vector<uint8_t> used = usedBytes(bytes, page);
        out.insert(out.end(), used.begin(), used.end());
    }
    if (out.size() > UINT32_MAX) {
        throw std::length_error("beyond the 4 GiB a DCX file can address");
    }
    pcx::PageTable table{};
    table.signature = DCX_SIGNATURE;
    for (size_t i = 0; i < pages.size(); ++i) {
        // An empty page's own offset would equal the start of the page after it, and the loader
        // would then give it that page's bytes.
        const bool empty = pages[i].length + pages[i].trailer == 0;
        table.pageOffsets[i] = static_cast<uint32_t>(empty ? out.size() : offsets[i]);
    }
    std::memcpy(out.data(), &table, sizeof table);
    return out;
}

// A page as the filter decodes it, down to a digest: its layout, palette and every row, or
// the code it was refused with.
struct Digest : pcxhost::RowSink {
    void add(const void* data, size_t size) {
        const auto* byte = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) {
            // Each step mixes the byte into the running value, so the order of the bytes matters
            // as well as their values.
            value = (value ^ byte[i]) * 0x100000001B3ull;
        }
    }
    void begin(const pcxhost::PageLayout& layout) override {
        // Fields are added one by one, so padding in the layout never reaches the digest.
        add(&layout.width, sizeof layout.width);
        add(&layout.height, sizeof layout.height);
        add(&layout.bits, sizeof layout.bits);
        for (const pcxhost::Rgb& colour : layout.palette) {
            add(&colour, sizeof colour);
        }
        // Packed rows round up to whole bytes: 10 pixels of 4 bits take 5. Set here because row()
        // is not told the size.
        rowBytes = (static_cast<size_t>(layout.width) * static_cast<size_t>(layout.bits) + 7) / 8;
    }
    void row(int32_t index, const uint8_t* packed) override {
        // The index makes equal rows at different positions count as different.
        add(&index, sizeof index);
        add(packed, rowBytes);
    }
    uint64_t value = 0xCBF29CE484222325ull;
    size_t rowBytes = 0;
};

std::vector<uint64_t> decodeAll(const std::string& file, size_t pages) {
    std::vector<uint64_t> digests;
    // Pages are numbered from 1, so page p's digest lies at index p - 1, matching the measured
    // pages.
    for (size_t p = 1; p <= pages; ++p) {
        digests.push_back(pageDigest(file, static_cast<int32_t>(p)));
    }
    return digests;
}

} // namespace

uint64_t pageDigest(const std::string& file, int32_t page) {
    FileInfo info{};
    int32_t status = pcxhost::describeAnyPage(file, page, info);
    Digest digest;
    if (status == RESULT_OK) {
        try {
            // Salvaged, so that a damaged page is compared by its rows too.
            pcxhost::load(file, page, info, digest, pcxhost::OnDamage::salvage);
        } catch (const Failure& failure) {
            // Rows delivered before the refusal are already in the digest. Only the failure's code
            // joins them, not its message.
            status = pcxhost::HOST_STOPPED;
            digest.add(failure.code.data(), failure.code.size());
        }
    }
    digest.add(&status, sizeof status);
    return digest.value;
}

std::vector<std::vector<uint8_t>> pageBytes(const std::string& file) {
    const std::vector<uint8_t> bytes = readWhole(file, file);
    std::vector<std::vector<uint8_t>> pages;
    // A plain PCX file gives one entry, its only page.
    for (const PageBytes& page : measureBytes(bytes).pages) {
        pages.push_back(usedBytes(bytes, page));
    }
    return pages;
}

FileBytes measureFile(const std::string& file) {
    return measureBytes(readWhole(file, file));
}

bool compactFile(const std::string& file, const std::string& shownName) {
    const std::vector<uint8_t> bytes = readWhole(file, shownName);
    const FileBytes measured = measureBytes(bytes);
    if (!measured.dcx) {
        return false;
    }
    std::vector<PageBytes> pages = measured.pages;
    std::vector<uint8_t> compact;
    try {
        compact = compactBytes(bytes, pages);
    } catch (const std::length_error& error) {
        throw Failure(shownName, 0, std::string("cannot be compacted: ") + error.what());
    }
    if (compact == bytes) {
        return false;
    }
    // Must run before the first write, which overwrites the very file being decoded.
    const std::vector<uint64_t> before = decodeAll(file, pages.size());
    // At most two tries: the pages as measured, then once more with the misjudged ones kept whole.
    for (int attempt = 0;; ++attempt) {
        writeWhole(file, shownName, compact);
        const std::vector<uint64_t> after = decodeAll(file, pages.size());
        if (after == before) {
            return true;
        }
        if (attempt == 1) {
            writeWhole(file, shownName, bytes);
            throw Failure(shownName, 0,
                          "cannot be compacted without changing how a page decodes; left as "
                          "it was");
        }
        // A page the measure misjudged keeps everything the loader gave it.
        for (size_t i = 0; i < pages.size(); ++i) {
            if (after[i] != before[i]) {
                // The length now reaches loaderEnd and includes the trailer, which would be copied
                // twice if it were not set to 0.
                pages[i].length = pages[i].loaderEnd - pages[i].start;
                pages[i].trailer = 0;
            }
        }
        // Built again from the original bytes, since the measured positions refer to those and not
        // to the rewritten file.
        compact = compactBytes(bytes, pages);
    }
}

} // namespace pcxtool
