// PNG written whole: the page's rows are filtered into one buffer as they arrive, then
// compressed at once, by libdeflate in one call (noise, where it outpaces zlib at the same
// size) or by zlib in parts on several cores (smooth pages, where libdeflate is no faster than
// zlib), and the chunks are written around that one stream. A page whose filtered
// rows would pass PCXTOOL_PNG_BUFFER bytes (64 MiB unless set; 0 streams every page) goes
// through the streaming libpng writer instead, a row at a time.
#include "host/formats/pngwrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <zlib.h>

#include "host/client/failure.h"
#include "host/formats/greyramp.h"
#include "host/formats/png.h"

namespace pcxhost {

namespace {

// 64 MiB of filtered rows is a 24-bit page of 22 million pixels (a 300-dpi A4 page is 8.7
// million); its compressed copy needs about as much again while the file is written.
constexpr size_t DEFAULT_HELD_BYTES = size_t{64} << 20;

// Level 7, in libdeflate as in zlib, the level ImageMagick gives zlib: level 6 makes smooth
// pages larger than ImageMagick's, level 8 takes much longer.
constexpr int DEFLATE_LEVEL = 7;

// Where searching for matches finds few (noise), level 1 gives the same size or smaller in
// less time; a piece of the page compressed both ways tells which it is.
constexpr int FAST_DEFLATE_LEVEL = 1;
constexpr size_t PROBE_BYTES = size_t{256} << 10;

// Where the fast level will not do, zlib runs in parts side by side, on as many cores as the
// process may use, each part at least PART_BYTES and primed with the 32 KiB before it.
constexpr int MAX_PARTS = 8;
constexpr size_t PART_BYTES = size_t{1} << 20;

// Neighbouring rows of a page mostly want the same filter: choosing it for each band of rows
// costs much less than choosing it for every row, and the files come out all but the same.
constexpr int32_t FILTER_BAND = 4;

constexpr size_t IDAT_BYTES = size_t{1} << 20;

constexpr uint8_t PNG_HEAD[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

} // namespace

size_t pngHeldBytes(const std::string& name) {
    const char* text = std::getenv("PCXTOOL_PNG_BUFFER");
    if (text == nullptr || *text == '\0') {
        return DEFAULT_HELD_BYTES;
    }
    // Digits only: strtoull would also take a sign or leading blanks, and wrap "-1" around.
    const bool digits =
        std::all_of(text, text + std::strlen(text), [](char c) { return c >= '0' && c <= '9'; });
    errno = 0;
    const unsigned long long value = digits ? std::strtoull(text, nullptr, 10) : 0;
    if (!digits || errno != 0) {
        throw refused(name, std::string("PCXTOOL_PNG_BUFFER is not a number of bytes: ") + text);
    }
    return static_cast<size_t>(std::min<unsigned long long>(value, SIZE_MAX / 4));
}

namespace {

// A filtered byte's distance from 0 as a signed byte: the smaller a row's sum, the better
// it compresses, in general (libpng's and ImageMagick's choice too).
inline uint32_t weight(uint8_t value) {
    return value < 128 ? value : 256u - value;
}

template <Filter F, size_t Bpp>
uint32_t rowWeight(const uint8_t* row, const uint8_t* above, size_t bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i < Bpp; ++i) {
        sum += weight(static_cast<uint8_t>(row[i] - predict<F>(0, above[i], 0)));
    }
    for (size_t i = Bpp; i < bytes; ++i) {
        sum += weight(
            static_cast<uint8_t>(row[i] - predict<F>(row[i - Bpp], above[i], above[i - Bpp])));
    }
    return sum;
}

template <Filter F, size_t Bpp>
void filterRow(const uint8_t* row, const uint8_t* above, size_t bytes, uint8_t* out) {
    for (size_t i = 0; i < Bpp; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - predict<F>(0, above[i], 0));
    }
    for (size_t i = Bpp; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - predict<F>(row[i - Bpp], above[i], above[i - Bpp]));
    }
}

// The filter of least weight for this row.
template <size_t Bpp>
Filter lightestFilter(const uint8_t* row, const uint8_t* above, size_t bytes) {
    const uint32_t weights[5] = {
        rowWeight<NONE, Bpp>(row, above, bytes), rowWeight<SUB, Bpp>(row, above, bytes),
        rowWeight<UP, Bpp>(row, above, bytes), rowWeight<AVERAGE, Bpp>(row, above, bytes),
        rowWeight<PAETH, Bpp>(row, above, bytes)};
    return static_cast<Filter>(std::min_element(weights, weights + 5) - weights);
}

