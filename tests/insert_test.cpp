/*
 * Checks, byte for byte, how pcx::updatePageTable rewrites the page table at the head of a file
 * and how pcx::insertGap opens zeroed room in one. Each run writes a file into a temporary
 * directory, opens it through the kernel layer, makes one call, closes the handle and compares
 * what is left on disk with an expected result built separately. updatePageTable enters a slot for
 * the new page but writes no page data, so the expected offset of that page is the file size after
 * the call. The fault tests make kernel calls fail one at a time, and the counts of live blocks
 * and handles must be back at zero after every run.
 */
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Common/pagetable.h"
#include "kernel/kernel.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

// Size of a full table: 4 signature bytes plus 1024 slots of 4 bytes, 4 + 4 * 1024 = 4100. One
// slot is the terminator, so such a table lists at most 1023 pages.
constexpr uint32_t TABLE = 4100;

Bytes pattern(size_t size, int seed = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // i * 131 alone repeats every 256 bytes, which would make all 32768-byte blocks look alike
        // and hide a block copied to the wrong place. The i / 251 term breaks the repetition: with
        // seed 0, byte 0 is 0 but byte 256 is 1.
        bytes[i] = static_cast<uint8_t>((i * 131 + i / 251 + static_cast<size_t>(seed)) % 256);
    }
    return bytes;
}

// The seed goes into both rows, so pages built from different seeds can be told apart by content.
Bytes pcxPage(int seed) {
    return PcxFile().window(0, 0, 15, 1).row({uint8_t(seed), 2}).row({3, uint8_t(seed)}).bytes();
}

// Slot i lies at 4 + 4 * i, behind the signature. The count includes the terminator when the
// caller wants it compared, and the file must hold at least 4 + 4 * count bytes.
std::vector<uint32_t> slotsOf(const Bytes& file, size_t count) {
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < count; ++i) {
        slots.push_back(readU32(file, 4 + 4 * i));
    }
    return slots;
}

// updatePageTable on a file holding `before`: result, file afterwards, where it left the file
// position (just behind the table written), and the host's options.
struct TableRun {
    int32_t result = 0;
    Bytes file;
    int64_t position = -1;
    SaveOptions options{};
};

// Returns a value, so it has to use EXPECT_ checks: GoogleTest's ASSERT_ macros return void and
// would not compile here.
TableRun runUpdate(const Bytes& before, uint32_t flags, int32_t pageNumber) {
    TempDir dir;
    const std::string name = dir.path("t.dcx");
    writeFile(name, before);
    TableRun run;
    run.options.flags = flags;
    run.options.pageNumber = pageNumber;
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
    EXPECT_NE(handle, -1);
    // The options are passed by address and kept in the result, because updatePageTable may change
    // the flags and the page number in place.
    run.result = pcx::updatePageTable(handle, &run.options, nullptr);
    // Seeking by 0 from the current position moves nothing and only reports it. This must happen
    // before the handle is closed.
    run.position = kernelSeek(handle, 0, KERNEL_SEEK_CURRENT);
    kernelClose(handle);
    run.file = readFile(name);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
    return run;
}

// A DCX file of `pages` pages, 10 bytes apart from 4100 on (their bytes are not read).
Bytes manyPages(int32_t pages) {
    std::vector<uint32_t> slots;
    for (int32_t i = 0; i < pages; ++i) {
        slots.push_back(TABLE + 10 * static_cast<uint32_t>(i));
    }
    // The first page starts directly behind a full table, so no gap is needed. With 1023 pages the
    // file has 4100 + 10 * 1023 = 14330 bytes.
    return dcxWithSlots(slots, TABLE + 10 * static_cast<size_t>(pages));
}

