/*
 * Builds PCX and DCX files byte by byte for the tests and drives the filter's load, save and
 * describe exports on them as a host would. The two builders collect header, row and page bytes
 * through chained setters and lay them out when bytes() is called; the result goes to disk with
 * writeFile, normally inside a TempDir. loadPage collects rows through a callback that writes into
 * the result it returns. savePage hands a SaveHost the image together with a description of the
 * file, which has to be taken before the save changes that file.
 */
#include "tests/fixtures.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "interface/exports.h"
#include "kernel/kernel.h"
#include "tests/describe_page.h"
#include "tests/save_host.h"

namespace fixtures {

// Run-length codes one line: a count byte 0xC0 | run, then the value. A lone byte below 0xC0
// stands for itself, so {5, 5, 5, 0xC1} becomes C3 05 C1 C1.
Bytes encodePlain(const Bytes& line) {
    Bytes out;
    size_t i = 0;
    while (i < line.size()) {
        size_t run = 1;
        // The count has six bits, so a run stops at 63; 64 bytes of 7 give FF 07 07.
        while (i + run < line.size() && line[i + run] == line[i] && run < 63) {
            ++run;
        }
        // A single byte of 0xC0 or more would read as a count, so it gets a count of 1 in front.
        if (run > 1 || line[i] >= 0xC0) {
            out.push_back(static_cast<uint8_t>(0xC0 | run));
        }
        out.push_back(line[i]);
        i += run;
    }
    return out;
}

namespace {

// Low byte first. The cast to unsigned keeps the bit pattern of negative values: -2 is stored as
// FE FF.
void put16(uint8_t* at, int16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
}

} // namespace

// The defaults describe one row of 8 pixels, 1 bit and 1 plane, at 2 bytes per line. Setters
// change only their own bytes and check nothing against the others, so a test can make a header
// that contradicts itself.
PcxFile::PcxFile() {
    std::memset(header_, 0, sizeof(header_));
    header_[0] = 10;
    header_[1] = 5;
    header_[2] = 1;
    header_[3] = 1;
    header_[65] = 1;
    window(0, 0, 7, 0);
    dpi(72, 72);
    bytesPerLine(2);
    paletteInfo(1);
}

PcxFile& PcxFile::manufacturer(uint8_t value) {
    header_[0] = value;
    return *this;
}
PcxFile& PcxFile::version(uint8_t value) {
    header_[1] = value;
    return *this;
}
PcxFile& PcxFile::encoding(uint8_t value) {
    header_[2] = value;
    return *this;
}
PcxFile& PcxFile::bits(uint8_t bitsPerPixel) {
    header_[3] = bitsPerPixel;
    return *this;
}
PcxFile& PcxFile::planes(uint8_t count) {
    header_[65] = count;
    return *this;
}
// Both corners are inclusive: (0, 0, 3, 1) is 4 pixels wide and 2 rows high.
PcxFile& PcxFile::window(int16_t xMin, int16_t yMin, int16_t xMax, int16_t yMax) {
    put16(&header_[4], xMin);
    put16(&header_[6], yMin);
    put16(&header_[8], xMax);
    put16(&header_[10], yMax);
    return *this;
}
PcxFile& PcxFile::dpi(int16_t h, int16_t v) {
    put16(&header_[12], h);
    put16(&header_[14], v);
    return *this;
}
PcxFile& PcxFile::bytesPerLine(int16_t value) {
    put16(&header_[66], value);
    return *this;
}
PcxFile& PcxFile::paletteInfo(int16_t value) {
    put16(&header_[68], value);
    return *this;
}
// index must be 0 to 15; 16 would already write over the plane count at byte 65.
PcxFile& PcxFile::colour(int index, Rgb rgb) {
    header_[16 + 3 * index] = rgb.red;
    header_[17 + 3 * index] = rgb.green;
    header_[18 + 3 * index] = rgb.blue;
    return *this;
}
// Takes one plane's line, so an image of several planes needs one call per plane for each row. The
// encoding byte is read here, so encoding(0) has to come before the rows it should affect. Lines
// are coded separately, so no run crosses from one into the next.
PcxFile& PcxFile::row(const Bytes& planeLine) {
    if (header_[2] == 0) {
        data_.insert(data_.end(), planeLine.begin(), planeLine.end());
        return *this;
    }
    Bytes coded = encodePlain(planeLine);
    data_.insert(data_.end(), coded.begin(), coded.end());
    return *this;
}
// Appends bytes as they are, for data that encodePlain would not produce.
PcxFile& PcxFile::coded(const Bytes& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}
PcxFile& PcxFile::trailer(const std::vector<Rgb>& colours, uint8_t marker) {
    // The marker byte plus 256 colours of 3 bytes. Colours not given stay black, and those past
    // 256 are ignored.
    trailer_.assign(769, 0);
    trailer_[0] = marker;
    for (size_t i = 0; i < colours.size() && i < 256; ++i) {
        trailer_[1 + 3 * i] = colours[i].red;
        trailer_[2 + 3 * i] = colours[i].green;
        trailer_[3 + 3 * i] = colours[i].blue;
    }
    return *this;
}
Bytes PcxFile::header() const {
    return Bytes(header_, header_ + sizeof(header_));
}
// The trailer always lands after the row data, whatever order the setters were called in.
Bytes PcxFile::bytes() const {
    Bytes out = header();
    out.insert(out.end(), data_.begin(), data_.end());
    out.insert(out.end(), trailer_.begin(), trailer_.end());
    return out;
}

DcxFile& DcxFile::page(const Bytes& bytes) {
    pages_.push_back(bytes);
    return *this;
}
DcxFile& DcxFile::fullTable(bool full) {
    full_ = full;
    return *this;
}
Bytes DcxFile::bytes() const {
    // A full table is the signature and 1024 slots. A short one has just the used slots and the
    // zero that ends them: two pages take 4 + 4 * 3 = 16 bytes, so the first page starts at 16.
    size_t tableBytes = full_ ? 4100 : 4 + 4 * (pages_.size() + 1);
    Bytes out(tableBytes, 0);
    putU32(out, 0, 0x3ADE68B1);
    for (size_t i = 0; i < pages_.size(); ++i) {
        // The slot is filled before the page is appended, while the size of out is still that
        // page's offset.
        putU32(out, 4 + 4 * i, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), pages_[i].begin(), pages_[i].end());
    }
    return out;
}

