#include "Common/pagetable.h"

#include <algorithm>

#include "Common/Pcx/kernelblock.h"
#include "Common/Pcx/palette.h"
#include "Common/Pcx/pcxheader.h"
#include "interface/results.h"
#include "kernel/kernel.h"

namespace pcx {
namespace {

// Offsets are 32-bit, so no file may grow to this size.
inline constexpr uint64_t FILE_LIMIT = uint64_t{1} << 32;

PageTable& tableIn(KernelBlock& block) {
    return *reinterpret_cast<PageTable*>(block.get());
}

[[nodiscard]] bool seekTo(int64_t handle, uint64_t target) {
    return kernelSeek(handle, static_cast<int64_t>(target), KERNEL_SEEK_START) ==
           static_cast<int64_t>(target);
}

// Read the first PAGE_TABLE_BYTES into a zeroed buffer (a short file is its bytes then zeros)
// and learn the file's size, -1 when it cannot be learned; the file is left at its end. A
// table that cannot be read as far as the file goes is an error: taken for a shorter table,
// or for none, it would lose pages when it is rewritten.
[[nodiscard]] int32_t readTable(int64_t handle, PageTable& table, int64_t* size) {
    kernelFill(&table, 0, PAGE_TABLE_BYTES);
    if (!seekTo(handle, 0)) {
        return ERR_SEEK;
    }
    const uint32_t got = kernelRead(handle, &table, PAGE_TABLE_BYTES);
    *size = fileSize(handle);
    const uint64_t known = *size < 0 ? 0 : static_cast<uint64_t>(*size);
    const uint32_t wanted =
        known < PAGE_TABLE_BYTES ? static_cast<uint32_t>(known) : PAGE_TABLE_BYTES;
    return got >= wanted ? RESULT_OK : ERR_READ;
}

// The lowest offset among the first count slots, or PAGE_TABLE_BYTES when it is higher or
// there are none: no table write may reach it.
uint32_t lowestPage(const PageTable& table, int32_t count) {
    uint32_t lowest = PAGE_TABLE_BYTES;
    for (int32_t i = 0; i < count; ++i) {
        lowest = table.pageOffsets[i] < lowest ? table.pageOffsets[i] : lowest;
    }
    return lowest;
}

// Take out every slot at or past end except slot kept: a page written at end would contain
// those offsets and end where they point. Slots from count on are zeroed.
void dropSlotsFrom(PageTable& table, int32_t count, uint32_t end, int32_t kept) {
    int32_t to = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == kept || table.pageOffsets[i] < end) {
            table.pageOffsets[to++] = table.pageOffsets[i];
        }
    }
    for (; to < count; ++to) {
        table.pageOffsets[to] = 0;
    }
}

} // namespace

int64_t fileSize(int64_t handle) {
    return kernelSeek(handle, 0, KERNEL_SEEK_END);
}

int32_t locatePage(int64_t handle, int32_t* pageNumber, uint32_t* start, uint32_t* end) {
    int32_t totalPages = 0;
    return locatePage(handle, pageNumber, start, end, &totalPages);
}

int32_t locatePage(int64_t handle, int32_t* pageNumber, uint32_t* start, uint32_t* end,
                   int32_t* totalPages) {
    KernelBlock scratch;
    if (!scratch.allocate(PAGE_TABLE_BYTES, __LINE__)) {
        return ERR_NO_MEMORY;
    }
    int32_t wanted = *pageNumber < 1 ? 1 : (*pageNumber > MAX_PAGES ? MAX_PAGES : *pageNumber);
    *pageNumber = wanted;

    PageTable& table = tableIn(scratch);
    int64_t size64 = -1;
    if (const int32_t result = readTable(handle, table, &size64); result != RESULT_OK) {
        return result;
    }
    // A size that cannot be learned counts as an empty file, so that a 256-colour page finds
    // no trailer position rather than one at the far end of the 32-bit range.
    const uint32_t size = size64 < 0 ? 0 : static_cast<uint32_t>(size64);

    if (table.signature == DCX_SIGNATURE) {
        // The slots are counted once; a number past the last listed page finds the last.
        const int32_t listed = listedPages(table);
        const int32_t found = wanted < listed ? wanted : listed;
        *pageNumber = found;
        *start = found == 0 ? 0 : table.pageOffsets[found - 1];
        *end = pageEndOffset(table, *start, size);
        *totalPages = listed;
    } else {
        *totalPages = 1;
        *pageNumber = 1;
        *start = 0;
        *end = size;
    }
    return RESULT_OK;
}

