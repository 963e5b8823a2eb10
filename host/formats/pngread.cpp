// PNG through libpng: read whole, streamed a row at a time to the saver, and written a row at a
// time as a page loads when it is too big for pngwrite.cpp to hold. Every libpng call that can
// fail sits behind a setjmp in this file.
//
// libpng reads every header. The pixels of the common kinds (not interlaced, 8-bit grey, RGB
// or palette, 1-bit grey, no tRNS for grey or RGB) that fit in pngHeldBytes are then gathered
// from their IDAT chunks and inflated in one call by libdeflate, which is much faster than
// zlib's inflate, and the rows unfiltered here. Whatever that way finds wrong with the file
// (a CRC, the stream, a filter, a chunk after the pixels) sends the file back through libpng
// from its start, so a damaged file fails with libpng's words, and at the same row.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <libdeflate.h>
#include <new>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/formats/png.h"
#include "host/formats/pngwrite.h"

namespace pcxhost {

namespace {

// libpng reports errors by longjmp; each routine that calls it keeps only plain locals.
struct PngError {
    char text[256] = "";
};

void pngFail(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof(error->text), "%s", message);
    png_longjmp(png, 1);
}

void pngWarn(png_structp, png_const_charp) {}

// One libpng call that takes nothing but plain values and pointers, behind its own setjmp:
// false when libpng reported an error.
template <typename Call> bool guarded(png_structp png, const Call& call) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    call();
    return true;
}

struct PngShape {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, channels = 0;
    size_t rowBytes = 0;
    png_colorp palette = nullptr;
    int paletteCount = 0;
    png_bytep trans = nullptr;
    int transCount = 0;
    png_uint_32 xPpm = 0, yPpm = 0;
    int unit = -1;
};

// With packedBilevel, a 1-bit grey PNG keeps its packed rows, 1 for black as a streamed
// bilevel source has them; otherwise every grey PNG is expanded to 8 bits.
bool pngReadInfo(png_structp png, png_infop info, std::FILE* file, PngShape* shape,
                 bool packedBilevel = false) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    png_read_info(png, info);
    png_get_IHDR(png, info, &shape->width, &shape->height, &shape->bitDepth, &shape->colourType,
                 nullptr, nullptr, nullptr);
    if (shape->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_get_PLTE(png, info, &shape->palette, &shape->paletteCount);
        if (png_get_valid(png, info, PNG_INFO_tRNS)) {
            png_get_tRNS(png, info, &shape->trans, &shape->transCount, nullptr);
        }
        png_set_packing(png);
    } else {
        if (packedBilevel && shape->bitDepth == 1 && shape->colourType == PNG_COLOR_TYPE_GRAY &&
            !png_get_valid(png, info, PNG_INFO_tRNS)) {
            png_set_invert_mono(png);
        } else if (shape->bitDepth < 8) {
            png_set_expand_gray_1_2_4_to_8(png);
        }
        if (png_get_valid(png, info, PNG_INFO_tRNS)) {
            png_set_tRNS_to_alpha(png);
        }
    }
    if (shape->bitDepth == 16) {
        png_set_scale_16(png);
    }
    png_get_pHYs(png, info, &shape->xPpm, &shape->yPpm, &shape->unit);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    shape->channels = png_get_channels(png, info);
    shape->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool pngReadRows(png_structp png, png_infop info, png_bytepp rows) {
    return guarded(png, [&] {
        png_read_image(png, rows);
        png_read_end(png, info);
    });
}

bool pngInterlaced(png_structp png, png_infop info) {
    return png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
}