// The row filtered, its filter's type byte first in out.
template <size_t Bpp>
void filtered(Filter filter, const uint8_t* row, const uint8_t* above, size_t bytes, uint8_t* out) {
    out[0] = filter;
    switch (filter) {
    case NONE:
        std::memcpy(out + 1, row, bytes);
        break;
    case SUB:
        filterRow<SUB, Bpp>(row, above, bytes, out + 1);
        break;
    case UP:
        filterRow<UP, Bpp>(row, above, bytes, out + 1);
        break;
    case AVERAGE:
        filterRow<AVERAGE, Bpp>(row, above, bytes, out + 1);
        break;
    default:
        filterRow<PAETH, Bpp>(row, above, bytes, out + 1);
        break;
    }
}

void putBigEndian(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// A piece of a zlib stream: its bytes, and how many of them are used.
struct Piece {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

struct Part {
    const uint8_t* begin = nullptr;
    size_t size = 0;
    size_t before = 0; // bytes before begin that prime the part's dictionary
    size_t skip = 0;   // bytes at the start of out kept for the zlib header
    size_t room = 0;   // of out after skip
    Piece out;         // size 0: zlib failed
};

// One part as raw deflate data: the last one ends the stream, the others end on a byte
// boundary with blocks still open to more (a sync flush), so they join as they are.
void deflatePart(Part* part, bool last, int strategy) {
    z_stream z{};
    if (deflateInit2(&z, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
        return;
    }
    bool good = part->before == 0 || deflateSetDictionary(&z, part->begin - part->before,
                                                          static_cast<uInt>(part->before)) == Z_OK;
    z.next_in = const_cast<Bytef*>(part->begin);
    z.avail_in = static_cast<uInt>(part->size);
    z.next_out = part->out.bytes.get() + part->skip;
    z.avail_out = static_cast<uInt>(part->room);
    if (good) {
        const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        good = last ? result == Z_STREAM_END : result == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    }
    part->out.size = good ? part->skip + part->room - z.avail_out : 0;
    deflateEnd(&z);
}

// data deflated by zlib in parts side by side, the pieces of one zlib stream in order; empty
// when zlib failed. Filtered rows take zlib's strategy for them, as libpng gives them.
std::vector<Piece> deflateInParts(const uint8_t* data, size_t bytes, int parts, bool filtered) {
    const int strategy = filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    std::vector<Part> list(static_cast<size_t>(parts));
    const size_t share = bytes / static_cast<size_t>(parts);
    for (size_t i = 0; i < list.size(); ++i) {
        Part& part = list[i];
        part.begin = data + i * share;
        part.size = i + 1 == list.size() ? bytes - i * share : share;
        part.before = std::min<size_t>(i * share, 32768);
        part.skip = i == 0 ? 2 : 0;
        // Room for stored blocks, the sync flush's empty block and the end.
        part.room = compressBound(static_cast<uLong>(part.size)) + 64;
        // The last part also holds the Adler-32 of the whole.
        part.out.bytes = std::make_unique_for_overwrite<uint8_t[]>(part.skip + part.room + 4);
    }
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < list.size(); ++i) {
        try {
            helpers.emplace_back(deflatePart, &list[i], i + 1 == list.size(), strategy);
        } catch (const std::system_error&) {
            deflatePart(&list[i], i + 1 == list.size(), strategy);
        }
    }
    deflatePart(&list[0], list.size() == 1, strategy);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    std::vector<Piece> pieces;
    for (Part& part : list) {
        if (part.out.size == 0) {
            return {};
        }
        pieces.push_back(std::move(part.out));
    }
    pieces.front().bytes[0] = 0x78; // deflate, a 32 KiB window
    pieces.front().bytes[1] = 0x9c; // the default level; the two bytes are a multiple of 31
    Piece& last = pieces.back();
    putBigEndian(last.bytes.get() + last.size, libdeflate_adler32(1, data, bytes));
    last.size += 4;
    return pieces;
}

enum class Way { Fast, Whole, Parts };

// A page held whole, or handed to the streaming writer when it is too big to hold.
class HeldPngSink : public ImageSink {
  public:
    HeldPngSink(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {}
    void begin(const PageLayout& layout) override;
    void row(const uint8_t* packed) override;
    void end() override;

  private:
    [[noreturn]] void writeFailed() const;
    void put(const void* data, size_t bytes);
    void chunk(const char (&type)[5], const uint8_t* data, size_t bytes);
    void writeHead();
    void writeData();
    Compressor newCompressor(int level) const;
    Way wayFor(size_t bytes) const;
    Piece wholeStream(size_t bytes, int level) const;

    std::FILE* out_;
    std::string name_;
    PageLayout layout_;
    PngPlan plan_;
    int32_t rows_ = 0;
    Filter filter_ = NONE;
    std::unique_ptr<uint8_t[]> held_; // every row so far, each its filter byte and bytes
    std::vector<uint8_t> above_;      // the last row as it came, which the next predicts from
    std::unique_ptr<ImageSink> streamed_;
};

void HeldPngSink::begin(const PageLayout& layout) {
    layout_ = layout;
    plan_ = pngPlan(layout);
    rows_ = 0;
    streamed_.reset();
    held_.reset();
    const size_t bytes = (plan_.rowBytes + 1) * static_cast<size_t>(layout.height);
    if (bytes <= pngHeldBytes(name_)) {
        try {
            held_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
            above_.assign(plan_.rowBytes, 0);
        } catch (const std::bad_alloc&) {
            held_.reset();
        }
    }
    if (held_ == nullptr) {
        streamed_ = streamedPngSink(out_, name_);
        streamed_->begin(layout);
    }
}

void HeldPngSink::row(const uint8_t* packed) {
    if (streamed_ != nullptr) {
        streamed_->row(packed);
        return;
    }
    if (rows_ >= layout_.height) {
        throw cannot(FailureKind::Write, name_, "write PNG", "more rows than the page has");
    }
    const size_t bytes = plan_.rowBytes;
    uint8_t* out = held_.get() + static_cast<size_t>(rows_) * (bytes + 1);
    // Palettes and packed pixels are not numbers that predict one another: stored as
    // they are, as libpng does.
    if (plan_.colourType == 2) {
        if (rows_ % FILTER_BAND == 0) {
            filter_ = lightestFilter<3>(packed, above_.data(), bytes);
        }
        filtered<3>(filter_, packed, above_.data(), bytes, out);
    } else if (plan_.colourType == 0 && plan_.bitDepth == 8) {
        if (rows_ % FILTER_BAND == 0) {
            filter_ = lightestFilter<1>(packed, above_.data(), bytes);
        }
        filtered<1>(filter_, packed, above_.data(), bytes, out);
    } else {
        filtered<1>(NONE, packed, above_.data(), bytes, out);
    }
    std::memcpy(above_.data(), packed, bytes);
    ++rows_;
}

void HeldPngSink::end() {
    if (streamed_ != nullptr) {
        streamed_->end();
        return;
    }
    if (rows_ != layout_.height) {
        throw cannot(FailureKind::Write, name_, "write PNG",
                     "the page gave " + std::to_string(rows_) + " of " +
                         std::to_string(layout_.height) + " rows");
    }
    writeHead();
    writeData();
    chunk("IEND", nullptr, 0);
    held_.reset();
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        writeFailed();
    }
}

void HeldPngSink::writeFailed() const {
    throw cannotWrite(name_);
}

void HeldPngSink::put(const void* data, size_t bytes) {
    if (bytes > 0 && std::fwrite(data, 1, bytes, out_) != bytes) {
        writeFailed();
    }
}

void HeldPngSink::chunk(const char (&type)[5], const uint8_t* data, size_t bytes) {
    uint8_t head[8];
    putBigEndian(head, static_cast<uint32_t>(bytes));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (bytes > 0) {
        crc = libdeflate_crc32(crc, data, bytes);
    }
    uint8_t tail[4];
    putBigEndian(tail, crc);
    put(head, sizeof(head));
    put(data, bytes);
    put(tail, sizeof(tail));
}

void HeldPngSink::writeHead() {
    put(PNG_HEAD, sizeof(PNG_HEAD));
    uint8_t header[13] = {};
    putBigEndian(header, static_cast<uint32_t>(layout_.width));
    putBigEndian(header + 4, static_cast<uint32_t>(layout_.height));
    header[8] = plan_.bitDepth;
    header[9] = plan_.colourType;
    chunk("IHDR", header, sizeof(header)); // deflate, the five filters, not interlaced
    if (plan_.colourType == 3) {
        uint8_t palette[3 * 256] = {};
        const int known = std::min(plan_.paletteCount, static_cast<int>(layout_.palette.size()));
        for (int i = 0; i < known; ++i) {
            palette[3 * i] = layout_.palette[i].red;
            palette[3 * i + 1] = layout_.palette[i].green;
            palette[3 * i + 2] = layout_.palette[i].blue;
        }
        chunk("PLTE", palette, 3 * static_cast<size_t>(plan_.paletteCount));
    }
    if (knownResolution(layout_.xDpi, layout_.yDpi)) {
        uint8_t density[9] = {};
        putBigEndian(density, pngPixelsPerMetre(layout_.xDpi));
        putBigEndian(density + 4, pngPixelsPerMetre(layout_.yDpi));
        density[8] = 1; // the metre
        chunk("pHYs", density, sizeof(density));
    }
}

Compressor HeldPngSink::newCompressor(int level) const {
    Compressor compressor(libdeflate_alloc_compressor(level));
    if (compressor == nullptr) {
        throw cannot(FailureKind::NoMemory, name_, "write PNG", "no memory for the compressor");
    }
    return compressor;
}

// How to compress the page, from a piece of its middle compressed at both libdeflate levels:
// at the fast level when that is no more than 1% larger (noise); in parts by zlib when it is
// more than 20% larger (a smooth page: long matches everywhere, which zlib finds as fast as
// libdeflate); else whole.
Way HeldPngSink::wayFor(size_t bytes) const {
    if (bytes < 4 * PROBE_BYTES) {
        return Way::Whole;
    }
    const Compressor slow = newCompressor(DEFLATE_LEVEL), fast = newCompressor(FAST_DEFLATE_LEVEL);
    std::vector<uint8_t> room(libdeflate_zlib_compress_bound(slow.get(), PROBE_BYTES));
    const uint8_t* piece = held_.get() + (bytes - PROBE_BYTES) / 2;
    const size_t full =
        libdeflate_zlib_compress(slow.get(), piece, PROBE_BYTES, room.data(), room.size());
    const size_t quick =
        libdeflate_zlib_compress(fast.get(), piece, PROBE_BYTES, room.data(), room.size());
    return quick * 100 <= full * 101 ? Way::Fast : quick * 10 > full * 12 ? Way::Parts : Way::Whole;
}

Piece HeldPngSink::wholeStream(size_t bytes, int level) const {
    const Compressor compressor = newCompressor(level);
    Piece stream;
    const size_t room = libdeflate_zlib_compress_bound(compressor.get(), bytes);
    stream.bytes = std::make_unique_for_overwrite<uint8_t[]>(room);
    stream.size =
        libdeflate_zlib_compress(compressor.get(), held_.get(), bytes, stream.bytes.get(), room);
    if (stream.size == 0) {
        throw cannot(FailureKind::Write, name_, "write PNG", "the compressed page did not fit");
    }
    return stream;
}

void HeldPngSink::writeData() {
    const size_t bytes = (plan_.rowBytes + 1) * static_cast<size_t>(layout_.height);
    std::vector<Piece> stream;
    try {
        const Way way = wayFor(bytes);
        const size_t parts =
            way != Way::Parts
                ? 1
                : std::min({size_t{MAX_PARTS}, size_t(usableCores()), bytes / PART_BYTES});
        if (parts >= 2) {
            stream = deflateInParts(held_.get(), bytes, static_cast<int>(parts),
                                    plan_.colourType == 2 || plan_.bitDepth == 8);
        }
        if (stream.empty()) {
            stream.push_back(
                wholeStream(bytes, way == Way::Fast ? FAST_DEFLATE_LEVEL : DEFLATE_LEVEL));
        }
    } catch (const std::bad_alloc&) {
        throw cannot(FailureKind::NoMemory, name_, "write PNG",
                     "no memory for the compressed page");
    }
    held_.reset();
    for (const Piece& piece : stream) {
        for (size_t at = 0; at < piece.size; at += IDAT_BYTES) {
            chunk("IDAT", piece.bytes.get() + at, std::min(IDAT_BYTES, piece.size - at));
        }
    }
}

} // namespace

PngPlan pngPlan(const PageLayout& layout) {
    PngPlan plan;
    const auto width = static_cast<size_t>(layout.width);
    if (layout.bits > 8) {
        plan.bitDepth = 8;
        plan.colourType = 2;
        plan.rowBytes = width * 3;
        return plan;
    }
    plan.bitDepth = static_cast<uint8_t>(layout.bits);
    plan.rowBytes = (width * static_cast<size_t>(layout.bits) + 7) / 8;
    if (greyRamp(layout)) {
        plan.colourType = 0;
    } else {
        plan.colourType = 3;
        plan.paletteCount = static_cast<int>(
            std::clamp<size_t>(layout.palette.size(), 1, size_t{1} << layout.bits));
    }
    return plan;
}

uint32_t pngPixelsPerMetre(int32_t dpi) {
    return static_cast<uint32_t>((static_cast<uint64_t>(dpi) * 10000 + 127) / 254);
}

std::unique_ptr<ImageSink> pngSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<HeldPngSink>(out, name);
}

} // namespace pcxhost
