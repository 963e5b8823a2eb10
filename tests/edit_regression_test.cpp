// Edits of files whose shape a host cannot fully describe: found by fuzzing, kept here as
// small cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/kernel.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

SaveImage twoByTwo() {
    SaveImage image;
    image.width = 2;
    image.height = 2;
    image.sourceBits = 8;
    image.preparedBits = 8;
    image.rows = {{1, 2}, {3, 4}};
    for (int i = 0; i < 256; ++i) {
        image.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i), 0});
    }
    return image;
}

} // namespace

// Page 1 ends inside its header, so the host's description of the file fails; replacing page
// 2 used to rewrite the file from offset 0 and lose every other page.
TEST(EditRegression, ReplaceInDcxWithUnreadableFirstPageKeepsTheOtherPages) {
    TempDir dir;
    const std::string file = dir.path("a.dcx");
    const Bytes page = PcxFile().window(0, 0, 7, 1).row({0xF0, 0}).row({0x0F, 0}).bytes();
    writeFile(file,
              DcxFile().page(Bytes(page.begin(), page.begin() + 60)).page(page).page(page).bytes());
    const LoadResult before = loadPage(file, 3, 8, 2, 1, 4);
    ASSERT_EQ(before.status, RESULT_OK);

    SaveTrace trace;
    describeWithFilter(file, trace);
    ASSERT_EQ(trace.fileInfoStatus, 0);
    ASSERT_EQ(savePage(file, twoByTwo(), 8, 0, PAGE_REPLACE, 2, &trace), RESULT_OK);
    EXPECT_EQ(trace.finishCalls, 1);

    const Bytes after = readFile(file);
    ASSERT_EQ(readU32(after, 0), 0x3ADE68B1u);
    EXPECT_EQ(readU32(after, 4), 4100u);
    EXPECT_EQ(readU32(after, 8), static_cast<uint32_t>(4100 + 60 + 2 * page.size()));
    EXPECT_EQ(readU32(after, 16), 0u);
    const LoadResult third = loadPage(file, 3, 8, 2, 1, 4);
    EXPECT_EQ(third.status, RESULT_OK);
    EXPECT_EQ(third.rows, before.rows);
    const LoadResult second = loadPage(file, 2, 2, 2, 8, 4);
    ASSERT_EQ(second.status, RESULT_OK);
    EXPECT_EQ(second.rows[1][0], 3);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// The gap an append opens in a short table moves every slot up; a hostile slot near 4 GiB
// used to wrap to 0, ending the table before the new page.
TEST(EditRegression, AppendRefusesAGapThatWouldCarryASlotPast4GiB) {
    TempDir dir;
    const std::string file = dir.path("a.dcx");
    const Bytes page = PcxFile().window(0, 0, 7, 1).row({0xF0, 0}).row({0x0F, 0}).bytes();
    Bytes dcx = DcxFile().fullTable(false).page(page).page(page).bytes();
    putU32(dcx, 8, 0xFFFFF00C); // 4084 below 2^32: the gap is 4100 - 16
    writeFile(file, dcx);
    EXPECT_EQ(savePage(file, twoByTwo(), 8, SAVE_APPEND, 0, 1), ERR_WRITE);
    EXPECT_EQ(readFile(file), dcx);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

namespace {

bool sameLoad(const LoadResult& a, const LoadResult& b) {
    return a.status == RESULT_OK && a.status == b.status && a.rows == b.rows &&
           std::memcmp(a.bitmap.palette, b.bitmap.palette, sizeof(a.bitmap.palette)) == 0;
}

struct StaleCase {
    const char* name;
    uint32_t saveFlags;
    uint32_t optionFlags;
    int32_t pageNumber;
    uint32_t pastEnd;   // how far page 3's slot points past the end of the file
    std::string layout; // the pages after the save: A, B and N (the new one)
};

void PrintTo(const StaleCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleSlot : public ::testing::TestWithParam<StaleCase> {};

// Page 3's slot points past the end of the file, where the new page goes: the new page used to
// end at that offset and lose its trailer. The slot is dropped; every page loads whole.
TEST_P(StaleSlot, NewPageAndOldPagesLoadWhole) {
    const StaleCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("a.dcx");
    const std::string alone = dir.path("alone.pcx");
    Bytes dcx = DcxFile().page(eightBitPage(10)).page(eightBitPage(20)).bytes();
    putU32(dcx, 12, static_cast<uint32_t>(dcx.size()) + c.pastEnd);
    writeFile(file, dcx);
    const LoadResult a = loadPage(file, 1, 4, 2, 8, 4);
    const LoadResult b = loadPage(file, 2, 4, 2, 8, 4);
    ASSERT_EQ(savePage(alone, twoByTwo(), 8, 0, 0, 1), RESULT_OK);
    const LoadResult n = loadPage(alone, 1, 2, 2, 8, 4);

    ASSERT_EQ(savePage(file, twoByTwo(), 8, c.saveFlags, c.optionFlags, c.pageNumber), RESULT_OK);
    const Bytes after = readFile(file);
    for (size_t i = 0; i < c.layout.size(); ++i) {
        EXPECT_LT(readU32(after, 4 + 4 * i), after.size()) << i;
        const int32_t page = static_cast<int32_t>(i + 1);
        const bool isNew = c.layout[i] == 'N';
        const LoadResult got = loadPage(file, page, isNew ? 2 : 4, 2, 8, 4);
        EXPECT_TRUE(sameLoad(got, isNew ? n : c.layout[i] == 'A' ? a : b)) << page;
    }
    EXPECT_EQ(readU32(after, 4 + 4 * c.layout.size()), 0u);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

const StaleCase STALE_CASES[] = {
    {"Append", SAVE_APPEND, 0, 1, 300, "ABN"},
    {"AppendSlotInsideHeader", SAVE_APPEND, 0, 1, 1, "ABN"},
    {"AppendSlotAtTheEnd", SAVE_APPEND, 0, 1, 0, "ABN"},
    {"InsertSecond", 0, PAGE_INSERT, 2, 300, "ANB"},
    {"InsertBeforeTheStalePage", 0, PAGE_INSERT, 3, 300, "ABN"},
    {"ReplaceSecond", 0, PAGE_REPLACE, 2, 300, "AN"},
    {"ReplaceTheStalePage", 0, PAGE_REPLACE, 3, 300, "ABN"},
};

INSTANTIATE_TEST_SUITE_P(Table, StaleSlot, ::testing::ValuesIn(STALE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