// Memory for the bytes of a whole page, mapped for it alone and in huge pages where the kernel
// has them: taken in small pages, a page of a few MiB costs thousands of page faults, more than
// the inflating.
class Pages {
  public:
    Pages() = default;
    explicit Pages(size_t bytes) : bytes_(bytes) {
        void* mapped = bytes > 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : MAP_FAILED;
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<uint8_t*>(mapped);
        madvise(mapped, bytes, MADV_HUGEPAGE);
    }
    Pages(Pages&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Pages& operator=(Pages&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~Pages() {
        if (data_ != nullptr) {
            munmap(data_, bytes_);
        }
    }
    uint8_t* data() const { return data_; }
    size_t size() const { return bytes_; }

  private:
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
};

// The pixels as the file stores them, each row its filter byte and its bytes, inflated whole;
// rows are unfiltered in place as they are asked for.
struct HeldPixels {
    Pages rows;
    size_t stride = 0;     // a row's filter byte and bytes
    size_t pixelBytes = 1; // bytes a filter steps back over: 3 for RGB, 1 otherwise
    int32_t height = 0;
};

// Whether the pixels of a file of this shape may be inflated whole here: the kinds libpng
// reads without a transformation that changes bytes (a 1-bit grey page, when its bits are kept
// packed, only inverted), not interlaced, within the bytes a page may hold.
bool holdsWhole(png_structp png, png_infop info, const PngShape& shape, bool packedBilevel,
                size_t most) {
    const bool plain =
        shape.bitDepth == 8
            ? shape.colourType == PNG_COLOR_TYPE_GRAY || shape.colourType == PNG_COLOR_TYPE_RGB ||
                  shape.colourType == PNG_COLOR_TYPE_PALETTE
            : packedBilevel && shape.bitDepth == 1 && shape.colourType == PNG_COLOR_TYPE_GRAY;
    const bool transparent =
        shape.colourType != PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS);
    return plain && !transparent && !pngInterlaced(png, info) &&
           (shape.rowBytes + 1) * shape.height <= most;
}

uint32_t bigEndian32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

bool readExactly(std::FILE* file, uint8_t* to, size_t bytes) {
    return std::fread(to, 1, bytes, file) == bytes;
}

// A chunk's data and CRC read and checked: kept at to, or read through a small buffer when to is
// null, so that memory follows what the caller has room for, not the length a chunk claims.
bool readChunkData(std::FILE* file, const uint8_t type[4], uint32_t length, uint8_t* to) {
    uint32_t sum = static_cast<uint32_t>(libdeflate_crc32(0, type, 4));
    uint8_t part[4096];
    for (size_t done = 0; done < length;) {
        const size_t bytes = to != nullptr ? length : std::min<size_t>(sizeof(part), length - done);
        uint8_t* into = to != nullptr ? to : part;
        if (!readExactly(file, into, bytes)) {
            return false;
        }
        sum = static_cast<uint32_t>(libdeflate_crc32(sum, into, bytes));
        done += bytes;
    }
    uint8_t crc[4];
    return readExactly(file, crc, 4) && bigEndian32(crc) == sum;
}

// After png_read_info, which stops past the first IDAT chunk's length and type: that chunk and
// the IDAT chunks after it gathered, inflated, and every chunk to IEND checked. False where
// libpng must look at the file: anything unexpected, damaged or too big.
bool inflateHeld(std::FILE* file, const PngShape& shape, HeldPixels* held) {
    const long at = std::ftell(file);
    struct stat status {};
    if (at < 8 || fstat(fileno(file), &status) != 0 || status.st_size <= at ||
        std::fseek(file, at - 8, SEEK_SET) != 0) {
        return false;
    }
    held->stride = shape.rowBytes + 1;
    held->height = static_cast<int32_t>(shape.height);
    held->pixelBytes = shape.colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    const size_t inflated = held->stride * shape.height;
    // The stream is no longer than the rest of the file, nor than stored blocks make it: five
    // bytes for each 64 KiB, and the stream's own six.
    const Pages stream(
        std::min(static_cast<size_t>(status.st_size - at), inflated + inflated / 8192 + 64));
    size_t gathered = 0;
    bool pixels = true; // still in the run of IDAT chunks
    for (;;) {
        uint8_t head[8];
        if (!readExactly(file, head, sizeof(head))) {
            return false;
        }
        const uint32_t length = bigEndian32(head);
        const uint8_t* type = head + 4;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!pixels || length > stream.size() - gathered ||
                !readChunkData(file, type, length, stream.data() + gathered)) {
                return false;
            }
            gathered += length;
            continue;
        }
        pixels = false;
        // Only IEND and ancillary chunks (a lower-case first letter) may follow.
        const bool ancillary = (type[0] & 0x20) != 0;
        const bool end = std::memcmp(type, "IEND", 4) == 0;
        if ((!ancillary && !end) || (end && length != 0) ||
            !readChunkData(file, type, length, nullptr)) {
            return false;
        }
        if (end) {
            break;
        }
    }
    held->rows = Pages(inflated);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr) {
        return false;
    }
    size_t in = 0, out = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        inflater, stream.data(), gathered, held->rows.data(), inflated, &in, &out);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || in != gathered || out != inflated) {
        return false;
    }
    for (int32_t y = 0; y < held->height; ++y) {
        if (held->rows.data()[static_cast<size_t>(y) * held->stride] > PAETH) {
            return false;
        }
    }
    return true;
}

