// The host side: pages described and loaded through the client library, as pcxtool does it,
// with every output format's writer taking each row (into /dev/null, or for the formats that
// read back what they wrote, TIFF and PDF, a scratch file). A page the
// host describes must either fail with a message or write whole through every writer, and a
// page without pixels must be refused before any writer sizes a row from it.
//
// Input: the file, then 1 option byte: the page asked for past the ones described in turn.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/scratch.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/load.h"
#include "host/formats/formats.h"
#include "interface/results.h"

namespace {

using namespace pcxhost;

// Row bytes one page may hand over before the load is ended, whatever its header claims.
constexpr uint64_t BYTE_BUDGET = uint64_t{1} << 16;
constexpr int32_t PAGES_LOADED = 3;

struct OverBudget : Failure {
    OverBudget() : Failure("fuzz", 0, "over the row budget") {}
};

// Hands every row to each writer in turn.
struct EveryWriter : RowSink {
    std::vector<std::unique_ptr<ImageSink>> writers;
    uint64_t rowBytes = 0;
    uint64_t spent = 0;
    int32_t rows = 0;
    void begin(const PageLayout& layout) override {
        FUZZ_CHECK(layout.width >= 1 && layout.height >= 1);
        FUZZ_CHECK(layout.bits == 1 || layout.bits == 2 || layout.bits == 4 || layout.bits == 8 ||
                   layout.bits == 24);
        rowBytes = (uint64_t(layout.width) * uint64_t(layout.bits) + 7) / 8;
        for (const auto& writer : writers) {
            writer->begin(layout);
        }
    }
    void row(int32_t, const uint8_t* packed) override {
        spent += rowBytes;
        if (spent > BYTE_BUDGET) {
            throw OverBudget();
        }
        ++rows;
        for (const auto& writer : writers) {
            writer->row(packed);
        }
    }
};

std::FILE* devNull() {
    static std::FILE* out = std::fopen("/dev/null", "wb");
    FUZZ_CHECK(out != nullptr);
    return out;
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void decodeEverywhere(const std::string& file, int32_t page) {
    std::vector<std::unique_ptr<std::FILE, CloseFile>> scratch;
    EveryWriter sink;
    for (const Format& format : formats()) {
        for (const Output& output : format.outputs) {
            std::FILE* out = devNull();
            if (output.multiPage) {
                scratch.emplace_back(std::tmpfile());
                FUZZ_CHECK(scratch.back() != nullptr);
                out = scratch.back().get();
            }
            sink.writers.push_back(output.sink(out, "scratch", {}));
        }
    }
    // The page as fltInfo describes it, trusted as any host might: the load itself must
    // refuse a page without pixels.
    FileInfo info;
    if (describeAnyPage(file, page, info) != RESULT_OK) {
        return;
    }
    const bool drawable = info.width >= 1 && info.height >= 1;
    bool described = true;
    try {
        (void)pageInfo(file, page);
    } catch (const Failure& failure) {
        FUZZ_CHECK(!failure.message().empty());
        described = false;
    }
    FUZZ_CHECK(described == (drawable && info.pageNumber == page));
    try {
        load(file, page, info, sink);
    } catch (const OverBudget&) {
        return;
    } catch (const Failure& failure) {
        FUZZ_CHECK(!failure.message().empty());
        return;
    }
    FUZZ_CHECK(drawable);
    // A load that succeeds has handed over every row, and every writer ends cleanly.
    FUZZ_CHECK(sink.rows == info.height);
    for (const auto& writer : sink.writers) {
        writer->end();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool opened = [] {
        openFilter(filterPath({}));
        return true;
    }();
    (void)opened;
    if (size < 1) {
        return 0;
    }
    const int32_t asked = 1 + data[size - 1] % 8;
    fuzzing::writeScratch(data, size - 1);
    const std::string& file = fuzzing::scratchPath();
    const int32_t total = pageCount(file);
    FUZZ_CHECK(total >= 0 && total <= MAX_PAGES);
    for (int32_t page = 1; page <= std::min(total, PAGES_LOADED); ++page) {
        decodeEverywhere(file, page);
    }
    if (asked > PAGES_LOADED) {
        decodeEverywhere(file, asked);
    }
    return 0;
}
