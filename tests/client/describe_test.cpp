// One description of a file in one open: its count, each chosen page's FileInfo and header
// are what the per-question calls give, failures included, and a load of the described page
// delivers the same rows as a load that reads the header itself.
#include "host/client/describe.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

#include "Common/Pcx/layout.h"
#include "host/client/filter.h"
#include "host/client/load.h"
#include "tests/fixtures.h"

namespace {

using fixtures::Bytes;

// Every row a load hands over, one string per row.
struct Rows : pcxhost::RowSink {
    void begin(const pcxhost::PageLayout& layout) override {
        rowBytes = (static_cast<size_t>(layout.width) * static_cast<size_t>(layout.bits) + 7) / 8;
    }
    void row(int32_t, const uint8_t* packed) override {
        rows.emplace_back(reinterpret_cast<const char*>(packed), rowBytes);
    }
    size_t rowBytes = 0;
    std::vector<std::string> rows;
};

Bytes onePage(int16_t width, uint8_t bits, uint8_t planes, int16_t lineBytes) {
    fixtures::PcxFile page;
    page.bits(bits).planes(planes).window(0, 0, static_cast<int16_t>(width - 1), 1);
    page.bytesPerLine(lineBytes);
    for (int row = 0; row < 2 * planes; ++row) {
        page.row(Bytes(static_cast<size_t>(lineBytes), static_cast<uint8_t>(0x5A + row)));
    }
    return page.bytes();
}

struct Case {
    const char* label;
    Bytes bytes; // none: the file is missing
};

TEST(DescribePages, AgreesWithThePerQuestionCallsAndLoadsAlike) {
    pcxhost::openFilter(PCX_FILTER_PATH);
    const Bytes plain = onePage(8, 1, 1, 2);
    const Bytes fourPlanes = onePage(3, 8, 4, 4);
    const Bytes shortLines = onePage(40, 1, 1, 2);
    Bytes notPcx = plain;
    notPcx[0] = 0x42;
    const std::vector<Case> cases = {
        {"a PCX file", plain},
        {"8 bits in 4 planes", fourPlanes},
        {"lines shorter than the page", shortLines},
        {"a DCX file with a bad first page",
         fixtures::DcxFile().page(notPcx).page(plain).page(fourPlanes).bytes()},
        {"no PCX at all", notPcx},
        {"missing", {}},
    };
    const fixtures::TempDir dir;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const std::string file = dir.path("f");
        std::remove(file.c_str());
        if (!test.bytes.empty()) {
            fixtures::writeFile(file, test.bytes);
        }
        const int32_t total = pcxhost::pageCount(file);
        // Past the end too, to see its refusal.
        const pcxhost::FileDescription described = pcxhost::describePages(file, [](int32_t pages) {
            std::vector<int32_t> all(static_cast<size_t>(pages) + 1);
            std::iota(all.begin(), all.end(), 1);
            return all;
        });
        ASSERT_EQ(described.totalPages, total);
        EXPECT_EQ(described.dcx, pcxhost::isDcx(file));
        if (total == 0) {
            ASSERT_TRUE(described.failure);
            EXPECT_EQ(described.failure->message(), pcxhost::countFailure(file).message());
            continue;
        }
        ASSERT_EQ(described.pages.size(), static_cast<size_t>(total) + 1);
        for (const pcxhost::DescribedPage& page : described.pages) {
            SCOPED_TRACE(page.page);
            try {
                const FileInfo info = pcxhost::pageInfo(file, page.page);
                ASSERT_TRUE(page.description);
                EXPECT_EQ(std::memcmp(&page.description->info, &info, sizeof info), 0);
                const auto header = pcxhost::readPageHeader(file, page.page);
                ASSERT_EQ(page.description->header.has_value(), header.has_value());
                Rows described, read;
                const auto loaded = [](auto&& run) {
                    try {
                        return run();
                    } catch (const pcxhost::Failure& failure) {
                        return failure.message();
                    }
                };
                const std::string byDescription = loaded([&] {
                    pcxhost::load(file, *page.description, described, pcxhost::OnDamage::salvage);
                    return std::string();
                });
                const std::string byInfo = loaded([&] {
                    pcxhost::load(file, page.page, info, read, pcxhost::OnDamage::salvage);
                    return std::string();
                });
                EXPECT_EQ(byDescription, byInfo);
                EXPECT_EQ(described.rows, read.rows);
            } catch (const pcxhost::Failure& failure) {
                ASSERT_TRUE(page.failure);
                EXPECT_EQ(page.failure->message(), failure.message());
            }
        }
    }
}

// A DCX table's slots, with pages placed at their offsets in a file of size bytes.
Bytes tableAndPages(const std::vector<uint32_t>& slots,
                    const std::vector<std::pair<uint32_t, Bytes>>& pages, size_t size) {
    Bytes file = fixtures::dcxWithSlots(slots, size);
    for (const auto& [at, page] : pages) {
        std::copy(page.begin(), page.end(), file.begin() + at);
    }
    return file;
}

struct CountCase {
    const char* label;
    Bytes bytes;
    int32_t pages; // 0: no page of the file describes
};