struct TableCase {
    const char* name;
    // A function rather than ready bytes, so a file such as the 1023-page one is built only when
    // its case runs.
    std::function<Bytes()> before;
    uint32_t flags;
    int32_t pageNumber;
    // 0 when the file has no table yet, otherwise the end of its short table: 16 for two pages (4
    // + 4 * 3), 8 for a table with just the terminator. In the cases with a gap, gapAt + gap
    // equals TABLE, so the old contents move to where a full table ends.
    uint32_t gapAt;  // where the gap opens
    uint32_t gap;    // 0: none
    // Pages1023ReplaceFirst is the exception: it compares just the first two of 1024 slots, with
    // no terminator among them.
    size_t slotsOut; // slots to compare, the terminator included
    // Expected slots, given the offset where the new page goes (the size after any gap).
    std::function<std::vector<uint32_t>(uint32_t end)> slots;
    // Length of the table written, 4 + 4 * slots with the terminator counted: 16 for two pages,
    // 4100 for 1023.
    int64_t tableBytes;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TableCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

const Bytes pcxA = pcxPage(1);
const Bytes pcxB = pcxPage(2);
const Bytes pcxC = pcxPage(3);
// The sizes let expected offsets be written as sums: page 3 of threeFull starts at TABLE + A + B.
// They must be defined after the pages, since initialisation follows the order of definition.
const uint32_t A = static_cast<uint32_t>(pcxA.size());
const uint32_t B = static_cast<uint32_t>(pcxB.size());
const uint32_t C = static_cast<uint32_t>(pcxC.size());

Bytes threeFull() {
    return DcxFile().page(pcxA).page(pcxB).page(pcxC).bytes();
}
// The table has room for its own slots and terminator only, so page 1 starts at 4 + 4 * 3 = 16 and
// a third slot would run into it.
Bytes twoShort() {
    return DcxFile().fullTable(false).page(pcxA).page(pcxB).bytes();
}

const TableCase tableCases[] = {
    {"PlainPcxAppend", [] { return pcxA; }, 0, 1, 0, TABLE, 3,
     [](uint32_t end) {
         return std::vector<uint32_t>{TABLE, end, 0};
     },
     16},
    {"PlainPcxInsertFirst", [] { return pcxA; }, PAGE_INSERT, 1, 0, TABLE, 3,
     [](uint32_t end) {
         return std::vector<uint32_t>{end, TABLE, 0};
     },
     16},
    {"PlainPcxReplaceFirst", [] { return pcxA; }, PAGE_REPLACE, 1, 0, TABLE, 2,
     [](uint32_t end) {
         return std::vector<uint32_t>{end, 0};
     },
     12},
    {"EmptyFile", [] { return Bytes{}; }, 0, 1, 0, TABLE, 2,
     [](uint32_t) {
         // The gap alone makes the file 4100 bytes long, so the new page goes at TABLE itself.
         return std::vector<uint32_t>{TABLE, 0};
     },
     12},
    {"FullTableAppend", threeFull, 0, 5, 0, 0, 5,
     [](uint32_t end) {
         return std::vector<uint32_t>{TABLE, TABLE + A, TABLE + A + B, end, 0};
     },
     24},
    {"FullTableInsertSecond", threeFull, PAGE_INSERT, 2, 0, 0, 5,
     [](uint32_t end) {
         return std::vector<uint32_t>{TABLE, end, TABLE + A, TABLE + A + B, 0};
     },
     24},
    {"InsertBeforeLast", threeFull, PAGE_INSERT, 3, 0, 0, 5,
     [](uint32_t end) {
         return std::vector<uint32_t>{TABLE, TABLE + A, end, TABLE + A + B, 0};
     },
     24},
    {"ReplaceSecondOfThree", threeFull, PAGE_REPLACE, 2, 0, 0, 4,
     [](uint32_t end) {
         // The old page 2 loses its slot, but its bytes stay in the file; the new page goes at the
         // end rather than into the freed space.
         return std::vector<uint32_t>{TABLE, end, TABLE + A + B, 0};
     },
     20},
    {"InsertBeyondLastAppends", threeFull, PAGE_INSERT, 9, 0, 0, 5,
     [](uint32_t end) {
         return std::vector<uint32_t>{TABLE, TABLE + A, TABLE + A + B, end, 0};
     },
     24},
    {"ShortTableAppend", twoShort, 0, 3, 16, TABLE - 16, 4,
     [](uint32_t end) {
         return std::vector<uint32_t>{TABLE, TABLE + A, end, 0};
     },
     20},
    {"ShortTableInsertFirst", twoShort, PAGE_INSERT, 1, 16, TABLE - 16, 4,
     [](uint32_t end) {
         return std::vector<uint32_t>{end, TABLE, TABLE + A, 0};
     },
     20},
    {"ShortTableReplaceMovesNothing", twoShort, PAGE_REPLACE, 2, 0, 0, 3,
     [](uint32_t end) {
         // Replacing keeps the number of slots, so the 16-byte table still fits, no gap opens and
         // page 1 stays at 16.
         return std::vector<uint32_t>{16, end, 0};
     },
     16},
    {"EmptyTableDcx", [] { return dcxWithSlots({}, 8); }, 0, 1, 8, TABLE - 8, 2,
     [](uint32_t) {
         return std::vector<uint32_t>{TABLE, 0};
     },
     12},
    {"EmptyTableDcxWithTrailingBytes",
     [] {
         Bytes file = dcxWithSlots({}, 8);
         Bytes tail = pattern(50);
         file.insert(file.end(), tail.begin(), tail.end());
         return file;
     },
     0, 1, 8, TABLE - 8, 2,
     [](uint32_t) {
         // The 50 bytes behind the table belong to no page but are kept. The 58-byte file grows by
         // 4092 to 4150 bytes, which is TABLE + 50.
         return std::vector<uint32_t>{TABLE + 50, 0};
     },
     12},
    // Its one slot points past its end, where the new page goes: the slot is dropped.
    {"FileShorterThanItsTable", [] { return dcxWithSlots({5000}, 12); }, 0, 2, 0, 0, 3,
     [](uint32_t end) {
         // The table written takes 16 bytes, more than the 12 the file had, so the file grows to
         // 16 and the new page goes there.
         return std::vector<uint32_t>{end, 0, 0};
     },
     16},
    {"Pages1022Append", [] { return manyPages(1022); }, 0, 2000, 0, 0, 1024,
     [](uint32_t end) {
         // The last append that fits: 1022 old slots, the new one and the terminator fill all
         // 1024.
         std::vector<uint32_t> slots;
         for (uint32_t i = 0; i < 1022; ++i) {
             slots.push_back(TABLE + 10 * i);
         }
         slots.push_back(end);
         slots.push_back(0);
         return slots;
     },
     4100},
    {"Pages1023ReplaceFirst", [] { return manyPages(1023); }, PAGE_REPLACE, 1, 0, 0, 2,
     [](uint32_t end) {
         // A full table can still take a replacement, because the page count stays at 1023.
         return std::vector<uint32_t>{end, TABLE + 10};
     },
     4100},
    {"Pages1023ReplaceLast", [] { return manyPages(1023); }, PAGE_REPLACE, 1023, 0, 0, 1024,
     [](uint32_t end) {
         std::vector<uint32_t> slots;
         for (uint32_t i = 0; i < 1022; ++i) {
             slots.push_back(TABLE + 10 * i);
         }
         slots.push_back(end);
         slots.push_back(0);
         return slots;
     },
     4100},
};

class PageTableUpdate : public testing::TestWithParam<TableCase> {};

TEST_P(PageTableUpdate, WritesTheTableByteForByte) {
    const TableCase& c = GetParam();
    const Bytes before = c.before();
    const TableRun run = runUpdate(before, c.flags, c.pageNumber);
    ASSERT_EQ(run.result, RESULT_OK);
    // The bytes from the gap's offset on stand gap bytes further on; the gap itself is zero
    // beyond the table written.
    ASSERT_EQ(run.file.size(), std::max<size_t>(std::max<size_t>(before.size(), c.gapAt) + c.gap,
                                                static_cast<size_t>(run.position)));
    // Nothing has been written for the new page yet, so the file's size now is the offset its slot
    // must hold.
    const uint32_t end = static_cast<uint32_t>(run.file.size());
    if (c.gap != 0) {
        EXPECT_TRUE(
            std::equal(before.begin() + c.gapAt, before.end(), run.file.begin() + c.gapAt + c.gap));
        EXPECT_TRUE(std::all_of(run.file.begin() + run.position, run.file.begin() + TABLE,
                                [](uint8_t b) { return b == 0; }));
    } else if (static_cast<size_t>(run.position) < before.size()) {
        // Without a gap, whatever lies behind the table must be untouched. The condition above
        // skips files shorter than the table written, where before.begin() + run.position would
        // pass the end.
        EXPECT_TRUE(std::equal(before.begin() + run.position, before.end(),
                               run.file.begin() + run.position));
    }
    EXPECT_EQ(readU32(run.file, 0), DCX_SIGNATURE);
    EXPECT_EQ(slotsOf(run.file, c.slotsOut), c.slots(end));
    EXPECT_EQ(run.position, c.tableBytes);
}

// The function at the end supplies the test names, which GoogleTest requires to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PageTableUpdate, testing::ValuesIn(tableCases),
                         [](const testing::TestParamInfo<TableCase>& info) {
                             return info.param.name;
                         });

