// fltDeletePage: one slot taken out of the page table, nothing else written, except the
// palette trailer of a 256-colour page that the deleted bytes now belong to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/fault_loop.h"
#include "tests/fixtures.h"

using namespace fixtures;

namespace {

int32_t deletePage(const std::string& name, uint32_t page) {
    DeletePageRequest request{};
    request.fileName = name.c_str();
    request.pageNumber = page;
    return fltDeletePage(&request);
}

// The table bytes a deletion leaves: the signature, the remaining slots and a terminator.
Bytes tableBytes(const std::vector<uint32_t>& slots) {
    Bytes bytes(4 + 4 * (slots.size() + 1), 0);
    putU32(bytes, 0, 0x3ADE68B1);
    for (size_t i = 0; i < slots.size(); ++i) {
        putU32(bytes, 4 + 4 * i, slots[i]);
    }
    return bytes;
}

struct DeleteCase {
    const char* name;
    Bytes file;
    uint32_t page;
    int32_t status;
    std::vector<uint32_t> slotsAfter; // for RESULT_OK; otherwise the file is unchanged
};

void PrintTo(const DeleteCase& c, std::ostream* out) {
    *out << c.name;
}

class DeletePage : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeletePage, RewritesOnlyTheTable) {
    const DeleteCase& c = GetParam();
    TempDir dir;
    const std::string name = dir.path("file");
    writeFile(name, c.file);
    EXPECT_EQ(deletePage(name, c.page), c.status);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);

    Bytes expected = c.file;
    if (c.status == RESULT_OK) {
        // Exactly count x 4 + 4 bytes from 0; the old terminator, already 0, is not rewritten.
        const Bytes table = tableBytes(c.slotsAfter);
        std::copy(table.begin(), table.end(), expected.begin());
    }
    const Bytes after = readFile(name);
    ASSERT_EQ(after.size(), c.file.size()) << "the file keeps its length";
    EXPECT_TRUE(after == expected);
}

const Bytes THREE = dcxWithSlots({4100, 9000, 20000}, 24000);
// Only the table, and not even its terminator: a longer write would lengthen the file.
const Bytes THREE_SLOTS_ONLY = dcxWithSlots({4100, 9000, 20000}, 16);
const Bytes TWO = dcxWithSlots({4100, 6000}, 7000);
const Bytes SHORT_TABLE = DcxFile()
                              .fullTable(false)
                              .page(PcxFile().row({1, 2}).bytes())
                              .page(PcxFile().row({3, 4}).bytes())
                              .page(PcxFile().row({5, 6}).bytes())
                              .bytes();
const uint32_t SHORT_PAGE = static_cast<uint32_t>(PcxFile().row({1, 2}).bytes().size());

Bytes fullTable() {
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < 1023; ++i) {
        slots.push_back(4100 + 16 * i);
    }
    return dcxWithSlots(slots, 4100 + 16 * 1023);
}

// Three pages whose table has no terminator: page 1's header begins where it would stand,
// and its first four bytes read as a fourth slot, far past the end of the file.
Bytes noTerminator() {
    Bytes file = DcxFile()
                     .fullTable(false)
                     .page(PcxFile().row({1, 2}).bytes())
                     .page(PcxFile().row({3, 4}).bytes())
                     .page(PcxFile().row({5, 6}).bytes())
                     .bytes();
    file.erase(file.begin() + 16, file.begin() + 20);
    for (size_t slot = 4; slot < 16; slot += 4) {
        putU32(file, slot, readU32(file, slot) - 4);
    }
    return file;
}
const Bytes NO_TERMINATOR = noTerminator();
const uint32_t HEADER_SLOT = readU32(NO_TERMINATOR, 16);

// Page 2's slot points into the table: only a deletion of page 2 keeps the table off it.
const Bytes INTO_TABLE = dcxWithSlots({4100, 8, 9000}, 10000);

// A full table whose slot 1023, never read, holds no terminator.
Bytes fullTableWithoutTerminator() {
    Bytes file = fullTable();
    putU32(file, 4096, 0xFFFFFFFF);
    return file;
}

std::vector<uint32_t> fullTableWithout(uint32_t page) {
    std::vector<uint32_t> slots;
    for (uint32_t i = 1; i <= 1023; ++i) {
        if (i != page) {
            slots.push_back(4100 + 16 * (i - 1));
        }
    }
    return slots;
}

