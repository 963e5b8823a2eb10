// A failure at every kernel call in turn, for every export over a table of scenarios. Each
// injected failure must end in the code named for it (or in the same result as a run without
// it, where the routine can do without that call), leave nothing allocated or open, call the
// save's finishCallback exactly once, and leave every page the file held before loading as it
// did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

enum class Export { Save, Load, Info, Delete };

struct Outcome {
    int32_t status = 0;
    SaveTrace trace;
    LoadResult load;
    FileInfo info{};
};

struct Scenario {
    const char* name;
    Export kind;
    std::function<Bytes()> file;                     // the file before the call; empty: none
    std::function<Outcome(const std::string&)> call; // the export, once
    int32_t pagesBefore;                             // pages that must survive a failure
    bool gap = false;                                // the save opens a gap
};

// A page of each layout, with pixels known from the row recipe.
Bytes layoutPage(uint8_t bits, uint8_t planes, int16_t width, bool trailer = false) {
    const int16_t line = static_cast<int16_t>(((width * bits + 7) / 8 + 1) & ~1);
    PcxFile page;
    page.bits(bits).planes(planes).window(0, 0, int16_t(width - 1), 2).bytesPerLine(line);
    for (int i = 0; i < 16; ++i) {
        page.colour(i, {uint8_t(i * 16), uint8_t(i), uint8_t(255 - i)});
    }
    for (int r = 0; r < 3; ++r) {
        for (int p = 0; p < planes; ++p) {
            Bytes row(static_cast<size_t>(line));
            for (int j = 0; j < line; ++j) {
                row[size_t(j)] = uint8_t(r * 50 + p * 17 + j * 3);
            }
            page.row(row);
        }
    }
    if (trailer) {
        std::vector<Rgb> colours;
        for (int i = 0; i < 256; ++i) {
            colours.push_back({uint8_t(i), uint8_t(i / 2), uint8_t(255 - i)});
        }
        page.trailer(colours);
    }
    return page.bytes();
}

Bytes eightBitPage() {
    return layoutPage(8, 1, 6, true);
}
Bytes oneBitPage() {
    return layoutPage(1, 1, 12);
}

SaveImage imageAt(int32_t bits) {
    SaveImage image;
    image.width = 5;
    image.height = 3;
    image.sourceBits = bits;
    image.preparedBits = bits;
    const int32_t rowBytes = (5 * bits + 7) / 8;
    for (int r = 0; r < 3; ++r) {
        Bytes row(static_cast<size_t>(rowBytes));
        for (int j = 0; j < rowBytes; ++j) {
            row[size_t(j)] = uint8_t(r * 40 + j * 9 + 1);
        }
        image.rows.push_back(row);
    }
    const int colours = bits == 24 ? 0 : 1 << bits;
    for (int i = 0; i < colours; ++i) {
        image.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0});
    }
    if (bits == 1) {
        image.palette[0] = {0, 0, 0, 0};
        image.palette[1] = {255, 255, 255, 0};
    }
    return image;
}

// The host's description of the file is taken before any fault is armed.
thread_local SaveTrace described;

std::function<Outcome(const std::string&)> saving(int32_t bits, uint32_t saveFlags,
                                                  uint32_t optionFlags, int32_t page) {
    return [=](const std::string& file) {
        Outcome outcome;
        outcome.trace = described;
        outcome.status = savePage(file, imageAt(bits), uint32_t(bits), saveFlags, optionFlags, page,
                                  &outcome.trace);
        return outcome;
    };
}

std::function<Outcome(const std::string&)> loading(int32_t page, int32_t width, int32_t bits,
                                                   int32_t bytesPerLine) {
    return [=](const std::string& file) {
        Outcome outcome;
        outcome.load = loadPage(file, page, width, 3, bits, bytesPerLine, 64);
        outcome.status = outcome.load.status;
        return outcome;
    };
}

std::function<Outcome(const std::string&)> describing(int32_t page) {
    return [=](const std::string& file) {
        Outcome outcome;
        outcome.status = hostcall::describePage(file, page, outcome.info).status;
        return outcome;
    };
}

std::function<Outcome(const std::string&)> deleting(uint32_t page) {
    return [=](const std::string& file) {
        Outcome outcome;
        DeletePageRequest request{file.c_str(), page};
        outcome.status = fltDeletePage(&request);
        return outcome;
    };
}