int32_t insertGap(int64_t handle, uint32_t offset, uint32_t gap) {
    if (gap == 0) {
        return RESULT_OK;
    }
    KernelBlock block;
    if (!block.allocate(GAP_BLOCK_BYTES, __LINE__)) {
        return ERR_NO_MEMORY;
    }
    int64_t size64 = fileSize(handle);
    if (size64 < 0) {
        return ERR_SEEK;
    }
    uint64_t size = static_cast<uint32_t>(size64);
    uint64_t start = offset;
    uint64_t zeros = gap;
    if (start < size) {
        uint64_t newEnd = size + gap;
        // Give the file its final length first; then move the tail up, last block first, so
        // that no byte is overwritten before it has been read.
        const uint8_t zero = 0;
        if (!seekTo(handle, newEnd - 1)) {
            return ERR_SEEK;
        }
        if (kernelWrite(handle, &zero, 1) != 1) {
            return ERR_WRITE;
        }
        uint64_t remaining = size - start;
        while (remaining != 0) {
            uint32_t chunk =
                static_cast<uint32_t>(remaining < GAP_BLOCK_BYTES ? remaining : GAP_BLOCK_BYTES);
            newEnd -= chunk;
            size -= chunk;
            if (!seekTo(handle, size)) {
                return ERR_SEEK;
            }
            if (kernelRead(handle, block.get(), chunk) != chunk) {
                return ERR_READ;
            }
            if (!seekTo(handle, newEnd)) {
                return ERR_SEEK;
            }
            if (kernelWrite(handle, block.get(), chunk) != chunk) {
                return ERR_WRITE;
            }
            remaining -= chunk;
        }
    } else {
        zeros += start - size;
        start = size;
    }
    if (!seekTo(handle, start)) {
        return ERR_SEEK;
    }
    kernelFill(block.get(), 0, GAP_BLOCK_BYTES);
    while (zeros != 0) {
        uint32_t chunk = static_cast<uint32_t>(zeros < GAP_BLOCK_BYTES ? zeros : GAP_BLOCK_BYTES);
        if (kernelWrite(handle, block.get(), chunk) != chunk) {
            return ERR_WRITE;
        }
        zeros -= chunk;
    }
    return RESULT_OK;
}

namespace {

// Room for a full table in front of the first page, at firstPage: every page moves on by the
// gap to PAGE_TABLE_BYTES, and their slots and the file's size with them.
int32_t makeTableRoom(int64_t handle, PageTable& table, int32_t count, uint32_t firstPage,
                      uint64_t& size) {
    const uint32_t gap = PAGE_TABLE_BYTES - firstPage;
    const uint64_t grown = (firstPage > size ? firstPage : size) + gap;
    if (grown >= FILE_LIMIT) {
        return ERR_WRITE;
    }
    // A slot past the end of the file that the gap would carry past 2^32 would wrap, to
    // another page or to 0, which ends the table early.
    for (int32_t i = 0; i < count; ++i) {
        if (uint64_t{table.pageOffsets[i]} + gap >= FILE_LIMIT) {
            return ERR_WRITE;
        }
    }
    if (const int32_t result = insertGap(handle, firstPage, gap); result != RESULT_OK) {
        return result;
    }
    for (int32_t i = 0; i < count; ++i) {
        table.pageOffsets[i] += gap;
    }
    size = grown;
    return RESULT_OK;
}

// The new page at pageOffset listed in the table of count pages: in place of page n, in front
// of it, or at the end.
void listNewPage(PageTable& table, int32_t count, const SaveOptions& options, bool replace,
                 uint32_t pageOffset) {
    table.signature = DCX_SIGNATURE;
    const int32_t n = options.pageNumber;
    int32_t newSlot = count;
    if (replace) {
        newSlot = n - 1;
    } else {
        if (options.flags & PAGE_INSERT) {
            for (int32_t i = count; i >= n; --i) {
                table.pageOffsets[i] = table.pageOffsets[i - 1];
            }
            newSlot = n - 1;
        }
        table.pageOffsets[count + 1] = 0;
    }
    table.pageOffsets[newSlot] = pageOffset;
    // Slots that point at or past the end of the file list no page anyone could read, and the
    // new page would hold their offsets and be cut short there.
    dropSlotsFrom(table, replace ? count : count + 1, pageOffset, newSlot);
}

} // namespace