struct FullCase {
    const char* name;
    uint32_t flags;
    int32_t pageNumber;
};
void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class FullTable : public testing::TestWithParam<FullCase> {};

// With 1023 pages there is no free slot, so a call that would add one must fail before it changes
// the file. Replacing page 1024 counts as adding, since that page does not exist.
TEST_P(FullTable, RefusesAnotherPageWritingNothing) {
    const Bytes before = manyPages(1023);
    const TableRun run = runUpdate(before, GetParam().flags, GetParam().pageNumber);
    EXPECT_EQ(run.result, ERR_WRITE);
    EXPECT_EQ(run.file, before);
    // A page number beyond the last clears both page bits even though the call then fails;
    // otherwise the flags come back as given.
    EXPECT_EQ(run.options.flags & (PAGE_REPLACE | PAGE_INSERT),
              GetParam().pageNumber > 1023 ? 0u : GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Pages1023, FullTable,
                         testing::Values(FullCase{"Append", 0, 1},
                                         FullCase{"Insert", PAGE_INSERT, 5},
                                         FullCase{"ReplaceBeyondLast", PAGE_REPLACE, 1024}),
                         [](const testing::TestParamInfo<FullCase>& info) {
                             return info.param.name;
                         });

// A plain TEST can share the name PageTableUpdate because the parameterised suite is registered
// under its prefix, as Cases/PageTableUpdate.
TEST(PageTableUpdate, RaisesPageNumberBelowOneToOne) {
    for (int32_t page : {0, -5}) {
        const TableRun run = runUpdate(threeFull(), PAGE_INSERT, page);
        ASSERT_EQ(run.result, RESULT_OK);
        EXPECT_EQ(run.options.pageNumber, 1);
        EXPECT_EQ(readU32(run.file, 4), run.file.size()); // inserted as page 1
    }
}

TEST(PageTableUpdate, ClearsPageBitsBeyondTheLastPage) {
    const TableRun run = runUpdate(threeFull(), PAGE_INSERT | PAGE_REPLACE | 0x3, 9);
    ASSERT_EQ(run.result, RESULT_OK);
    // Both page bits are cleared, turning the call into an append, while the other flag bits
    // survive and the page number stays at 9.
    EXPECT_EQ(run.options.flags, 0x3u);
    EXPECT_EQ(run.options.pageNumber, 9);
}

// A file that is 4 GiB or larger, or that would become so with the gap, cannot be listed.
class HugeFile : public testing::TestWithParam<std::pair<const char*, uint64_t>> {};

TEST_P(HugeFile, IsRefusedUnchanged) {
    TempDir dir;
    const std::string name = dir.path("huge.pcx");
    const Bytes head = pcxA;
    writeFile(name, head);
    // truncate extends the file with zeros without writing them, so file systems with sparse files
    // need hardly any disk space for it.
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(GetParam().second)), 0);
    SaveOptions options{};
    options.pageNumber = 2;
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(pcx::updatePageTable(handle, &options, nullptr), ERR_WRITE);
    // The size is taken by seeking and only the first bytes are read back, which avoids loading 4
    // GiB into memory.
    EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_END), static_cast<int64_t>(GetParam().second));
    Bytes first(head.size());
    kernelSeek(handle, 0, KERNEL_SEEK_START);
    EXPECT_EQ(kernelRead(handle, first.data(), static_cast<uint32_t>(first.size())), first.size());
    EXPECT_EQ(first, head);
    kernelClose(handle);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