const Scenario SCENARIOS[] = {
    {"Save1Bit", Export::Save, [] { return Bytes{}; }, saving(1, 0, 0, 1), 0},
    {"Save4Bit", Export::Save, [] { return Bytes{}; }, saving(4, 0, 0, 1), 0},
    {"Save8Bit", Export::Save, [] { return Bytes{}; }, saving(8, 0, 0, 1), 0},
    {"Save24Bit", Export::Save, [] { return Bytes{}; }, saving(24, 0, 0, 1), 0},
    {"Append", Export::Save,
     [] { return DcxFile().page(eightBitPage()).page(oneBitPage()).bytes(); },
     saving(8, SAVE_APPEND, 0, 1), 2},
    {"AppendWithGap", Export::Save,
     [] { return DcxFile().fullTable(false).page(eightBitPage()).page(oneBitPage()).bytes(); },
     saving(4, SAVE_APPEND, 0, 1), 2, true},
    {"Insert", Export::Save,
     [] { return DcxFile().page(eightBitPage()).page(oneBitPage()).bytes(); },
     saving(1, 0, PAGE_INSERT, 2), 2},
    {"Replace", Export::Save,
     [] { return DcxFile().page(eightBitPage()).page(oneBitPage()).page(eightBitPage()).bytes(); },
     saving(24, 0, PAGE_REPLACE, 2), 3},
    {"PcxToDcx", Export::Save, [] { return eightBitPage(); }, saving(8, 0, 0, 2), 1, true},
    {"Delete", Export::Delete,
     [] { return DcxFile().page(eightBitPage()).page(oneBitPage()).page(eightBitPage()).bytes(); },
     deleting(2), 3},
    {"Info", Export::Info, [] { return DcxFile().page(oneBitPage()).page(eightBitPage()).bytes(); },
     describing(2), 2},
    {"Load1x1", Export::Load, [] { return layoutPage(1, 1, 12); }, loading(1, 12, 1, 4), 1},
    {"Load2x1", Export::Load, [] { return layoutPage(2, 1, 7); }, loading(1, 7, 2, 4), 1},
    {"Load4x1", Export::Load, [] { return layoutPage(4, 1, 9); }, loading(1, 9, 4, 8), 1},
    {"Load8x1", Export::Load, [] { return eightBitPage(); }, loading(1, 6, 8, 8), 1},
    {"Load1x2", Export::Load, [] { return layoutPage(1, 2, 10); }, loading(1, 10, 2, 4), 1},
    {"Load1x3", Export::Load, [] { return layoutPage(1, 3, 9); }, loading(1, 9, 4, 8), 1},
    {"Load1x4", Export::Load, [] { return layoutPage(1, 4, 9); }, loading(1, 9, 4, 8), 1},
    {"Load8x3", Export::Load, [] { return layoutPage(8, 3, 5); }, loading(1, 5, 24, 16), 1},
    {"Load8x4", Export::Load, [] { return layoutPage(8, 4, 5); }, loading(1, 5, 24, 16), 1},
    {"LoadDcxPage", Export::Load,
     [] { return DcxFile().page(oneBitPage()).page(eightBitPage()).bytes(); }, loading(2, 6, 8, 8),
     2},
};

// The codes named for a failure of each kernel operation, by export. A load or a description
// that cannot read or seek finds no readable page (or no trailer, or no table).
std::vector<int32_t> namedCodes(Export kind, int32_t operation) {
    const bool reading = kind == Export::Load || kind == Export::Info;
    switch (operation) {
    case KERNEL_FAULT_ALLOCATE:
        return {kind == Export::Info ? ERR_BAD_FORMAT : ERR_NO_MEMORY};
    case KERNEL_FAULT_OPEN:
        return {kind == Export::Save ? ERR_CREATE : ERR_OPEN};
    case KERNEL_FAULT_READ:
        return reading ? std::vector<int32_t>{ERR_BAD_FORMAT, ERR_READ}
                       : std::vector<int32_t>{ERR_READ};
    case KERNEL_FAULT_WRITE:
        return {ERR_WRITE};
    default:
        return reading ? std::vector<int32_t>{ERR_BAD_FORMAT, ERR_SEEK}
                       : std::vector<int32_t>{ERR_SEEK};
    }
}

struct Page {
    int32_t status;
    std::vector<Bytes> rows;
    int32_t colorsUsed;
    std::vector<uint8_t> palette;
    bool operator==(const Page&) const = default;
};

void PrintTo(const Page& page, std::ostream* out) {
    *out << "{status " << page.status << ", " << page.rows.size() << " rows, " << page.colorsUsed
         << " colours}";
}

Page loadWhole(const std::string& file, int32_t page) {
    // Every page of these files is at most 24 pixels wide and 3 rows high.
    LoadResult result = loadPage(file, page, 24, 3, 24, 96);
    const auto* palette = reinterpret_cast<const uint8_t*>(result.bitmap.palette);
    return {result.status, result.rows, result.bitmap.colorsUsed,
            std::vector<uint8_t>(palette, palette + 1024)};
}

std::vector<Page> loadAll(const std::string& file, int32_t pages) {
    std::vector<Page> all;
    for (int32_t page = 1; page <= pages; ++page) {
        all.push_back(loadWhole(file, page));
    }
    return all;
}

