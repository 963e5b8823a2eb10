// Test fixtures: PCX pages and DCX files built byte by byte by our own small writer, files in
// a scratch folder, and hosts that drive the filter's load and save callbacks.
//
//   auto page = PcxFile().window(0, 0, 9, 3).bits(1).planes(3).bytesPerLine(2)
//                   .row({0xAA, 0x00}).row(...).bytes();
//   auto dcx = DcxFile().page(page).page(other).bytes();
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "interface/records.h"
#include "interface/results.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;

struct Rgb {
    uint8_t red, green, blue;
};

// Run-length code one plane line the plain way: runs of up to 63, a lone byte of C0 or more
// as C1 vv. Independent of the filter's encoder, so tests can compare the two.
Bytes encodePlain(const Bytes& line);

// A PCX page. Defaults: version 5, encoding 1, 1 bit, 1 plane, window 0..7 x 0..0,
// bytesPerLine 2, paletteInfo 1, 72 dpi.
class PcxFile {
  public:
    PcxFile();
    PcxFile& manufacturer(uint8_t value);
    PcxFile& version(uint8_t value);
    PcxFile& encoding(uint8_t value);
    PcxFile& bits(uint8_t bitsPerPixel);
    PcxFile& planes(uint8_t count);
    PcxFile& window(int16_t xMin, int16_t yMin, int16_t xMax, int16_t yMax);
    PcxFile& dpi(int16_t h, int16_t v);
    PcxFile& bytesPerLine(int16_t value);
    PcxFile& paletteInfo(int16_t value);
    PcxFile& colour(int index, Rgb rgb); // header colour map triple 0..15
    // One plane line, run-length coded by encodePlain; stored as it is when encoding is 0
    // (set the encoding before the rows).
    PcxFile& row(const Bytes& planeLine);
    // Coded bytes exactly as given.
    PcxFile& coded(const Bytes& bytes);
    // The 769-byte trailer: marker then 256 triples (missing entries are 0).
    PcxFile& trailer(const std::vector<Rgb>& colours, uint8_t marker = 12);
    Bytes header() const; // the 128 header bytes alone
    Bytes bytes() const;  // header, data, trailer

  private:
    uint8_t header_[128];
    Bytes data_;
    Bytes trailer_;
};

// A DCX file: the signature, one slot per page, a terminator, then the pages in order.
// With fullTable() the table area is the whole 4100 bytes; otherwise pages follow the
// terminator right away.
class DcxFile {
  public:
    DcxFile& page(const Bytes& bytes);
    DcxFile& fullTable(bool full = true);
    Bytes bytes() const;

  private:
    std::vector<Bytes> pages_;
    bool full_ = true;
};

// A 4 x 2 page of 8 bits with its trailer, told apart by the pixels and the colours; a marker
// other than 12 makes the trailer no trailer.
Bytes eightBitPage(uint8_t seed, uint8_t version = 5, uint8_t marker = 12);

// A DCX file from explicit slots (terminator added when there is room) and filler bytes.
Bytes dcxWithSlots(const std::vector<uint32_t>& slots, size_t fileSize);

uint32_t readU32(const Bytes& bytes, size_t offset);
void putU32(Bytes& bytes, size_t offset, uint32_t value);

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const;

  private:
    std::filesystem::path root_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);

// A load through fltLoad, keeping every row it was handed (bytesPerLine bytes of each, so an
// over-read shows under the sanitizers) and the flags of each.
struct LoadResult {
    int32_t status = 0;
    BitmapDescriptor bitmap{};
    std::vector<Bytes> rows;
    std::vector<int32_t> flags;
    int32_t stopAfter = -1; // row index after which the callback returns stopStatus
    int32_t stopStatus = 0;
};

// Load page `page` of `file` into a host bitmap of the given shape.
LoadResult loadPage(const std::string& file, int32_t page, int32_t width, int32_t height,
                    int32_t bitsPerPixel, int32_t bytesPerLine, uint32_t readBufferSize = 4096,
                    int32_t stopAfter = -1, int32_t stopStatus = 0);

// A host image in memory for saving: rows of the prepared layout (1, 4, 8 bits: packed
// bytes; 24 bits: 3 bytes per pixel as stored), and a palette.
struct SaveImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t sourceBits = 8;   // the source bitmap's bitsPerPixel
    int32_t preparedBits = 8; // the prepared bitmap's bitsPerPixel
    int32_t viewPerspective = 1;
    int32_t xDpi = 72;
    int32_t yDpi = 72;
    std::vector<Bytes> rows; // in the source's row index order
    std::vector<PaletteEntry> palette;
};

// What the save callbacks saw.
struct SaveTrace {
    int32_t prepareCalls = 0;
    int32_t finishCalls = 0;
    int32_t fileInfoCalls = 0;
    std::vector<int32_t> rowIndexes;
    std::vector<uint32_t> rowFlags;
    // fileInfoCallback's answer: status, format and totalPages (status 0 = no file).
    int32_t fileInfoStatus = 0;
    int32_t fileInfoFormat = 0;
    int32_t fileInfoPages = 1;
    int32_t prepareStatus = 1;
    int32_t failRowIndex = -1; // row index whose callback returns failRowStatus
    int32_t failRowStatus = 0;
};

// Save `image` to `file` at `targetBits` with the given save flags and options.
int32_t savePage(const std::string& file, const SaveImage& image, uint32_t targetBits,
                 uint32_t saveFlags, uint32_t optionFlags, int32_t pageNumber,
                 SaveTrace* trace = nullptr);

// The answer a host gives to fileInfoCallback for a file it reads with fltInfo.
void describeWithFilter(const std::string& file, SaveTrace& trace);

} // namespace fixtures
