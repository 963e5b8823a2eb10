// Edits of files whose shape a host cannot fully describe: found by fuzzing, kept here as
// small cases.
#include <gtest/gtest.h>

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