// A page of 4 by 2 pixels. The seed shows up in two pixels and in the palette's red and green, so
// pages with different seeds load differently.
Bytes eightBitPage(uint8_t seed, uint8_t version, uint8_t marker) {
    std::vector<Rgb> colours(256);
    for (int i = 0; i < 256; ++i) {
        colours[i] = {uint8_t(i + seed), uint8_t(seed), uint8_t(255 - i)};
    }
    return PcxFile()
        .version(version)
        .window(0, 0, 3, 1)
        .bits(8)
        .bytesPerLine(4)
        .row({seed, 1, 2, 3})
        .row({4, 5, seed, 7})
        .trailer(colours, marker)
        .bytes();
}

// Writes the slots as given, with no pages behind them, so they can point anywhere.
Bytes dcxWithSlots(const std::vector<uint32_t>& slots, size_t fileSize) {
    // The buffer first holds the whole table so that putU32 stays in bounds, then is cut to
    // fileSize. Two slots with fileSize 10 leave a file that ends halfway through the second slot.
    Bytes out(std::max<size_t>(fileSize, 4 + 4 * (slots.size() + 1)), 0);
    putU32(out, 0, 0x3ADE68B1);
    for (size_t i = 0; i < slots.size(); ++i) {
        putU32(out, 4 + 4 * i, slots[i]);
    }
    out.resize(fileSize);
    return out;
}

uint32_t readU32(const Bytes& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes.at(offset)) |
           static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 16 |
           static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

