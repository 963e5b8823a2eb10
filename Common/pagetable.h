// The DCX page table: where each page of a multi-page file begins, how a page is found, how a
// new page is recorded and how one is taken out.
//
//   offset 0      u32  signature   0x3ADE68B1, on disk B1 68 DE 3A
//   offset 4      u32  slot 0      absolute offset of page 1's PCX header
//   offset 8      u32  slot 1      page 2
//   ...                            the list ends at the first slot that holds 0
//   offset 4096   u32  slot 1023   never read: at most 1023 pages, so this is the terminator
//                                  of a full table
//
// Page order and file order may differ (a new page always goes at the end of the file), so a
// page ends at the smallest listed offset above its own start, or at the end of the file.
// Bytes no slot points to (replaced or deleted pages) count as part of the page before them.
// The table on disk may be shorter than 4100 bytes: a first page can begin right after the
// terminator. Offsets are unsigned 32-bit, so a DCX file is limited to 4 GiB.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "Common/Pcx/layout.h"
#include "interface/records.h"

namespace pcx {

inline constexpr uint32_t GAP_BLOCK_BYTES = 32768;
inline constexpr int32_t PAGE_COUNT_QUERY = 0xFFFF;

// The table (PageTable, Common/Pcx/layout.h) is read straight from file bytes, which are
// little-endian.
static_assert(std::endian::native == std::endian::little);

// Find a page of a DCX or plain PCX file. pageNumber is clamped to 1..1023 and comes back as
// the page found (the last page for a number beyond it; 0 for a table that lists none). Asked
// for PAGE_COUNT_QUERY it gives the number of pages. Leaves the file at its end.
[[nodiscard]] int32_t locatePage(int64_t handle, int32_t* pageNumber, uint32_t* start,
                                 uint32_t* end);
// The same, also giving the number of pages, from the one reading of the table.
[[nodiscard]] int32_t locatePage(int64_t handle, int32_t* pageNumber, uint32_t* start,
                                 uint32_t* end, int32_t* totalPages);

// What updatePageTable tells the saver, so that a failed save can be undone and a replaced
// page's neighbour keeps its colours: the table that lists exactly the pages the file held
// before the save, at their offsets after any gap; the table as written; and the file's size
// between the two (where the new page begins).
struct TableSnapshot {
    PageTable* table = nullptr; // PAGE_TABLE_BYTES blocks the caller owns
    PageTable* after = nullptr;
    uint32_t length = 0; // bytes of table to write back
    uint32_t fileSize = 0;
};

// Record a coming page at the end of the file in the table: appended, inserted before
// pageNumber (PAGE_INSERT) or replacing it (PAGE_REPLACE). Turns a plain PCX or empty file
// into a DCX file and opens a gap when the table outgrows the room in front of the first page,
// so the table never reaches a page. Slots at or past the end of the file are dropped (the
// pages behind them move up a number): the new page would hold those offsets. snapshot may
// be null.
[[nodiscard]] int32_t updatePageTable(int64_t handle, SaveOptions* options,
                                      TableSnapshot* snapshot);

// Shift everything from offset on up by gap bytes and zero the gap.
[[nodiscard]] int32_t insertGap(int64_t handle, uint32_t offset, uint32_t gap);

// After a table change: every listed 256-colour page whose end moved later gets its palette
// trailer copied to just before its new end, where the loader looks for it. Nothing else is
// written, and only the pages whose end moved are read: the tables are compared in memory
// at the cost of sorting them, however many pages they list.
[[nodiscard]] int32_t keepTrailers(int64_t handle, const PageTable& before, uint32_t beforeSize,
                                   const PageTable& after, uint32_t afterSize);

// The body of fltDeletePage.
[[nodiscard]] int32_t deletePage(const DeletePageRequest* request);

// Take one page (1-based, or LAST_PAGE) out of the table of an open DCX file. A table whose
// new terminator would land on a page that stays (a table without a terminator of its own,
// or a slot into the table) is refused with ERR_WRITE and left as it is.
[[nodiscard]] int32_t removePageEntry(int64_t handle, uint32_t pageNumber);

// The size of an open file, or -1.
int64_t fileSize(int64_t handle);

} // namespace pcx