// Makes the file and takes the host's description, with no fault armed.
void prepare(const Scenario& scenario, const std::string& file) {
    std::filesystem::remove(file);
    const Bytes bytes = scenario.file();
    if (!bytes.empty()) {
        writeFile(file, bytes);
    }
    describeWithFilter(file, described);
}

// True when a fault armed for this operation has not fired yet; clears it either way.
bool stillPending(int32_t operation, int64_t nth) {
    bool pending = false;
    const int64_t probe =
        operation == KERNEL_FAULT_OPEN ? -1 : kernelOpen("/dev/zero", KERNEL_OPEN_READWRITE, 0);
    for (int64_t i = 0; i < nth && !pending; ++i) {
        uint8_t byte = 0;
        switch (operation) {
        case KERNEL_FAULT_ALLOCATE: {
            void* block = kernelAllocate(1, 1, __LINE__, "probe");
            pending = block == nullptr;
            kernelRelease(block, __LINE__, "probe");
            break;
        }
        case KERNEL_FAULT_OPEN: {
            const int64_t handle = kernelOpen("/dev/null", KERNEL_OPEN_READ, 0);
            pending = handle == -1;
            kernelClose(handle);
            break;
        }
        case KERNEL_FAULT_READ:
            pending = kernelRead(probe, &byte, 1) != 1;
            break;
        case KERNEL_FAULT_WRITE:
            pending = kernelWrite(probe, &byte, 1) != 1;
            break;
        default:
            pending = kernelSeek(probe, 0, KERNEL_SEEK_START) != 0;
            break;
        }
    }
    if (probe != -1) {
        kernelClose(probe);
    }
    kernelInjectFault(operation, 0);
    return pending;
}

class FaultSweep : public testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryKernelCallFailsCleanly) {
    const Scenario& scenario = GetParam();
    TempDir dir;
    const std::string file = dir.path("page.dcx");
    const std::string clean = dir.path("clean.dcx");

    // The run without a fault: what a tolerated fault must still give.
    prepare(scenario, clean);
    const std::vector<Page> pagesBefore = loadAll(clean, scenario.pagesBefore);
    const Outcome expected = scenario.call(clean);
    ASSERT_EQ(expected.status, RESULT_OK);
    const Bytes cleanFile = readFile(clean);

    for (int32_t operation = KERNEL_FAULT_ALLOCATE; operation <= KERNEL_FAULT_SEEK; ++operation) {
        if (scenario.kind == Export::Info && operation == KERNEL_FAULT_OPEN) {
            continue; // the host opens the file it describes
        }
        int64_t nth = 1;
        for (;; ++nth) {
            SCOPED_TRACE(testing::Message() << "operation " << operation << ", call " << nth);
            ASSERT_LT(nth, 500) << "the sweep does not end";
            prepare(scenario, file);
            kernelInjectFault(operation, nth);
            const Outcome outcome = scenario.call(file);
            const int64_t blocks = kernelLiveBlocks();
            const int64_t handles = kernelLiveHandles();
            if (stillPending(operation, nth)) {
                EXPECT_EQ(outcome.status, RESULT_OK);
                break;
            }
            EXPECT_EQ(blocks, 0);
            EXPECT_EQ(handles, 0);
            if (scenario.kind == Export::Save) {
                EXPECT_EQ(outcome.trace.prepareCalls, 1);
                EXPECT_EQ(outcome.trace.finishCalls, 1);
            }
            if (outcome.status == RESULT_OK) {
                // The call did without the failed one: the result is the same as without it,
                // except that a load whose data read failed sees its rows end early.
                if (scenario.kind == Export::Load) {
                    EXPECT_EQ(outcome.load.rows.size(), expected.load.rows.size());
                } else if (scenario.kind == Export::Info) {
                    EXPECT_EQ(std::memcmp(&outcome.info, &expected.info, sizeof(FileInfo)), 0);
                } else {
                    EXPECT_EQ(readFile(file), cleanFile);
                }
                continue;
            }
            const std::vector<int32_t> named = namedCodes(scenario.kind, operation);
            EXPECT_NE(std::find(named.begin(), named.end(), outcome.status), named.end())
                << resultName(outcome.status);
            // A failure while a gap is being opened leaves the file as it stands (the table
            // not yet rewritten, the pages partly moved); that one step is not undone.
            const Bytes now = readFile(file);
            const Bytes start = scenario.file();
            const bool insideGap =
                scenario.gap && now.size() >= start.size() &&
                std::equal(start.begin(), start.begin() + std::min<size_t>(start.size(), 4100),
                           now.begin());
            if ((scenario.kind == Export::Save || scenario.kind == Export::Delete) && !insideGap) {
                EXPECT_EQ(loadAll(file, scenario.pagesBefore), pagesBefore);
            }
        }
    }
}

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

std::string scenarioName(const testing::TestParamInfo<Scenario>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Exports, FaultSweep, testing::ValuesIn(SCENARIOS), scenarioName);

} // namespace