// Slots hold 32-bit offsets, so a page at 2^32 could not be listed. The second file is 100 bytes
// below that, but a gap of 4100 would bring it to 2^32 + 4000.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeFile,
    testing::Values(std::pair<const char*, uint64_t>{"FourGiB", uint64_t{1} << 32},
                    std::pair<const char*, uint64_t>{"GapWouldPassFourGiB",
                                                     (uint64_t{1} << 32) - 100}),
    [](const testing::TestParamInfo<HugeFile::ParamType>& info) { return info.param.first; });

// insertGap on a file holding `before`.
Bytes runGap(const Bytes& before, uint32_t offset, uint32_t gap, int32_t* result) {
    TempDir dir;
    const std::string name = dir.path("g.bin");
    writeFile(name, before);
    const int64_t handle = kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
    EXPECT_NE(handle, -1);
    *result = pcx::insertGap(handle, offset, gap);
    kernelClose(handle);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
    return readFile(name);
}

// Plain in-memory model of insertGap, used as the expected result. An offset beyond the end first
// pads the file with zeros: 100 bytes with offset 150 and gap 10 give 160 bytes.
Bytes withGap(const Bytes& before, uint32_t offset, uint32_t gap) {
    Bytes after = before;
    if (offset > after.size()) {
        after.resize(offset, 0);
    }
    after.insert(after.begin() + offset, gap, 0);
    return after;
}