int32_t updatePageTable(int64_t handle, SaveOptions* options, TableSnapshot* snapshot) {
    if (options->pageNumber < 1) {
        options->pageNumber = 1;
    }
    KernelBlock scratch;
    if (!scratch.allocate(PAGE_TABLE_BYTES, __LINE__)) {
        return ERR_NO_MEMORY;
    }
    PageTable& table = tableIn(scratch);
    int64_t size64 = -1;
    if (const int32_t result = readTable(handle, table, &size64); result != RESULT_OK) {
        return result;
    }
    if (size64 < 0) {
        return ERR_SEEK; // the new page's offset would be unknown
    }
    if (static_cast<uint64_t>(size64) >= FILE_LIMIT) {
        return ERR_WRITE; // no offset in the table can reach the new page
    }
    uint64_t size = static_cast<uint64_t>(size64);

    int32_t count = 0;
    uint32_t firstPage = 0;
    if (table.signature == DCX_SIGNATURE) {
        count = listedPages(table);
        firstPage = count > 0 ? lowestPage(table, count) : 8; // 8: a signature and a terminator
    } else {
        // A plain PCX file is one page at offset 0, which the gap below moves to 4100.
        kernelFill(&table, 0, PAGE_TABLE_BYTES);
        count = size != 0 ? 1 : 0;
    }

    if (options->pageNumber > count) {
        options->flags &= ~(PAGE_REPLACE | PAGE_INSERT);
    }
    const bool replace = (options->flags & PAGE_REPLACE) != 0;
    if (count == MAX_PAGES && !replace) {
        return ERR_WRITE;
    }

    uint32_t tableLength = static_cast<uint32_t>(count) * 4 + (replace ? 8 : 12);
    if (tableLength > firstPage) {
        if (const int32_t result = makeTableRoom(handle, table, count, firstPage, size);
            result != RESULT_OK) {
            return result;
        }
    }
    // A file shorter than its own table (its slots point beyond its end) grows to the table's
    // length when the table is written, and the page follows that.
    const uint32_t pageOffset =
        static_cast<uint32_t>(size < tableLength ? uint64_t{tableLength} : size);

    if (snapshot != nullptr) {
        kernelMove(snapshot->table, &table, PAGE_TABLE_BYTES);
        snapshot->table->signature = DCX_SIGNATURE;
        snapshot->table->pageOffsets[count] = 0;
        snapshot->length = static_cast<uint32_t>(count) * 4 + 8;
        snapshot->fileSize = pageOffset;
    }

    listNewPage(table, count, *options, replace, pageOffset);

    if (snapshot != nullptr) {
        kernelMove(snapshot->after, &table, PAGE_TABLE_BYTES);
    }
    // The table read left the file elsewhere: a table written there would be lost.
    if (!seekTo(handle, 0)) {
        return ERR_SEEK;
    }
    if (kernelWrite(handle, &table, tableLength) != tableLength) {
        return ERR_WRITE;
    }
    return RESULT_OK;
}