// Whatever the table lists, the count is its listed pages as soon as any of them describes,
// and none when none does.
TEST(DescribePages, CountsDamagedTablesByTheirListedPages) {
    pcxhost::openFilter(PCX_FILTER_PATH);
    const Bytes plain = onePage(8, 1, 1, 2);
    const Bytes fourPlanes = onePage(3, 8, 4, 4);
    Bytes notPcx = plain;
    notPcx[0] = 0x42;
    constexpr uint32_t T = pcx::PAGE_TABLE_BYTES, PAST = 1u << 30;
    const auto size = static_cast<uint32_t>(plain.size());
    std::vector<uint32_t> fullPast(pcx::MAX_PAGES, PAST);
    std::vector<uint32_t> fullLastGood = fullPast;
    fullLastGood.back() = T;
    const std::vector<CountCase> cases = {
        {"no page listed", tableAndPages({}, {}, T), 0},
        {"a table the file ends in, its second page good",
         tableAndPages({PAST, 20}, {{20, plain}}, 20 + size), 2},
        {"a table the file ends in, no page good",
         tableAndPages({PAST, 20}, {{20, notPcx}}, 20 + size), 0},
        {"pages in a zero-filled tail, the second page good",
         tableAndPages({T, T + size, T + 2 * size, T + 3 * size}, {{T, notPcx}, {T + size, plain}},
                       T + 5 * size),
         4},
        {"pages in a zero-filled tail, the last page good",
         tableAndPages({T, T + size, T + 2 * size}, {{T, notPcx}, {T + 2 * size, plain}},
                       T + 4 * size),
         3},
        {"pages in a zero-filled tail, none good",
         tableAndPages({T, T + size, T + 2 * size}, {{T, notPcx}}, T + 4 * size), 0},
        {"offsets past the end, the last page good",
         tableAndPages({PAST, PAST, T}, {{T, plain}}, T + size), 3},
        {"offsets past the end only", tableAndPages({PAST, PAST}, {}, T + size), 0},
        {"a bad first page and 8 bits in 4 planes last",
         tableAndPages({T, T + size}, {{T, notPcx}, {T + size, fourPlanes}},
                       T + size + fourPlanes.size()),
         2},
        {"a full table, only its last page good",
         tableAndPages(fullLastGood, {{T, plain}}, T + size), pcx::MAX_PAGES},
        {"a full table past the end", tableAndPages(fullPast, {}, T), 0},
    };
    const fixtures::TempDir dir;
    const std::string file = dir.path("f.dcx");
    for (const CountCase& test : cases) {
        SCOPED_TRACE(test.label);
        fixtures::writeFile(file, test.bytes);
        EXPECT_EQ(pcxhost::pageCount(file), test.pages);
        EXPECT_EQ(pcxhost::describePages(file, {}).totalPages, test.pages);
    }
}

// fltInfo as the filter answers it, counting the calls: a host's questions about a file cost one
// description each.
FltInfoFunction realInfo = nullptr;
int32_t infoCalls = 0;
int32_t countedInfo(InfoRequest* request) {
    ++infoCalls;
    return realInfo(request);
}

// The fltInfo calls ask makes, through the counting filter.
template <typename Ask> int32_t infoCallsOf(Ask ask) {
    const pcxhost::Filter loaded = pcxhost::filter();
    pcxhost::Filter counting = loaded;
    realInfo = loaded.info;
    counting.info = countedInfo;
    pcxhost::useFilter(counting);
    infoCalls = 0;
    ask();
    pcxhost::useFilter(loaded);
    return infoCalls;
}

// A DCX file none of whose pages reads has no count, found by asking each listed page once:
// a page past the table answers as the last page, so asking on up to the most a table lists
// would describe that page a thousand times.
TEST(DescribePages, AsksEachListedPageOnceForACount) {
    pcxhost::openFilter(PCX_FILTER_PATH);
    Bytes notPcx = onePage(8, 1, 1, 2);
    notPcx[0] = 0x42;
    const fixtures::TempDir dir;
    const std::string file = dir.path("f.dcx");
    fixtures::writeFile(file, fixtures::DcxFile().page(notPcx).page(notPcx).page(notPcx).bytes());
    int32_t total = -1;
    EXPECT_EQ(infoCallsOf([&] { total = pcxhost::pageCount(file); }), 3); // pages 1, 2 and 3
    EXPECT_EQ(total, 0);
}

// A file of many pages costs one description of each, for its count and for every page chosen,
// whether or not they read.
TEST(DescribePages, AsksEachOfManyPagesOnce) {
    pcxhost::openFilter(PCX_FILTER_PATH);
    constexpr int32_t PAGES = 300;
    const Bytes plain = onePage(8, 1, 1, 2);
    Bytes notPcx = plain;
    notPcx[0] = 0x42;
    fixtures::DcxFile good;
    fixtures::DcxFile bad;
    for (int32_t page = 0; page < PAGES; ++page) {
        good.page(plain);
        bad.page(notPcx);
    }
    const pcxhost::PageChoice everyPage = [](int32_t total) {
        std::vector<int32_t> pages(static_cast<size_t>(total));
        std::iota(pages.begin(), pages.end(), 1);
        return pages;
    };
    struct CallCase {
        const char* label;
        Bytes bytes;
        int32_t described; // pages describePages gives a description
    };
    const std::vector<CallCase> cases = {
        {"every page reads", good.bytes(), PAGES},
        {"no page reads", bad.bytes(), 0},
    };
    const fixtures::TempDir dir;
    const std::string file = dir.path("f.dcx");
    for (const CallCase& test : cases) {
        SCOPED_TRACE(test.label);
        fixtures::writeFile(file, test.bytes);
        EXPECT_EQ(infoCallsOf([&] { (void)pcxhost::pageCount(file); }),
                  test.described == 0 ? PAGES : 1);
        pcxhost::FileDescription described;
        EXPECT_EQ(infoCallsOf([&] { described = pcxhost::describePages(file, everyPage); }), PAGES);
        const auto withDescription =
            std::count_if(described.pages.begin(), described.pages.end(),
                          [](const pcxhost::DescribedPage& page) { return page.description; });
        EXPECT_EQ(withDescription, test.described);
    }
}

} // namespace
