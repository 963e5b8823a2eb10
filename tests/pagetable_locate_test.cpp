// locatePage: where a page of a DCX or plain PCX file begins and ends.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "Common/pagetable.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

// A DCX table of `count` slots starting at 4100, 10 bytes apart, in a file that ends 10 bytes
// after the last; slot 1024 (never to be read) holds `slot1024`.
Bytes evenTable(uint32_t count, uint32_t slot1024 = 0) {
    // Slot i holds 4100 + 10 * i, so page n starts at 4090 + 10 * n. With 12 slots the last page
    // covers 4210 to 4220, which is also the file's end.
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < count; ++i) {
        slots.push_back(4100 + 10 * i);
    }
    Bytes file = dcxWithSlots(slots, 4100 + 10 * count);
    if (slot1024 != 0) {
        // Offset 4 + 4 * 1023 = 4096 skips the signature and 1023 slots. The four bytes there are
        // the last ones before the first page at 4100.
        putU32(file, 4 + 4 * 1023, slot1024);
    }
    return file;
}

Bytes withSignature(Bytes bytes) {
    // These are the bytes of 0x3ADE68B1, low byte first. The parameter is a copy, so the insertion
    // leaves the caller's bytes alone.
    bytes.insert(bytes.begin(), {0xB1, 0x68, 0xDE, 0x3A});
    return bytes;
}

// Constants at this level are initialised in the order they stand, so this one must stay above
// SHORT_TABLE, SHORT_SECOND and CASES, which read it.
const Bytes PCX_PAGE = PcxFile().row({0xF0, 0x0F}).bytes();

// A short table: signature, slots 16 and 16 + n, terminator, then the two pages.
const Bytes SHORT_TABLE = DcxFile().fullTable(false).page(PCX_PAGE).page(PCX_PAGE).bytes();
// Four signature bytes and three 4-byte entries, the terminator included, put the first page at 4
// + 3 * 4 = 16.
const uint32_t SHORT_FIRST = 16;
const uint32_t SHORT_SECOND = 16 + static_cast<uint32_t>(PCX_PAGE.size());

// `asked` goes in through the page argument; `page` is what the same variable must hold after the
// call.
struct LocateCase {
    const char* name;
    Bytes file;
    int32_t asked;
    int32_t page;
    uint32_t start;
    uint32_t end;
};

// googletest finds this overload by argument lookup. Without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const LocateCase& c, std::ostream* out) {
    *out << c.name;
}

class LocatePage : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocatePage, FindsTheBytesOfThePage) {
    const LocateCase& c = GetParam();
    TempDir dir;
    const std::string name = dir.path("file");
    writeFile(name, c.file);
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    ASSERT_NE(handle, -1);
    int32_t page = c.asked;
    // No case expects this value, so an output that locatePage leaves unwritten fails even where
    // the right answer is 0.
    uint32_t start = 0xEEEEEEEE;
    uint32_t end = 0xEEEEEEEE;
    EXPECT_EQ(pcx::locatePage(handle, &page, &start, &end), RESULT_OK);
    EXPECT_EQ(page, c.page);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    // Seeking by 0 from the current position moves nothing and reports where the call left the
    // file.
    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_CURRENT), static_cast<int64_t>(c.file.size()))
        << "left at the end of the file";
    EXPECT_EQ(kernelClose(handle), 0);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

const Bytes THREE = dcxWithSlots({4100, 5000, 6000}, 7000);
// A page ends at the smallest slot above its own start, not at the next slot in the table: page 1
// ends at 6000 though slot 2 holds 9000.
const Bytes OUT_OF_ORDER = dcxWithSlots({4100, 9000, 6000}, 12000);
// A slot equal to the page's start does not end it, or page 2 would be empty. Both pages at 6000
// run to 8000.
const Bytes DUPLICATES = dcxWithSlots({4100, 6000, 6000, 8000}, 10000);
const Bytes DUPLICATE_LAST = dcxWithSlots({4100, 6000, 6000}, 9000);
const Bytes AT_END = dcxWithSlots({4100, 10000, 7000}, 10000);
// The start comes back as the table gives it and the end is the file size, so page 2 yields 20000
// and 10000. The end can therefore be lower than the start.
const Bytes PAST_END = dcxWithSlots({4100, 20000, 7000}, 10000);