// inflateHeld, and false where memory runs out: libpng then reads the file a row at a time.
bool inflateWhole(std::FILE* file, const PngShape& shape, HeldPixels* held) {
    try {
        return inflateHeld(file, shape, held);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The bytes to the left and above-left stay in registers: read back from the row just written
// they would wait on each store, and the filters that look left are a chain from byte to byte.
template <Filter F, size_t Bpp>
void unfiltered(uint8_t* __restrict row, const uint8_t* __restrict above, size_t bytes) {
    uint8_t left[Bpp] = {}, corner[Bpp] = {};
    for (size_t i = 0; i + Bpp <= bytes; i += Bpp) {
        for (size_t k = 0; k < Bpp; ++k) {
            const uint8_t up = above[i + k];
            left[k] = static_cast<uint8_t>(row[i + k] + predict<F>(left[k], up, corner[k]));
            row[i + k] = left[k];
            corner[k] = up;
        }
    }
}

// inflateWhole has checked every row's filter.
template <size_t Bpp>
void unfilteredRow(uint8_t filter, uint8_t* row, const uint8_t* above, size_t bytes) {
    switch (filter) {
    case SUB:
        unfiltered<SUB, Bpp>(row, above, bytes);
        break;
    case UP:
        unfiltered<UP, Bpp>(row, above, bytes);
        break;
    case AVERAGE:
        unfiltered<AVERAGE, Bpp>(row, above, bytes);
        break;
    case PAETH:
        unfiltered<PAETH, Bpp>(row, above, bytes);
        break;
    default:
        break;
    }
}

// Row y of held, unfiltered in place: every row before it must be already. zeros stands for the
// row above the first.
const uint8_t* heldRow(HeldPixels* held, int32_t y, const uint8_t* zeros) {
    uint8_t* row = held->rows.data() + static_cast<size_t>(y) * held->stride;
    const uint8_t* above = y > 0 ? row - held->stride + 1 : zeros;
    const size_t bytes = held->stride - 1;
    if (held->pixelBytes == 3) {
        unfilteredRow<3>(row[0], row + 1, above, bytes);
    } else {
        unfilteredRow<1>(row[0], row + 1, above, bytes);
    }
    return row + 1;
}

int32_t dpiFromMetres(png_uint_32 perMetre) {
    return static_cast<int32_t>((static_cast<uint64_t>(perMetre) * 254 + 5000) / 10000);
}

// mayHold: whether the pixels may be inflated here (holdsWhole), or must go through libpng.
Image readWhole(const std::string& path, bool mayHold = true) {
    const size_t most = mayHold ? pngHeldBytes(path) : 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw cannotOpen(path);
    }
    PngError error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngFail, pngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngShape shape;
    std::vector<uint8_t> data;
    std::vector<png_bytep> rows;
    bool good = info != nullptr && pngReadInfo(png, info, file, &shape);
    if (good && mayHold && holdsWhole(png, info, shape, false, most)) {
        HeldPixels held;
        if (!inflateWhole(file, shape, &held)) {
            png_destroy_read_struct(&png, &info, nullptr);
            std::fclose(file);
            return readWhole(path, false);
        }
        data.resize(shape.rowBytes * shape.height);
        const std::vector<uint8_t> zeros(held.stride);
        for (int32_t y = 0; y < held.height; ++y) {
            std::memcpy(data.data() + static_cast<size_t>(y) * shape.rowBytes,
                        heldRow(&held, y, zeros.data()), shape.rowBytes);
        }
    } else if (good) {
        data.resize(shape.rowBytes * shape.height);
        rows.resize(shape.height);
        for (png_uint_32 y = 0; y < shape.height; ++y) {
            rows[y] = data.data() + y * shape.rowBytes;
        }
        good = pngReadRows(png, info, rows.data());
    }
    Image image;
    if (good) {
        image.width = static_cast<int32_t>(shape.width);
        image.height = static_cast<int32_t>(shape.height);
        if (shape.unit == PNG_RESOLUTION_METER) {
            image.xDpi = dpiFromMetres(shape.xPpm);
            image.yDpi = dpiFromMetres(shape.yPpm);
        }
        if (shape.colourType == PNG_COLOR_TYPE_PALETTE) {
            image.kind = Image::Kind::Palette;
            for (int i = 0; i < shape.paletteCount; ++i) {
                image.palette.push_back(
                    {shape.palette[i].red, shape.palette[i].green, shape.palette[i].blue});
            }
            if (shape.transCount > 0) {
                image.paletteAlpha.assign(image.palette.size(), 255);
                for (int i = 0; i < shape.transCount && i < shape.paletteCount; ++i) {
                    image.paletteAlpha[i] = shape.trans[i];
                }
            }
            image.pixels = std::move(data);
        } else {
            image.kind = shape.channels <= 2 ? Image::Kind::Grey : Image::Kind::Rgb;
            image.bilevel = shape.bitDepth == 1 && shape.channels == 1;
            splitChannels(image, data, shape.channels);
        }
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    if (!good) {
        throw unreadableImage(path, "PNG", error.text);
    }
    return image;
}

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout);

// The rows of an opaque, not interlaced 8 or 16-bit grey or RGB PNG, or a 1-bit grey one (a
// fax page, its bits as they are stored), as PngRows reads them.
std::optional<SourceLayout> pngLayout(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    PngError error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngFail, pngWarn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngShape shape;
    std::optional<SourceLayout> source;
    if (info != nullptr && pngReadInfo(png, info, file, &shape, true) &&
        !pngInterlaced(png, info) &&
        (shape.bitDepth >= 8 || (shape.bitDepth == 1 && shape.colourType == PNG_COLOR_TYPE_GRAY)) &&
        shape.transCount == 0 &&
        (shape.colourType == PNG_COLOR_TYPE_GRAY || shape.colourType == PNG_COLOR_TYPE_RGB) &&
        !png_get_valid(png, info, PNG_INFO_tRNS)) {
        source.emplace();
        source->path = path;
        source->bits = shape.colourType != PNG_COLOR_TYPE_GRAY ? 24 : shape.bitDepth == 1 ? 1 : 8;
        source->open = openRows;
        source->decoded = true;
        source->width = static_cast<int32_t>(shape.width);
        source->height = static_cast<int32_t>(shape.height);
        if (shape.unit == PNG_RESOLUTION_METER) {
            source->xDpi = dpiFromMetres(shape.xPpm);
            source->yDpi = dpiFromMetres(shape.yPpm);
        }
        source->lineBytes = shape.rowBytes;
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return source;
}

bool pngReadRow(png_structp png, uint8_t* row) {
    return guarded(png, [&] { png_read_row(png, row, nullptr); });
}

bool pngReadEnd(png_structp png, png_infop info) {
    return guarded(png, [&] { png_read_end(png, info); });
}

bool pngBegin(png_structp png, png_infop info, std::FILE* out, const PageLayout* layout,
              const PngPlan* plan, const png_color* palette) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(layout->width),
                 static_cast<png_uint_32>(layout->height), plan->bitDepth, plan->colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (plan->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, plan->paletteCount);
    }
    if (knownResolution(layout->xDpi, layout->yDpi)) {
        png_set_pHYs(png, info, pngPixelsPerMetre(layout->xDpi), pngPixelsPerMetre(layout->yDpi),
                     PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    return true;
}

bool pngRow(png_structp png, const uint8_t* row) {
    return guarded(png, [&] { png_write_row(png, row); });
}

bool pngEnd(png_structp png, png_infop info) {
    return guarded(png, [&] { png_write_end(png, info); });
}

// An opaque, not interlaced PNG read in order, a row at a time, as the saver asks: its pixels
// inflated whole when holdsWhole lets them be, through libpng otherwise.
class PngRows : public ImageSource {
  public:
    explicit PngRows(SourceLayout layout) : ImageSource(std::move(layout)) {
        if (!start(true)) {
            release();
            start(false);
        }
        line_.resize(layout_.lineBytes);
    }
    ~PngRows() override { release(); }

    const uint8_t* row(int32_t y) override {
        if (y != next_) {
            throw refused(layout_.path, "the saver asked for PNG rows out of order");
        }
        if (held_.rows.data() != nullptr) {
            const uint8_t* row = heldRow(&held_, y, line_.data());
            ++next_;
            if (!inverted_) {
                return row;
            }
            // What png_set_invert_mono gives: 1 for black.
            std::transform(row, row + layout_.lineBytes, line_.data(),
                           [](uint8_t bits) { return static_cast<uint8_t>(~bits); });
            return line_.data();
        }
        // The end is read too, so a damaged file fails here as it would read whole.
        bool good = pngReadRow(png_, line_.data());
        if (good && ++next_ == layout_.height) {
            good = pngReadEnd(png_, info_);
        }
        if (!good) {
            throw unreadableImage(layout_.path, "PNG", error_.text);
        }
        return line_.data();
    }

  private:
    // The header read, and with mayHold the pixels inflated whole if holdsWhole lets them be;
    // false when they could not be, and the file must be read again through libpng. Throws
    // when the file cannot be read at all; no destructor runs after a throw from here.
    bool start(bool mayHold) {
        const size_t most = mayHold ? pngHeldBytes(layout_.path) : 0;
        file_ = std::fopen(layout_.path.c_str(), "rb");
        if (file_ == nullptr) {
            throw cannotOpen(layout_.path);
        }
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error_, pngFail, pngWarn);
        if (png_ == nullptr) {
            release();
            throw noMemory(layout_.path, "the PNG reader");
        }
        info_ = png_create_info_struct(png_);
        PngShape shape;
        if (info_ == nullptr || !pngReadInfo(png_, info_, file_, &shape, true) ||
            shape.rowBytes != layout_.lineBytes ||
            shape.height != static_cast<png_uint_32>(layout_.height)) {
            // The file changed since it was first read.
            const Failure failure = unreadableImage(layout_.path, "PNG", error_.text);
            release();
            throw failure;
        }
        if (!mayHold || !holdsWhole(png_, info_, shape, true, most)) {
            return true;
        }
        const bool held = inflateWhole(file_, shape, &held_);
        inverted_ = shape.bitDepth == 1;
        release();
        if (!held) {
            held_ = HeldPixels{};
        }
        return held;
    }

    void release() {
        if (png_ != nullptr) {
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
            png_ = nullptr;
            info_ = nullptr;
        }
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    std::FILE* file_ = nullptr;
    PngError error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int32_t next_ = 0;
    std::vector<uint8_t> line_;
    HeldPixels held_;
    bool inverted_ = false;
};

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout) {
    return std::make_unique<PngRows>(layout);
}

// A page written as a PNG: palette pages indexed at their own depth, 24-bit pages as RGB.
class PngSink : public ImageSink {
  public:
    PngSink(std::FILE* out, std::string name) : out_(out), name_(std::move(name)) {}
    ~PngSink() override {
        if (png_ != nullptr) {
            png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        }
    }

    void begin(const PageLayout& layout) override {
        layout_ = layout;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, pngFail, pngWarn);
        if (png_ == nullptr) {
            throw noMemory(name_, "the PNG writer");
        }
        info_ = png_create_info_struct(png_);
        const PngPlan plan = pngPlan(layout);
        png_color palette[256] = {};
        const int known = std::min(plan.paletteCount, static_cast<int>(layout.palette.size()));
        for (int i = 0; i < known; ++i) {
            palette[i] = {layout.palette[i].red, layout.palette[i].green, layout.palette[i].blue};
        }
        if (info_ == nullptr || !pngBegin(png_, info_, out_, &layout_, &plan, palette)) {
            fail();
        }
    }

    void row(const uint8_t* packed) override {
        if (!pngRow(png_, packed)) {
            fail();
        }
    }

    void end() override {
        if (!pngEnd(png_, info_)) {
            fail();
        }
        if (std::fflush(out_) != 0 || std::ferror(out_)) {
            throw cannotWrite(name_);
        }
    }

  private:
    [[noreturn]] void fail() const {
        throw cannot(FailureKind::Write, name_, "write PNG", error_.text);
    }
    std::FILE* out_;
    std::string name_;
    PageLayout layout_;
    PngError error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

} // namespace

Image readPng(const std::string& path) {
    return readWhole(path);
}

// The IHDR chunk comes first: the width and height at bytes 16 and 20, big-endian, and the
// colour type at byte 25.
// Read with stdio, like the rest of this file: a stream would set up the C++ locale, which a
// module with its own runtime would do afresh in every process that reads a small file.
std::optional<ImageShape> shapePng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    uint8_t head[26] = {};
    const size_t got = file != nullptr ? std::fread(head, 1, sizeof(head), file) : 0;
    if (file != nullptr) {
        std::fclose(file);
    }
    if (got != sizeof(head) || std::memcmp(head + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    auto bigEndian = [&](int at) {
        return int64_t{head[at]} << 24 | int64_t{head[at + 1]} << 16 | int64_t{head[at + 2]} << 8 |
               int64_t{head[at + 3]};
    };
    const uint8_t colourType = head[25];
    return ImageShape{bigEndian(16), bigEndian(20),
                      colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGBA};
}

std::optional<SourceLayout> streamPng(const std::string& path) {
    return pngLayout(path);
}

std::unique_ptr<ImageSink> streamedPngSink(std::FILE* out, const std::string& name) {
    return std::make_unique<PngSink>(out, name);
}

} // namespace pcxhost