namespace {

// A page whose end moves later: where it starts and ends before and after the change.
struct EndMove {
    uint32_t start;
    uint32_t oldEnd;
    uint32_t newEnd;
    bool done;
};

// What keepTrailers works in: the ends each table gives its pages, the pages whose end moves,
// and the trailer it copies.
struct TrailerScratch {
    uint32_t beforeEnds[MAX_PAGES];
    uint32_t afterEnds[MAX_PAGES];
    EndMove moves[MAX_PAGES];
    uint8_t trailer[TRAILER_BYTES];
};

// The distinct listed offsets below size, ascending, into ends: the starts of the pages that
// hold bytes, and the ends a page can have besides size itself. Returns how many.
[[nodiscard]] int32_t listedEnds(const PageTable& table, uint32_t size, uint32_t* ends) {
    const int32_t count = listedPages(table);
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (table.pageOffsets[i] < size) {
            ends[kept++] = table.pageOffsets[i];
        }
    }
    if (!std::is_sorted(ends, ends + kept)) {
        std::sort(ends, ends + kept);
    }
    return static_cast<int32_t>(std::unique(ends, ends + kept) - ends);
}

// The pages listed in both tables whose end moves later and that held a whole trailer, in
// order of their starts, by one walk of the two lists of ends side by side. A page at or past
// the old end of the file had no bytes; one at or past the new end has no room to grow.
[[nodiscard]] int32_t movedEnds(TrailerScratch& scratch, int32_t beforeCount, uint32_t beforeSize,
                                int32_t afterCount, uint32_t afterSize) {
    int32_t moves = 0;
    int32_t j = 0;
    for (int32_t k = 0; k < beforeCount; ++k) {
        const uint32_t start = scratch.beforeEnds[k];
        while (j < afterCount && scratch.afterEnds[j] < start) {
            ++j;
        }
        if (j == afterCount || scratch.afterEnds[j] != start) {
            continue; // gone from the table
        }
        const uint32_t oldEnd = k + 1 < beforeCount ? scratch.beforeEnds[k + 1] : beforeSize;
        const uint32_t newEnd = j + 1 < afterCount ? scratch.afterEnds[j + 1] : afterSize;
        // Only a page that holds its header and a whole trailer has a trailer of its own; in a
        // shorter one those 769 bytes begin in front of the page, and their copy would land on
        // its header and on the page before it.
        if (newEnd > oldEnd &&
            uint64_t{oldEnd} >= uint64_t{start} + PCX_HEADER_BYTES + TRAILER_BYTES) {
            scratch.moves[moves++] = {start, oldEnd, newEnd, false};
        }
    }
    return moves;
}

// Copy the trailer of a page whose end moved to just before its new end, if it has one.
[[nodiscard]] int32_t moveTrailer(int64_t handle, const EndMove& move, uint8_t* trailer) {
    // The header lies wholly inside the file here, so a short read is a failure: the page
    // would quietly lose its colours.
    PcxHeader header;
    if (const int32_t result = readHeaderAt(handle, move.start, &header); result != RESULT_OK) {
        return result;
    }
    if (!hasTrailer(header)) {
        return RESULT_OK;
    }
    if (!seekTo(handle, move.oldEnd - TRAILER_BYTES)) {
        return ERR_SEEK;
    }
    if (kernelRead(handle, trailer, TRAILER_BYTES) != TRAILER_BYTES) {
        return ERR_READ;
    }
    if (trailer[0] != TRAILER_MARKER) {
        return RESULT_OK; // the page loads with its fallback palette either way
    }
    if (!seekTo(handle, move.newEnd - TRAILER_BYTES)) {
        return ERR_SEEK;
    }
    return kernelWrite(handle, trailer, TRAILER_BYTES) == TRAILER_BYTES ? RESULT_OK : ERR_WRITE;
}

} // namespace