// Page numbers below 1 become 1 and those past the last become the last, which is how 0xFFFF
// yields the page count. The values put into slot 1024 fall inside a page: 14325 would cut page
// 1023 (14320 to 14330) short, and 4105 would cut page 1 short.
const LocateCase CASES[] = {
    {"PageZeroIsPageOne", THREE, 0, 1, 4100, 5000},
    {"NegativeIsPageOne", THREE, -7, 1, 4100, 5000},
    {"MostNegativeIsPageOne", THREE, INT32_MIN, 1, 4100, 5000},
    {"MiddlePage", THREE, 2, 2, 5000, 6000},
    {"LastPageEndsAtFileSize", THREE, 3, 3, 6000, 7000},
    {"BeyondLastFindsLast", THREE, 4, 3, 6000, 7000},
    {"CountQueryGivesPageCount", THREE, 0xFFFF, 3, 6000, 7000},
    {"Clamped5000InTwelvePages", evenTable(12), 5000, 12, 4210, 4220},
    {"Clamped5000InFullTable", evenTable(1023), 5000, 1023, 4100 + 10220, 4100 + 10230},
    {"Slot1024NeverRead", evenTable(1023, 4100 + 10225), 0xFFFF, 1023, 14320, 14330},
    {"Slot1024NeverAnEnd", evenTable(1023, 4105), 1, 1, 4100, 4110},
    {"OutOfOrderFirst", OUT_OF_ORDER, 1, 1, 4100, 6000},
    {"OutOfOrderSecond", OUT_OF_ORDER, 2, 2, 9000, 12000},
    {"OutOfOrderThird", OUT_OF_ORDER, 3, 3, 6000, 9000},
    {"DuplicateFirstOfPair", DUPLICATES, 2, 2, 6000, 8000},
    {"DuplicateSecondOfPair", DUPLICATES, 3, 3, 6000, 8000},
    {"DuplicateAtTheEnd", DUPLICATE_LAST, 3, 3, 6000, 9000},
    {"SlotAtEndIsNoEnd", AT_END, 3, 3, 7000, 10000},
    {"PageAtEndGetsFileSize", AT_END, 2, 2, 10000, 10000},
    {"SlotPastEndIsNoEnd", PAST_END, 3, 3, 7000, 10000},
    {"PagePastEndGetsFileSize", PAST_END, 2, 2, 20000, 10000},
    {"ShortTableFirst", SHORT_TABLE, 1, 1, SHORT_FIRST, SHORT_SECOND},
    {"ShortTableSecond", SHORT_TABLE, 2, 2, SHORT_SECOND,
     static_cast<uint32_t>(SHORT_TABLE.size())},
    // The bytes the file lacks count as zeros, so the cut slot list simply ends.
    {"TableCutAfterOneSlot", withSignature({0x00, 0x10, 0, 0}), 0xFFFF, 1, 0x1000, 8},
    {"TableCutInsideSlot", withSignature({0x00, 0x10, 0, 0, 0x20}), 0xFFFF, 2, 0x20, 9},
    {"EmptyTable", dcxWithSlots({}, 8), 1, 0, 0, 8},
    {"EmptyTableCountQuery", dcxWithSlots({}, 300), 0xFFFF, 0, 0, 300},
    {"SignatureAloneIsAnEmptyTable", withSignature({}), 3, 0, 0, 4},
    {"PlainFileAnyPage", PCX_PAGE, 7, 1, 0, static_cast<uint32_t>(PCX_PAGE.size())},
    {"PlainFileCountQuery", PCX_PAGE, 0xFFFF, 1, 0, static_cast<uint32_t>(PCX_PAGE.size())},
    {"PartOfSignatureIsPlain", Bytes{0xB1, 0x68, 0xDE}, 2, 1, 0, 3},
    {"EmptyFileIsPlain", Bytes{}, 1, 1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, LocatePage, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class LocatePageFault : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = dir_.path("three.dcx");
        writeFile(name_, THREE);
        handle_ = kernelOpen(name_.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
        ASSERT_NE(handle_, -1);
    }
    void TearDown() override {
        // The handle has to be closed before the counts are taken, as an open one would show among
        // the live handles.
        EXPECT_EQ(kernelClose(handle_), 0);
        EXPECT_EQ(kernelLiveBlocks(), 0);
        EXPECT_EQ(kernelLiveHandles(), 0);
    }
    TempDir dir_;
    std::string name_;
    int64_t handle_ = -1;
};

TEST_F(LocatePageFault, NoBufferTouchesNeitherFileNorOutputs) {
    // Position 123 is neither the start nor the end of the file, so any seek or read by locatePage
    // would show. The system's own lseek is used, which takes the handle as a file descriptor.
    ASSERT_EQ(::lseek(static_cast<int>(handle_), 123, SEEK_SET), 123);
    // The file has three pages, so an early clamp would turn 5000 into 3.
    int32_t page = 5000;
    uint32_t start = 77;
    uint32_t end = 88;
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 1);
    EXPECT_EQ(pcx::locatePage(handle_, &page, &start, &end), ERR_NO_MEMORY);
    EXPECT_EQ(page, 5000) << "not even clamped";
    EXPECT_EQ(start, 77u);
    EXPECT_EQ(end, 88u);
    EXPECT_EQ(::lseek(static_cast<int>(handle_), 0, SEEK_CUR), 123) << "the file was not touched";
}

// Taken for a plain file, an unreadable table would turn a DCX file into one page.
TEST_F(LocatePageFault, UnreadableTableIsAnError) {
    int32_t page = 2;
    uint32_t start = 0;
    uint32_t end = 0;
    kernelInjectFault(KERNEL_FAULT_READ, 1);
    EXPECT_EQ(pcx::locatePage(handle_, &page, &start, &end), ERR_READ);
    // The second call must get past its reads to show ERR_SEEK, so the read fault has to be spent
    // by the first call.
    kernelInjectFault(KERNEL_FAULT_SEEK, 1);
    EXPECT_EQ(pcx::locatePage(handle_, &page, &start, &end), ERR_SEEK);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(kernelLiveBlocks(), 0);
}

TEST_F(LocatePageFault, FailedSizeSeekCountsAsEmptyFile) {
    int32_t page = 3;
    uint32_t start = 0;
    // Starts at 1 so that the expected 0 must have been written. The slot table was read before
    // the failing seek, so the start is still 6000.
    uint32_t end = 1;
    kernelInjectFault(KERNEL_FAULT_SEEK, 2); // the first seek reaches the table, the second the end
    EXPECT_EQ(pcx::locatePage(handle_, &page, &start, &end), RESULT_OK);
    EXPECT_EQ(page, 3);
    EXPECT_EQ(start, 6000u);
    EXPECT_EQ(end, 0u);
}

} // namespace