struct GapCase {
    const char* name;
    size_t size;
    uint32_t offset;
    uint32_t gap;
};
void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class InsertGap : public testing::TestWithParam<GapCase> {};

TEST_P(InsertGap, ShiftsTheTailAndZeroesTheGap) {
    const GapCase& c = GetParam();
    const Bytes before = pattern(c.size);
    int32_t result = 0;
    const Bytes after = runGap(before, c.offset, c.gap, &result);
    EXPECT_EQ(result, RESULT_OK);
    EXPECT_EQ(after, withGap(before, c.offset, c.gap));
}

// The sizes are chosen around 32768-byte blocks. The first case moves a tail of 69900 bytes, two
// whole blocks and 4364 bytes more; 65536 is a gap of exactly two blocks, and 40000 ends partway
// through the second.
INSTANTIATE_TEST_SUITE_P(Stretches, InsertGap,
                         testing::Values(GapCase{"TailOfThreeBlocksShortLast", 70000, 100, 5000},
                                         GapCase{"TailOfExactlyOneBlock", 32768 + 7, 7, 3},
                                         GapCase{"GapLongerThanABlock", 1000, 10, 40000},
                                         GapCase{"GapOfExactlyTwoBlocks", 300, 299, 65536},
                                         GapCase{"OffsetAtTheEnd", 500, 500, 40000},
                                         GapCase{"OffsetBeyondTheEnd", 100, 150, 10},
                                         GapCase{"EmptyFile", 0, 0, 4100},
                                         GapCase{"ZeroGap", 500, 10, 0}),
                         [](const testing::TestParamInfo<GapCase>& info) {
                             return info.param.name;
                         });

TEST(InsertGap, ZeroGapTakesNoBuffer) {
    int32_t result = 0;
    // Makes the first allocation fail, so the call can succeed only if it asks for no memory. The
    // fault is switched off afterwards so that it cannot reach later tests.
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 1);
    const Bytes after = runGap(pattern(100), 10, 0, &result);
    kernelInjectFault(KERNEL_FAULT_ALLOCATE, 0);
    EXPECT_EQ(result, RESULT_OK);
    EXPECT_EQ(after, pattern(100));
}