int32_t keepTrailers(int64_t handle, const PageTable& before, uint32_t beforeSize,
                     const PageTable& after, uint32_t afterSize) {
    KernelBlock block;
    if (!block.allocate(sizeof(TrailerScratch), __LINE__)) {
        return ERR_NO_MEMORY;
    }
    auto& scratch = *reinterpret_cast<TrailerScratch*>(block.get());
    // Ends come from sorted lists rather than from a walk of the table for each page, so
    // that an edit costs the same however many pages the file lists; only the pages whose
    // end moves (one, in an edit of one slot) are read.
    const int32_t beforeCount = listedEnds(before, beforeSize, scratch.beforeEnds);
    const int32_t afterCount = listedEnds(after, afterSize, scratch.afterEnds);
    const int32_t moves = movedEnds(scratch, beforeCount, beforeSize, afterCount, afterSize);
    if (moves == 0) {
        return RESULT_OK;
    }
    // In the order of the new table, each page once.
    const int32_t listed = listedPages(after);
    EndMove* const first = scratch.moves;
    EndMove* const last = scratch.moves + moves;
    for (int32_t i = 0; i < listed; ++i) {
        const uint32_t start = after.pageOffsets[i];
        EndMove* const move = std::lower_bound(
            first, last, start, [](const EndMove& m, uint32_t offset) { return m.start < offset; });
        if (move == last || move->start != start || move->done) {
            continue;
        }
        move->done = true;
        if (const int32_t result = moveTrailer(handle, *move, scratch.trailer);
            result != RESULT_OK) {
            return result;
        }
    }
    return RESULT_OK;
}

int32_t removePageEntry(int64_t handle, uint32_t pageNumber) {
    KernelBlock scratch;
    KernelBlock previous;
    if (!scratch.allocate(PAGE_TABLE_BYTES, __LINE__) ||
        !previous.allocate(PAGE_TABLE_BYTES, __LINE__)) {
        return ERR_NO_MEMORY;
    }
    PageTable& table = tableIn(scratch);
    int64_t sizeBefore = -1;
    if (const int32_t result = readTable(handle, table, &sizeBefore); result != RESULT_OK) {
        return result;
    }
    if (table.signature != DCX_SIGNATURE) {
        return ERR_NOT_MULTIPAGE;
    }
    if (sizeBefore < 0) {
        return ERR_SEEK; // the trailers of the pages cannot be placed
    }
    const uint32_t count = static_cast<uint32_t>(listedPages(table));
    if (count <= 1) {
        return ERR_NOT_MULTIPAGE;
    }
    if (pageNumber == 0 || (pageNumber != LAST_PAGE && pageNumber > count)) {
        return ERR_PAGE_RANGE;
    }
    const uint32_t n = pageNumber == LAST_PAGE ? count : pageNumber;

    kernelMove(previous.get(), &table, PAGE_TABLE_BYTES);
    // Slots n .. count (the terminator included) move down by one over the deleted slot. A
    // full table has no terminator of its own: slot 1023 is never read and may hold anything.
    table.pageOffsets[count] = 0;
    kernelMove(&table.pageOffsets[n - 1], &table.pageOffsets[n], uint64_t{count - n + 1} * 4);
    // The new terminator must not land on a page that stays, as it would in a table whose
    // last slot is followed by a page rather than by a 0.
    const uint32_t length = count * 4 + 4;
    if (length > lowestPage(table, static_cast<int32_t>(count) - 1)) {
        return ERR_WRITE;
    }
    if (!seekTo(handle, 0)) {
        return ERR_SEEK;
    }
    if (kernelWrite(handle, &table, length) != length) {
        return ERR_WRITE;
    }
    const auto size = static_cast<uint32_t>(sizeBefore > length ? sizeBefore : length);
    const int32_t result = keepTrailers(handle, tableIn(previous), size, table, size);
    if (result != RESULT_OK) {
        // A failed deletion deletes nothing: the page goes back into the table, over the
        // same bytes the deletion wrote.
        if (seekTo(handle, 0)) {
            (void)kernelWrite(handle, previous.get(), length);
        }
    }
    return result;
}

int32_t deletePage(const DeletePageRequest* request) {
    if (request == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    if (request->fileName == nullptr) {
        return ERR_NO_FILE_NAME;
    }
    KernelFile file;
    if (!file.open(request->fileName, KERNEL_OPEN_READWRITE, KERNEL_PERMISSION_WRITE)) {
        return ERR_OPEN;
    }
    return removePageEntry(file.handle(), request->pageNumber);
}

} // namespace pcx
