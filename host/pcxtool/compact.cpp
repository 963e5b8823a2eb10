// Compaction: measuring what each listed page uses, rewriting a DCX file with only that, and
// checking every page decodes as it did.
#include "host/pcxtool/compact.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/Pcx/layout.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/load.h"
#include "interface/results.h"

namespace pcxtool {

using pcxhost::cannot;
using pcxhost::cannotWrite;
using pcxhost::Failure;
using pcxhost::FailureKind;
using pcxhost::refused;

namespace {

// The table of the compacted file: each page's used bytes in table order after the table. A
// page that uses no bytes points at the file's end, where it read nothing before either.
// Throws Failure beyond what a DCX file can address.
pcx::PageTable compactTable(const std::vector<PageBytes>& pages, const std::string& shownName,
                            uint64_t* size) {
    pcx::PageTable table{};
    table.signature = DCX_SIGNATURE;
    uint64_t at = pcx::PAGE_TABLE_BYTES;
    for (size_t i = 0; i < pages.size(); ++i) {
        table.pageOffsets[i] = static_cast<uint32_t>(at);
        at += pages[i].length + pages[i].trailer;
    }
    if (at > UINT32_MAX) {
        throw cannot(FailureKind::Damaged, shownName, "be compacted",
                     "beyond the 4 GiB a DCX file can address");
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].length + pages[i].trailer == 0) {
            table.pageOffsets[i] = static_cast<uint32_t>(at);
        }
    }
    *size = at;
    return table;
}

// The table, then each page's used bytes from file, into into (which keeps its permissions).
void writeCompact(const std::string& file, const std::string& shownName, const std::string& into,
                  const pcx::PageTable& table, const std::vector<PageBytes>& pages) {
    std::FILE* out = std::fopen(into.c_str(), "wb");
    if (out == nullptr) {
        throw cannotWrite(shownName);
    }
    const bool written = std::fwrite(&table, 1, sizeof table, out) == sizeof table;
    int error = errno;
    if (written) {
        try {
            copyUsed(file, shownName, pages, out, shownName);
        } catch (const Failure&) {
            std::fclose(out);
            throw;
        }
        error = errno;
    }
    if (std::fclose(out) != 0 || !written) {
        throw cannotWrite(shownName, error);
    }
}

// A page as the filter decodes it, down to a digest: its layout, palette and every row, or
// the code it was refused with.
struct Digest : pcxhost::RowSink {
    static uint64_t mix(uint64_t into, uint64_t word) {
        return std::rotl(into ^ word, 27) * 0x9E3779B97F4A7C15ull;
    }
    // Eight bytes at a time into four lanes side by side, so that the lanes' multiplies
    // overlap; what is left of a piece goes into the first lane a byte at a time.
    void add(const void* data, size_t size) {
        const auto* byte = static_cast<const uint8_t*>(data);
        size_t i = 0;
        for (; i + sizeof lanes <= size; i += sizeof lanes) {
            for (size_t lane = 0; lane < 4; ++lane) {
                uint64_t word = 0;
                std::memcpy(&word, byte + i + 8 * lane, 8);
                lanes[lane] = mix(lanes[lane], word);
            }
        }
        for (; i < size; ++i) {
            lanes[0] = mix(lanes[0], byte[i]);
        }
    }
    uint64_t value() const {
        uint64_t folded = 0;
        for (const uint64_t lane : lanes) {
            folded = mix(folded, lane);
        }
        return folded;
    }
    void begin(const pcxhost::PageLayout& layout) override {
        add(&layout.width, sizeof layout.width);
        add(&layout.height, sizeof layout.height);
        add(&layout.bits, sizeof layout.bits);
        for (const pcxhost::Rgb& colour : layout.palette) {
            add(&colour, sizeof colour);
        }
        rowBytes = (static_cast<size_t>(layout.width) * static_cast<size_t>(layout.bits) + 7) / 8;
    }
    void row(int32_t index, const uint8_t* packed) override {
        add(&index, sizeof index);
        add(packed, rowBytes);
    }
    uint64_t lanes[4] = {1, 2, 3, 4};
    size_t rowBytes = 0;
};

// A page as the filter decodes it, down to a digest of its layout, palette and rows (or of the
// code it was refused with), to tell whether two pages decode alike.
uint64_t pageDigest(const std::string& file, int32_t page) {
    pcxhost::PageDescription described;
    int32_t status = pcxhost::describeAnyPage(file, page, described);
    Digest digest;
    if (status == RESULT_OK) {
        try {
            // Salvaged, so that a damaged page is compared by its rows too.
            pcxhost::requireDrawable(file, page, described.info);
            pcxhost::load(file, described, digest, pcxhost::OnDamage::salvage);
        } catch (const Failure& failure) {
            status = pcxhost::HOST_STOPPED;
            digest.add(failure.code.data(), failure.code.size());
        }
    }
    digest.add(&status, sizeof status);
    return digest.value();
}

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

std::vector<std::vector<uint8_t>> pageBytes(const std::string& file) {
    return usedBytes(file, measureFile(file, file).pages);
}

void checkStored(const std::string& file, const std::string& shown,
                 const std::vector<StoredPage>& pages, int32_t first) {
    for (size_t i = 0; i < pages.size(); ++i) {
        const StoredPage& page = pages[i];
        const int32_t number = first + static_cast<int32_t>(i);
        if (!page.bytes.empty() &&
            pageDigest(file, number) != pageDigest(page.from, page.fromPage)) {
            throw refused(shown,
                          "page " + std::to_string(page.fromPage) + " of " + page.from +
                              " would not decode as it does there; --bits re-encodes it",
                          number);
        }
    }
}

bool compactInto(const std::string& file, const std::string& into, const std::string& shownName) {
    const FileBytes measured = measureFile(file, shownName);
    if (!measured.dcx) {
        return false;
    }
    std::vector<PageBytes> pages = measured.pages;
    uint64_t size = 0;
    pcx::PageTable table = compactTable(pages, shownName, &size);
    if (size == measured.size &&
        holdsUsed(file, reinterpret_cast<const uint8_t*>(&table), sizeof table, pages)) {
        return false;
    }
    const std::vector<uint64_t> before = decodeAll(file, pages.size());
    for (int attempt = 0;; ++attempt) {
        writeCompact(file, shownName, into, table, pages);
        const std::vector<uint64_t> after = decodeAll(into, pages.size());
        if (after == before) {
            return true;
        }
        if (attempt == 1) {
            throw refused(shownName,
                          "cannot be compacted without changing how a page decodes; left as "
                          "it was");
        }
        // A page the measure misjudged keeps everything the loader gave it.
        for (size_t i = 0; i < pages.size(); ++i) {
            if (after[i] != before[i]) {
                pages[i].length = pages[i].loaderEnd - pages[i].start;
                pages[i].trailer = 0;
            }
        }
        table = compactTable(pages, shownName, &size);
    }
}

} // namespace pcxtool
