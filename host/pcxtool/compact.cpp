// Compaction: measuring what each listed page uses, rewriting a DCX file with only that, and
// checking every page decodes as it did.
#include "host/pcxtool/compact.h"

#include <algorithm>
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
using pcxhost::cannotOpen;
using pcxhost::cannotWrite;
using pcxhost::Failure;
using pcxhost::FailureKind;
using pcxhost::refused;

namespace {

std::vector<uint8_t> readWhole(const std::string& file, const std::string& shownName) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        throw cannotOpen(shownName);
    }
    std::vector<uint8_t> bytes;
    uint8_t block[1 << 16];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    const bool bad = std::ferror(in) != 0;
    std::fclose(in);
    if (bad) {
        throw cannot(FailureKind::Read, shownName, "read it", std::string());
    }
    return bytes;
}

void writeWhole(const std::string& file, const std::string& shownName,
                const std::vector<uint8_t>& bytes) {
    // The file is a temporary copy: rewriting it keeps its permissions.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        throw cannotWrite(shownName);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const int error = errno;
    if (std::fclose(out) != 0 || !written) {
        throw cannotWrite(shownName, error);
    }
}

// The table, then each page's used bytes in table order. A page that uses no bytes points at
// the file's end, where it read nothing before either.
std::vector<uint8_t> compactBytes(const std::vector<uint8_t>& bytes,
                                  const std::vector<PageBytes>& pages) {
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
            value = (value ^ byte[i]) * 0x100000001B3ull;
        }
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
    uint64_t value = 0xCBF29CE484222325ull;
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
    return digest.value;
}

std::vector<uint64_t> decodeAll(const std::string& file, size_t pages) {
    std::vector<uint64_t> digests;
    for (size_t p = 1; p <= pages; ++p) {
        digests.push_back(pageDigest(file, static_cast<int32_t>(p)));
    }
    return digests;
}

} // namespace

std::vector<std::vector<uint8_t>> pageBytes(const std::string& file) {
    const std::vector<uint8_t> bytes = readWhole(file, file);
    std::vector<std::vector<uint8_t>> pages;
    for (const PageBytes& page : measureBytes(bytes).pages) {
        pages.push_back(usedBytes(bytes, page));
    }
    return pages;
}

FileBytes measureFile(const std::string& file) {
    return measureBytes(readWhole(file, file));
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
        throw cannot(FailureKind::Damaged, shownName, "be compacted", error.what());
    }
    if (compact == bytes) {
        return false;
    }
    const std::vector<uint64_t> before = decodeAll(file, pages.size());
    for (int attempt = 0;; ++attempt) {
        writeWhole(file, shownName, compact);
        const std::vector<uint64_t> after = decodeAll(file, pages.size());
        if (after == before) {
            return true;
        }
        if (attempt == 1) {
            writeWhole(file, shownName, bytes);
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
        compact = compactBytes(bytes, pages);
    }
}

} // namespace pcxtool
