// The byte rules of Common/Pcx/layout: what every host and the filter ask of a page's bytes.
#include <gtest/gtest.h>

#include <vector>

#include "Common/Pcx/layout.h"
#include "interface/results.h"
#include "tests/reference_codec.h"

namespace {

// Checks the layout rules on headers and page tables built in memory, without any files. The
// header helper gives a three-row page whose width, depth, planes and line size each test picks,
// and pageLayout turns it into the layout that the line checks read. The page table tests fill in
// offsets by hand, with an empty slot as terminator. The run counting tests code lines whose
// decoded size is known beforehand, then check how many coded bytes are taken and whether the data
// was complete.
pcx::PcxHeader header(int32_t width, int32_t bits, int32_t planes, int32_t line,
                      int32_t version = 5) {
    pcx::PcxHeader h{};
    h.manufacturer = pcx::PCX_MANUFACTURER;
    h.version = static_cast<uint8_t>(version);
    h.encoding = 1;
    h.bitsPerPixel = static_cast<uint8_t>(bits);
    // The window's right edge is inclusive and xMin stays 0, so a width of 20 is stored as 19.
    h.xMax = static_cast<int16_t>(width - 1);
    h.yMax = 2;
    h.planes = static_cast<uint8_t>(planes);
    h.bytesPerLine = static_cast<int16_t>(line);
    return h;
}

// The pixels one plane line holds decide whether a page is damaged; every host asks this one
// answer, so a page one host refuses every host refuses.
struct LineCase {
    const char* name;
    int32_t bits, planes, line, width;
    // Pixels in one plane line, line * 8 / bits whatever the number of planes: 52 bytes of 1 bit
    // hold 416, and 2 bytes of 2 bits hold 8.
    int64_t holds;
};

class LinePixels : public testing::TestWithParam<LineCase> {};

TEST_P(LinePixels, HoldsTheLinesPixels) {
    const LineCase& c = GetParam();
    pcx::PageLayout layout;
    // A line too short for the width still gets RESULT_OK here; linesHoldWidth is what reports it,
    // as with 8 pixels held for a width of 9.
    ASSERT_EQ(pcx::pageLayout(header(c.width, c.bits, c.planes, c.line), &layout), RESULT_OK);
    EXPECT_EQ(pcx::linePixels(layout), c.holds);
    EXPECT_EQ(pcx::linesHoldWidth(layout), c.holds >= c.width);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LinePixels,
                         testing::Values(LineCase{"Grey8Short", 8, 1, 12, 88, 12},
                                         LineCase{"Mono1Short", 1, 1, 52, 447, 416},
                                         LineCase{"Rgb8x3Short", 8, 3, 20, 30, 20},
                                         LineCase{"Nibbles1x4Short", 1, 4, 4, 40, 32},
                                         LineCase{"Rgba8x4Short", 8, 4, 24, 25, 24},
                                         LineCase{"Two2x1Short", 2, 1, 2, 9, 8},
                                         LineCase{"Spread1x2Exact", 1, 2, 2, 16, 16},
                                         LineCase{"Nibbles1x3Padded", 1, 3, 2, 9, 16},
                                         LineCase{"FourBitExact", 4, 1, 4, 8, 8}),
                         [](const testing::TestParamInfo<LineCase>& info) {
                             // GoogleTest makes this part of the test's name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return info.param.name;
                         });

TEST(Layout, UnknownBitsAndPlanesAreRefusedWithTheWindowKept) {
    pcx::PageLayout layout;
    EXPECT_EQ(pcx::pageLayout(header(20, 2, 3, 4), &layout), ERR_BAD_FORMAT);
    EXPECT_EQ(layout.width, 20);
    EXPECT_EQ(pcx::pageLayout(header(20, 8, 2, 20), &layout), ERR_BAD_FORMAT);
    // 8 bits in 1 plane is a known layout; the line size of 0 is what gets refused. The layout
    // left behind must still be usable by linePixels, which answers 0.
    EXPECT_EQ(pcx::pageLayout(header(20, 8, 1, 0), &layout), ERR_BAD_FORMAT);
    EXPECT_EQ(pcx::linePixels(layout), 0);
}

TEST(Layout, TrailerOnlyOnPalettedEightBitPages) {
    // The accepted header comes first; each refused one below differs from it in a single value:
    // version, planes or bits.
    EXPECT_TRUE(pcx::hasTrailer(header(4, 8, 1, 4)));
    EXPECT_FALSE(pcx::hasTrailer(header(4, 8, 1, 4, pcx::PCX_VERSION_NO_PALETTE)));
    EXPECT_FALSE(pcx::hasTrailer(header(4, 8, 3, 4)));
    EXPECT_FALSE(pcx::hasTrailer(header(4, 4, 1, 4)));
}

// Delivered and saved depth differ only for 2 bits, delivered as 2 but saved as 4. 32 bits become
// 24 in both.
TEST(Layout, DepthsDeliveredAndSaved) {
    // bits, delivered, saved
    const int32_t cases[][3] = {{1, 1, 1}, {2, 2, 4},    {4, 4, 4},
                                {8, 8, 8}, {24, 24, 24}, {32, 24, 24}};
    for (const auto& c : cases) {
        EXPECT_EQ(pcx::rowDepth(c[0]), c[1]) << c[0];
        EXPECT_EQ(pcx::savedDepth(c[0]), c[2]) << c[0];
    }
}

TEST(PageTable, ListedPagesStopAtTheFirstEmptySlotOrTheLastReadSlot) {
    pcx::PageTable table{};
    EXPECT_EQ(pcx::listedPages(table), 0);
    table.pageOffsets[0] = 4100;
    table.pageOffsets[1] = 5000;
    table.pageOffsets[3] = 6000; // behind the terminator
    EXPECT_EQ(pcx::listedPages(table), 2);
    // Every slot gets the same offset, so this also shows that repeated offsets count as separate
    // pages.
    for (uint32_t& slot : table.pageOffsets) {
        slot = 9000;
    }
    EXPECT_EQ(pcx::listedPages(table), pcx::MAX_PAGES); // slot 1023 is never read
}

TEST(PageTable, PageEndsAtTheNextListedOffsetAboveItInAnyOrder) {
    pcx::PageTable table{};
    table.pageOffsets[0] = 9000;
    table.pageOffsets[1] = 4100;
    table.pageOffsets[2] = 6000;
    table.pageOffsets[4] = 5000; // behind the terminator: not a page
    // start, file size, end
    const uint32_t cases[][3] = {{4100, 20000, 6000}, {6000, 20000, 9000}, {9000, 20000, 20000},
                                 {4100, 5500, 5500},  {7000, 20000, 9000}, {9000, 8000, 8000}};
    for (const auto& c : cases) {
        EXPECT_EQ(pcx::pageEndOffset(table, c[0], c[1]), c[2]) << c[0] << " in " << c[1];
    }
}

// Coded lines as the saver codes them, run bytes that carry on across lines among them.
std::vector<uint8_t> codedLines(int32_t rows, int32_t length) {
    std::vector<uint8_t> coded;
    uint8_t out[2];
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < length;) {
            // Runs are 1 to 7 long and cut at the line's end, so each row decodes to exactly
            // length bytes. In row 1 of 45, the run at x = 44 would be 4 long and is cut to 1.
            const int32_t n = std::min(length - x, 1 + (x + y) % 7);
            const int32_t value = (x * 37 + y * 11) % 256;
            const int32_t bytes = reference::emitRun(value, n, out);
            coded.insert(coded.end(), out, out + bytes);
            x += n;
        }
    }
    return coded;
}