const DeleteCase CASES[] = {
    {"Middle", THREE, 2, RESULT_OK, {4100, 20000}},
    {"First", THREE, 1, RESULT_OK, {9000, 20000}},
    {"LastByNumber", THREE, 3, RESULT_OK, {4100, 9000}},
    {"LastPage", THREE, LAST_PAGE, RESULT_OK, {4100, 9000}},
    {"MiddleOfTableOnlyFile", THREE_SLOTS_ONLY, 2, RESULT_OK, {4100, 20000}},
    {"TwoPagesToOne", TWO, 1, RESULT_OK, {6000}},
    {"ShortTable", SHORT_TABLE, 2, RESULT_OK, {20, 20 + 2 * SHORT_PAGE}},
    {"CountPlusOne", THREE, 4, ERR_PAGE_RANGE, {}},
    {"PageZero", THREE, 0, ERR_PAGE_RANGE, {}},
    {"HighBitPage", THREE, 0x80000000, ERR_PAGE_RANGE, {}},
    {"OneBelowLastPage", THREE, LAST_PAGE - 1, ERR_PAGE_RANGE, {}},
    {"FullTableFirst", fullTable(), 1, RESULT_OK, fullTableWithout(1)},
    {"FullTableLastPage", fullTable(), LAST_PAGE, RESULT_OK, fullTableWithout(1023)},
    {"FullTableGainsATerminator", fullTableWithoutTerminator(), 500, RESULT_OK,
     fullTableWithout(500)},
    {"FullTablePastTheEnd", fullTable(), 1024, ERR_PAGE_RANGE, {}},
    {"NoTerminatorWouldHitPage1", NO_TERMINATOR, 2, ERR_WRITE, {}},
    {"NoTerminatorPage1Itself",
     NO_TERMINATOR,
     1,
     RESULT_OK,
     {readU32(NO_TERMINATOR, 8), readU32(NO_TERMINATOR, 12), HEADER_SLOT}},
    {"SlotIntoTableStays", INTO_TABLE, 1, ERR_WRITE, {}},
    {"SlotIntoTableItself", INTO_TABLE, 2, RESULT_OK, {4100, 9000}},
    {"PlainPcx", PcxFile().row({1, 2}).bytes(), 1, ERR_NOT_MULTIPAGE, {}},
    {"EmptyFile", {}, 1, ERR_NOT_MULTIPAGE, {}},
    {"OnePageDcx", DcxFile().page(PcxFile().bytes()).bytes(), 1, ERR_NOT_MULTIPAGE, {}},
    {"OnePageDcxLastPage",
     DcxFile().page(PcxFile().bytes()).bytes(),
     LAST_PAGE,
     ERR_NOT_MULTIPAGE,
     {}},
    {"EmptyTable", dcxWithSlots({}, 4100), 1, ERR_NOT_MULTIPAGE, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, DeletePage, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A full file can be made smaller, one page at a time, and refuses only numbers outside it.
TEST(DeletePageFull, ShrinksPageByPage) {
    TempDir dir;
    const std::string name = dir.path("full.dcx");
    writeFile(name, fullTableWithoutTerminator());
    EXPECT_EQ(deletePage(name, 0), ERR_PAGE_RANGE);
    EXPECT_EQ(deletePage(name, 1024), ERR_PAGE_RANGE);
    EXPECT_TRUE(readFile(name) == fullTableWithoutTerminator());
    for (uint32_t page : {LAST_PAGE, 1u, 700u}) {
        EXPECT_EQ(deletePage(name, page), RESULT_OK) << page;
    }
    std::vector<uint32_t> expected = fullTableWithout(1023);
    expected.erase(expected.begin());
    expected.erase(expected.begin() + 699);
    const Bytes after = readFile(name);
    ASSERT_EQ(after.size(), fullTable().size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(readU32(after, 4 + 4 * i), expected[i]) << i;
    }
    EXPECT_EQ(readU32(after, 4 + 4 * expected.size()), 0u);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST(DeletePageTwice, TwoPagesBecomeOneThatCannotBeDeleted) {
    TempDir dir;
    const std::string name = dir.path("two.dcx");
    writeFile(name, TWO);
    EXPECT_EQ(deletePage(name, LAST_PAGE), RESULT_OK);
    const Bytes once = readFile(name);
    EXPECT_EQ(readU32(once, 4), 4100u);
    EXPECT_EQ(readU32(once, 8), 0u);
    EXPECT_EQ(deletePage(name, 1), ERR_NOT_MULTIPAGE);
    EXPECT_EQ(deletePage(name, LAST_PAGE), ERR_NOT_MULTIPAGE);
    EXPECT_TRUE(readFile(name) == once);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

TEST(DeletePageArguments, RefusedBeforeOpening) {
    TempDir dir;
    DeletePageRequest request{};
    request.pageNumber = 1;
    EXPECT_EQ(fltDeletePage(&request), ERR_NO_FILE_NAME);
    EXPECT_EQ(fltDeletePage(nullptr), ERR_NULL_ARGUMENT);
    EXPECT_EQ(deletePage(dir.path("missing.dcx"), 1), ERR_OPEN);
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing.dcx"))) << "not created";
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
}

const Bytes A = eightBitPage(10);
const Bytes B = eightBitPage(20);
const Bytes C = eightBitPage(30);

// Another depth with the same trailer-like tail, which is no trailer there.
Bytes withDepth(Bytes page, uint8_t bits, uint8_t planes) {
    page[3] = bits;
    page[65] = planes;
    return page;
}

// One bit, one plane, many coded bytes and no trailer.
Bytes longOneBit() {
    PcxFile page;
    page.window(0, 0, 15, 999);
    for (int r = 0; r < 1000; ++r) {
        page.row({uint8_t(r), uint8_t(r * 7)});
    }
    return page.bytes();
}

// A page too short to hold a trailer behind its header, whose "trailer" 769 bytes before its
// end therefore starts inside the page in front of it, where a 12 happens to stand.
std::vector<Bytes> tooShortForATrailer() {
    Bytes front = PcxFile().coded(Bytes(1000, 0)).bytes();
    const Bytes tiny =
        PcxFile().window(0, 0, 3, 1).bits(8).bytesPerLine(4).coded(Bytes(72, 0)).bytes();
    front[front.size() - (769 - tiny.size())] = 12;
    return {front, tiny, PcxFile().bytes(), C};
}

struct TrailerCase {
    const char* name;
    std::vector<Bytes> pages; // in file order
    std::vector<int> order;   // page i of the table is pages[order[i]]; empty: file order
    uint32_t deleted;         // page number deleted
    int grower;               // file index of the page whose trailer must move, or -1
    bool loads = true;        // the pages are compared by loading them before and after
};

void PrintTo(const TrailerCase& c, std::ostream* out) {
    *out << c.name;
}

class DeleteKeepsTrailers : public ::testing::TestWithParam<TrailerCase> {
  protected:
    // The file, and where each page (in file order) begins.
    static Bytes build(const TrailerCase& c, std::vector<uint32_t>& starts) {
        DcxFile dcx;
        for (const Bytes& page : c.pages) {
            dcx.page(page);
        }
        Bytes file = dcx.bytes();
        starts.clear();
        for (size_t i = 0; i < c.pages.size(); ++i) {
            starts.push_back(readU32(file, 4 + 4 * i));
        }
        for (size_t i = 0; i < c.order.size(); ++i) {
            putU32(file, 4 + 4 * i, starts[static_cast<size_t>(c.order[i])]);
        }
        return file;
    }
};

bool samePixelsAndPalette(const LoadResult& a, const LoadResult& b) {
    return a.status == b.status && a.rows == b.rows &&
           std::memcmp(a.bitmap.palette, b.bitmap.palette, sizeof(a.bitmap.palette)) == 0;
}

TEST_P(DeleteKeepsTrailers, EveryOtherPageKeepsItsColours) {
    const TrailerCase& c = GetParam();
    TempDir dir;
    const std::string name = dir.path("pages.dcx");
    std::vector<uint32_t> starts;
    const Bytes before = build(c, starts);
    writeFile(name, before);

    // Pages by file index, loaded before the deletion.
    std::vector<int> tableOrder = c.order;
    if (tableOrder.empty()) {
        for (size_t i = 0; i < c.pages.size(); ++i) {
            tableOrder.push_back(static_cast<int>(i));
        }
    }
    std::vector<LoadResult> loadedBefore(c.pages.size());
    for (size_t n = 0; n < tableOrder.size(); ++n) {
        loadedBefore[static_cast<size_t>(tableOrder[n])] =
            loadPage(name, static_cast<int32_t>(n + 1), 4, 2, 8, 4);
    }

    ASSERT_EQ(deletePage(name, c.deleted), RESULT_OK);
    EXPECT_EQ(kernelLiveBlocks(), 0);
    EXPECT_EQ(kernelLiveHandles(), 0);
    const Bytes after = readFile(name);
    ASSERT_EQ(after.size(), before.size());

    // Only the table and, for the page that grew, the 769 bytes before its new end changed.
    const size_t tableLength = 4 * c.pages.size() + 4;
    Bytes expected = before;
    std::copy(after.begin(), after.begin() + tableLength, expected.begin());
    if (c.grower >= 0) {
        const uint32_t start = starts[static_cast<size_t>(c.grower)];
        uint32_t oldEnd = static_cast<uint32_t>(before.size());
        uint32_t newEnd = oldEnd;
        const int deletedIndex = tableOrder[c.deleted - 1];
        for (size_t i = 0; i < starts.size(); ++i) {
            if (starts[i] > start && starts[i] < oldEnd) {
                oldEnd = starts[i];
            }
            if (static_cast<int>(i) != deletedIndex && starts[i] > start && starts[i] < newEnd) {
                newEnd = starts[i];
            }
        }
        ASSERT_GT(newEnd, oldEnd) << "the case must make the page grow";
        std::copy(before.begin() + oldEnd - 769, before.begin() + oldEnd,
                  expected.begin() + newEnd - 769);
    }
    EXPECT_TRUE(after == expected) << "bytes other than the table and one trailer changed";

    if (c.loads) {
        std::vector<int> remaining = tableOrder;
        remaining.erase(remaining.begin() + (c.deleted - 1));
        for (size_t n = 0; n < remaining.size(); ++n) {
            const LoadResult now = loadPage(name, static_cast<int32_t>(n + 1), 4, 2, 8, 4);
            ASSERT_EQ(now.status, RESULT_OK);
            EXPECT_TRUE(samePixelsAndPalette(now, loadedBefore[static_cast<size_t>(remaining[n])]))
                << "page " << n + 1 << " after the deletion";
        }
        EXPECT_EQ(kernelLiveBlocks(), 0);
        EXPECT_EQ(kernelLiveHandles(), 0);
    }
}

const TrailerCase TRAILER_CASES[] = {
    {"EightBitBeforeEightBit", {A, B, C}, {}, 2, 0},
    {"EightBitBeforeHeaderOnlyPage", {A, PcxFile().bytes(), C}, {}, 2, 0},
    {"EightBitBeforeLongOneBitPage", {A, longOneBit(), C}, {}, 2, 0},
    {"LastInFileDeleted", {A, B, C}, {}, 3, 1},
    {"FirstInFileDeleted", {A, B, C}, {}, 1, -1},
    {"TableOrderDiffersFromFileOrder", {A, B, C}, {0, 2, 1}, 3, 0},
    {"TwoBitFourPlanesCopied", {withDepth(A, 2, 4), B, C}, {}, 2, 0, false},
    {"VersionThreeUntouched", {eightBitPage(10, 3), B, C}, {}, 2, -1, false},
    {"FourBitUntouched", {withDepth(A, 4, 1), B, C}, {}, 2, -1, false},
    {"EightBitThreePlanesUntouched", {withDepth(A, 8, 3), B, C}, {}, 2, -1, false},
    {"NoMarkerUntouched", {eightBitPage(10, 5, 11), B, C}, {}, 2, -1, false},
    {"TooShortForATrailerUntouched", tooShortForATrailer(), {}, 3, -1, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DeleteKeepsTrailers, ::testing::ValuesIn(TRAILER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Deleting page 2 of three 8-bit pages, page 1's trailer moving, when the nth call of each
// kernel operation fails. Every failure is reported.
struct DeleteFaultCase {
    const char* name;
    int32_t operation;
    std::vector<int32_t> expected;
};

void PrintTo(const DeleteFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class DeleteFault : public ::testing::TestWithParam<DeleteFaultCase> {};

TEST_P(DeleteFault, EachCallFailingInTurn) {
    TempDir dir;
    const std::string name = dir.path("three.dcx");
    const Bytes file = DcxFile().page(A).page(B).page(C).bytes();
    expectEachFault(
        GetParam().operation,
        [&] {
            writeFile(name, file);
            return deletePage(name, 2);
        },
        GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeleteFault,
    ::testing::Values(
        DeleteFaultCase{"Open", KERNEL_FAULT_OPEN, {ERR_OPEN}},
        // the table, its copy, the trailer
        DeleteFaultCase{
            "Allocate", KERNEL_FAULT_ALLOCATE, {ERR_NO_MEMORY, ERR_NO_MEMORY, ERR_NO_MEMORY}},
        // the table, page 1's header, its trailer
        DeleteFaultCase{"Read", KERNEL_FAULT_READ, {ERR_READ, ERR_READ, ERR_READ}},
        // the table, the trailer
        DeleteFaultCase{"Write", KERNEL_FAULT_WRITE, {ERR_WRITE, ERR_WRITE}},
        // table read, file size, table write, header, trailer source, trailer destination
        DeleteFaultCase{"Seek",
                        KERNEL_FAULT_SEEK,
                        {ERR_SEEK, ERR_SEEK, ERR_SEEK, ERR_SEEK, ERR_SEEK, ERR_SEEK}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
