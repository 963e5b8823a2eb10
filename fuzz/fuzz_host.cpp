// The host side: pages described and loaded through the client library, as pcxtool does it,
// with every output format's writer taking each row (into /dev/null, or for the formats that
// read back what they wrote, TIFF and PDF, an in-memory file). The filter is linked in and
// handed to the client library once. A page the host describes must either fail with a message
// or write whole through every writer, and a page without pixels must be refused before any
// writer sizes a row from it.
//
// Input: the file, then 1 option byte: the page asked for past the ones described in turn.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/scratch.h"
#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/client/filter.h"
#include "host/client/load.h"
#include "host/formats/formats.h"
#include "interface/exports.h"
#include "interface/results.h"

namespace {

using namespace pcxhost;

// Row bytes one page may hand over before the load is ended, whatever its header claims.
constexpr uint64_t BYTE_BUDGET = uint64_t{1} << 16;
constexpr int32_t PAGES_LOADED = 3;

struct OverBudget : Failure {
    OverBudget() : Failure("fuzz", 0, "over the row budget") {}
};

// Where the writers write, made once: /dev/null, and for each output that reads back what it
// wrote an in-memory file of its own, emptied before each page.
struct Outlets {
    std::FILE* devNull = nullptr;
    std::vector<std::FILE*> readBack; // by output, in the order formats() lists them
};

Outlets& outlets() {
    static Outlets made = [] {
        Outlets out;
        out.devNull = std::fopen("/dev/null", "wb");
        FUZZ_CHECK(out.devNull != nullptr);
        for (const Format& format : formats()) {
            for (const Output& output : format.outputs) {
                std::FILE* file = nullptr;
                if (output.multiPage) {
                    file = fdopen(fuzzing::memoryFile("pcxfuzz-output"), "w+b");
                    FUZZ_CHECK(file != nullptr);
                }
                out.readBack.push_back(file);
            }
        }
        return out;
    }();
    return made;
}

// Hands every row to each writer in turn. The writers are made when the load begins the page,
// so an input the load refuses never reaches one, and only for a page the host would write: one
// it refuses (too many pixels, say) is still loaded, but into no writer.
struct EveryWriter : RowSink {
    bool writing = true;
    std::vector<std::unique_ptr<ImageSink>> writers;
    uint64_t rowBytes = 0;
    uint64_t spent = 0;
    int32_t rows = 0;
    void begin(const PageLayout& layout) override {
        FUZZ_CHECK(layout.width >= 1 && layout.height >= 1);
        FUZZ_CHECK(layout.bits == 1 || layout.bits == 2 || layout.bits == 4 || layout.bits == 8 ||
                   layout.bits == 24);
        rowBytes = (uint64_t(layout.width) * uint64_t(layout.bits) + 7) / 8;
        if (!writing) {
            return;
        }
        const Outlets& out = outlets();
        size_t n = 0;
        for (const Format& format : formats()) {
            for (const Output& output : format.outputs) {
                std::FILE* file = out.readBack[n++];
                if (file == nullptr) {
                    file = out.devNull;
                } else {
                    FUZZ_CHECK(ftruncate(fileno(file), 0) == 0);
                    std::rewind(file);
                }
                writers.push_back(output.sink(file, "scratch", {}));
            }
        }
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

void decodeEverywhere(const std::string& file, int32_t page) {
    EveryWriter sink;
    // The page as fltInfo describes it, trusted as any host might: the load itself must
    // refuse a page without pixels.
    PageDescription description;
    const int32_t status = describeAnyPage(file, page, description);
    if (status != RESULT_OK) {
        return;
    }
    const FileInfo& info = description.info;
    const bool drawable = info.width >= 1 && info.height >= 1;
    bool described = true;
    try {
        (void)pageInfo(file, description, status);
    } catch (const Failure& failure) {
        FUZZ_CHECK(!failure.message().empty());
        described = false;
    }
    FUZZ_CHECK(described == (drawable && info.pageNumber == page));
    sink.writing = described;
    try {
        // A described page loads as pcxtool loads it, with the header it was described with;
        // any other through the load that checks the description first.
        if (described) {
            load(file, description, sink);
        } else {
            load(file, page, info, sink);
        }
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Filter linked;
    linked.info = fltInfo;
    linked.load = fltLoad;
    linked.save = fltSave;
    linked.deletePage = fltDeletePage;
    useFilter(linked);
    (void)outlets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    // A file with no count has had every listed page asked, and a number past them answers as
    // the last: the page asked for could read no more than they did.
    if (asked > PAGES_LOADED && total > 0) {
        decodeEverywhere(file, asked);
    }
    return 0;
}