TEST(RunCounter, AnySplitOfTheDataCountsAsTheWholeAndStopsAtTheLastRowsByte) {
    const std::vector<uint8_t> lines = codedLines(6, 45);
    std::vector<uint8_t> data = lines;
    data.insert(data.end(), {0xC5, 0x01, 0x02}); // what follows the page's data
    const uint64_t wanted = 6 * 45;
    bool complete = false;
    // The fourth argument is false for run-length coded data and true for lines stored as they
    // are. The three extra bytes must stay uncounted although C5 01 would read as another run.
    EXPECT_EQ(pcx::codedBytes(data.data(), data.size(), wanted, false, &complete), lines.size());
    EXPECT_TRUE(complete);
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        pcx::RunCounter runs;
        // A cut may fall between a count byte and its value, so the counter has to remember the
        // open run until the next feed. With a cut past the page's data, this feed stops early and
        // the next one, starting at the first byte not taken, must take nothing.
        const size_t first = runs.feed(data.data(), cut, wanted);
        runs.feed(data.data() + first, data.size() - first, wanted);
        EXPECT_EQ(runs.taken, lines.size()) << "cut at " << cut;
        EXPECT_EQ(runs.decoded, wanted) << "cut at " << cut;
    }
}

TEST(RunCounter, DataThatEndsEarlyIsIncomplete) {
    const std::vector<uint8_t> lines = codedLines(3, 20);
    // Starts as the opposite of the expected answer, so the check fails if codedBytes leaves it
    // unset.
    bool complete = true;
    // Short by its last byte, which may be a run's value byte after its count byte.
    EXPECT_EQ(pcx::codedBytes(lines.data(), lines.size() - 1, 60, false, &complete),
              lines.size() - 1);
    EXPECT_FALSE(complete);
    // Stored lines take exactly the bytes they need.
    EXPECT_EQ(pcx::codedBytes(lines.data(), lines.size(), 30, true, &complete), 30u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(pcx::codedBytes(lines.data(), 10, 30, true, &complete), 10u);
    EXPECT_FALSE(complete);
}

} // namespace
