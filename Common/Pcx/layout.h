// The byte rules of PCX pages and DCX files, asked by the filter and by every host alike: plain
// records and bytes in, answers out, no file and no kernel.
//
//   a PCX page:
//   +------------+---------------------------------------------+-----------------------------+
//   | header 128 | rows: each `planes` plane lines of           | 256 colours: trailer 769,   |
//   |            | bytesPerLine bytes, run-length coded or not  | 0C then 256 triples r, g, b |
//   +------------+---------------------------------------------+-----------------------------+
//
//   a run-length byte:  11nn nnnn  the next byte, repeated nn nnnn times (0 .. 63)
//                       anything else  itself, once
//   Runs carry on from one plane line into the next.
//
//   a DCX file: signature, then up to 1023 page offsets ending at the first 0 (Common/pagetable.h
//   draws the table); a page ends at the smallest listed offset above its own start, or at the
//   end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Common/Pcx/pcxheader.h"
#include "interface/records.h"

namespace pcx {

inline constexpr int32_t PAGE_TABLE_SLOTS = 1024;
inline constexpr uint32_t PAGE_TABLE_BYTES = 4 + PAGE_TABLE_SLOTS * 4;
inline constexpr int32_t MAX_PAGES = 1023; // slot 1023 is the terminator of a full table

#pragma pack(push, 1)
struct PageTable {
    uint32_t signature;
    uint32_t pageOffsets[PAGE_TABLE_SLOTS];
};
#pragma pack(pop)
static_assert(offsetof(PageTable, signature) == 0);
static_assert(offsetof(PageTable, pageOffsets) == 4);
static_assert(sizeof(PageTable) == PAGE_TABLE_BYTES);

inline constexpr uint32_t TRAILER_BYTES = 769;
inline constexpr uint8_t TRAILER_MARKER = 12;

// Pages listed in front of the first empty slot, looking at slots 0 to 1022 only.
int32_t listedPages(const PageTable& table);

// Where the page that starts at start ends: the smallest listed offset above start and below
// fileSize, or fileSize.
uint32_t pageEndOffset(const PageTable& table, uint32_t start, uint32_t fileSize);

// The layout of the page this header opens: RESULT_OK, or ERR_BAD_FORMAT when its rows cannot
// be decoded (no planes, no bytes per line, or planes that no merge is built for). Width,
// height and product are set either way.
[[nodiscard]] int32_t pageLayout(const PcxHeader& header, PageLayout* layout);

// Whether the page ends in a 256-colour trailer: 8 bits in one plane, on a page that has
// palettes at all.
bool hasTrailer(const PcxHeader& header);

// The pixels one plane line of a decodable layout holds; a page is damaged where they are
// fewer than its width (its rows are zero past the line's end).
int64_t linePixels(const PageLayout& layout);
bool linesHoldWidth(const PageLayout& layout);

// Bytes of plane lines the page's rows take, its height times each row's plane lines.
uint64_t planeBytes(const PageLayout& layout);

// The depth of the rows fltLoad delivers for a page of these bits: a fourth plane is left out.
int32_t rowDepth(int32_t bits);
// The depth a page of these bits is saved at: 32 bits are saved as 24, and 2 as 4.
int32_t savedDepth(int32_t bits);

// The compression fltInfo names for a page.
inline constexpr std::u16string_view compressionName(const PageLayout& layout) {
    return layout.uncompressed ? u"None" : u"Run Length";
}

// Counts run-length coded bytes until enough plane-line bytes are whole, fed in pieces of any
// size: a run's count byte may end one piece and its value byte begin the next.
struct RunCounter {
    uint64_t decoded = 0; // plane-line bytes the bytes fed so far give
    uint64_t taken = 0;   // coded bytes fed so far, up to the one that made decoded reach wanted
    // Feed up to size bytes, stopping at the byte with which decoded reaches wanted: how many
    // of them were taken.
    size_t feed(const uint8_t* data, size_t size, uint64_t wanted);

  private:
    uint32_t run_ = 0;   // the count of a run whose value byte comes next
    bool inRun_ = false; // a count byte was fed and its value byte was not
};

// Bytes of coded data the decoder takes from data (available bytes) to produce needed bytes of
// plane lines; complete tells whether they all come.
uint64_t codedBytes(const uint8_t* data, uint64_t available, uint64_t needed, bool stored,
                    bool* complete);

} // namespace pcx