// Every kernel call of a gap that moves three blocks, made to fail in turn.
TEST(InsertGap, EveryKernelFailureIsReported) {
    // The counts follow from how insertGap works, so a change in its number of kernel calls needs
    // a change here. The three reads fit the 69900-byte tail, taken in blocks of at most 32768.
    const struct {
        int32_t operation;
        int32_t result;
        int32_t calls; // how many calls of that operation the gap makes
    } operations[] = {{KERNEL_FAULT_ALLOCATE, ERR_NO_MEMORY, 1},
                      {KERNEL_FAULT_SEEK, ERR_SEEK, 9},
                      {KERNEL_FAULT_READ, ERR_READ, 3},
                      {KERNEL_FAULT_WRITE, ERR_WRITE, 5}};
    const Bytes before = pattern(70000);
    TempDir dir;
    const std::string name = dir.path("g.bin");
    for (const auto& op : operations) {
        int32_t failed = 0;
        // Has no upper bound: nth rises until it passes the last call of that operation and the
        // gap succeeds. A failure that went unreported would end the loop early and leave the
        // count too low.
        for (int32_t nth = 1;; ++nth) {
            // Written afresh each time, because a failed run may leave the file partly moved.
            writeFile(name, before);
            const int64_t handle =
                kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
            ASSERT_NE(handle, -1);
            kernelInjectFault(op.operation, nth);
            const int32_t result = pcx::insertGap(handle, 100, 5000);
            // Switched off before closing, so the fault strikes insertGap alone and not the
            // clean-up.
            kernelInjectFault(op.operation, 0);
            kernelClose(handle);
            EXPECT_EQ(kernelLiveBlocks(), 0);
            EXPECT_EQ(kernelLiveHandles(), 0);
            if (result == RESULT_OK) {
                EXPECT_EQ(readFile(name), withGap(before, 100, 5000));
                break;
            }
            EXPECT_EQ(result, op.result) << "operation " << op.operation << " call " << nth;
            ++failed;
        }
        EXPECT_EQ(failed, op.calls) << "operation " << op.operation;
    }
}

// updatePageTable's failures, with a gap to open: a plain PCX file turned into a DCX file.
// Every failure is reported.
TEST(PageTableUpdate, EveryKernelFailureIsReported) {
    const struct {
        int32_t operation;
        int32_t result;
        int32_t reported; // calls whose failure is reported
    } operations[] = {{KERNEL_FAULT_ALLOCATE, ERR_NO_MEMORY, 2},
                      {KERNEL_FAULT_SEEK, ERR_SEEK, 8},
                      {KERNEL_FAULT_READ, ERR_READ, 2},
                      {KERNEL_FAULT_WRITE, ERR_WRITE, 4}};
    TempDir dir;
    const std::string name = dir.path("t.pcx");
    for (const auto& op : operations) {
        int32_t reported = 0;
        // Runs a fixed range instead of stopping at the first success, so one unreported failure
        // does not hide those after it. 12 lies above the largest expected count, 8, so the last
        // rounds also show that the call succeeds once the fault is out of reach.
        for (int32_t nth = 1; nth <= 12; ++nth) {
            writeFile(name, pcxA);
            const int64_t handle =
                kernelOpen(name.c_str(), KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE);
            ASSERT_NE(handle, -1);
            SaveOptions options{};
            // Page 2 of a one-page file with no page bits set is an append, which needs the whole
            // 4100-byte gap in front of the old contents.
            options.pageNumber = 2;
            kernelInjectFault(op.operation, nth);
            const int32_t result = pcx::updatePageTable(handle, &options, nullptr);
            kernelInjectFault(op.operation, 0);
            kernelClose(handle);
            EXPECT_EQ(kernelLiveBlocks(), 0);
            EXPECT_EQ(kernelLiveHandles(), 0);
            if (result != RESULT_OK) {
                EXPECT_EQ(result, op.result) << "operation " << op.operation << " call " << nth;
                ++reported;
            }
        }
        EXPECT_EQ(reported, op.reported) << "operation " << op.operation;
    }
}

} // namespace