// Overwrites four existing bytes, low byte first; at() throws if they are not all there, as the
// vector is never grown.
void putU32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pcxtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
}
TempDir::~TempDir() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}
std::string TempDir::path(const std::string& name) const {
    return (root_ / name).string();
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened reads as empty, the same as a file of no bytes.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Row callback for loadPage; owner carries the address of its LoadResult. Rows must come one at a
// time and in order, so index has to equal the number already kept.
int32_t keepRow(uint64_t owner, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                int32_t index, int32_t count, uint64_t) {
    auto* result = reinterpret_cast<LoadResult*>(owner);
    if (count != 1 || index != static_cast<int32_t>(result->rows.size())) {
        return -1000; // the filter broke its row contract
    }
    result->rows.emplace_back(row, row + (bitmap->bytesPerLine > 0 ? bitmap->bytesPerLine : 0));
    result->flags.push_back(flags);
    // The row is kept before the stop: stopAfter 1 leaves rows 0 and 1 in the result.
    if (index == result->stopAfter) {
        return result->stopStatus;
    }
    return 1;
}

} // namespace

LoadResult loadPage(const std::string& file, int32_t page, int32_t width, int32_t height,
                    int32_t bitsPerPixel, int32_t bytesPerLine, uint32_t readBufferSize,
                    int32_t stopAfter, int32_t stopStatus) {
    LoadResult result;
    result.stopAfter = stopAfter;
    result.stopStatus = stopStatus;
    result.bitmap.width = width;
    result.bitmap.height = height;
    result.bitmap.bitsPerPixel = bitsPerPixel;
    result.bitmap.bytesPerLine = bytesPerLine;
    FileOptions options{};
    options.pageNumber = page;
    LoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &result.bitmap;
    request.rowCallback = keepRow;
    // The request points into result, both here and for the bitmap, so result must stay in place
    // until fltLoad returns.
    request.callbackOwner = reinterpret_cast<uint64_t>(&result);
    request.readBufferSize = readBufferSize;
    request.fileOptions = &options;
    result.status = fltLoad(&request);
    return result;
}

int32_t savePage(const std::string& file, const SaveImage& image, uint32_t targetBits,
                 uint32_t saveFlags, uint32_t optionFlags, int32_t pageNumber, SaveTrace* trace) {
    SaveTrace local;
    // Without a trace the file is described now, before the save touches it. A caller that arms
    // kernel faults passes its own trace, since the description makes kernel calls that would use
    // the fault up.
    if (trace == nullptr) {
        describeWithFilter(file, local);
        trace = &local;
    }
    savehost::SaveHost host;
    host.width = image.width;
    host.height = image.height;
    host.preparedBits = image.preparedBits;
    host.sourceBits = image.sourceBits;
    host.viewPerspective = image.viewPerspective;
    host.xDpi = image.xDpi;
    host.yDpi = image.yDpi;
    host.rows = image.rows;
    host.palette = image.palette;
    host.rowBufferSpare = 8; // the even plane line at most, so an over-read shows
    host.keepRowBuffers = false;
    host.describe = false;
    host.infoStatus = trace->fileInfoStatus;
    host.infoFormat = trace->fileInfoFormat;
    host.infoPages = trace->fileInfoPages;
    host.prepareStatus = trace->prepareStatus;
    host.failRowIndex = trace->failRowIndex;
    host.failRowStatus = trace->failRowStatus;
    const int32_t status = host.save(file, targetBits, saveFlags, optionFlags, pageNumber);
    // Counts and rows are added to what the trace holds, so one trace used for several saves gives
    // totals.
    trace->prepareCalls += host.prepareCalls;
    trace->finishCalls += host.finishCalls;
    trace->fileInfoCalls += host.fileInfoCalls;
    trace->rowIndexes.insert(trace->rowIndexes.end(), host.rowIndexes.begin(),
                             host.rowIndexes.end());
    trace->rowFlags.insert(trace->rowFlags.end(), host.rowFlags.begin(), host.rowFlags.end());
    return status;
}

// Starts from a failed description and replaces it only if fltInfo succeeds on page 1. A DCX whose
// first page is unreadable therefore counts as undescribed, even when its other pages load. The
// call counts in trace are left alone.
void describeWithFilter(const std::string& file, SaveTrace& trace) {
    trace.fileInfoStatus = 0;
    trace.fileInfoFormat = 0;
    trace.fileInfoPages = 1;
    FileInfo info{};
    if (hostcall::describePage(file, 1, info).status == RESULT_OK) {
        trace.fileInfoStatus = 1;
        trace.fileInfoFormat = info.format;
        trace.fileInfoPages = info.totalPages;
    }
}

} // namespace fixtures
