// PNG through libpng: read whole, streamed a row at a time to the saver, and written a row at a
// time as a page loads when it is too big for pngwrite.cpp to hold. Every libpng call that can
// fail sits behind a setjmp in this file.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <png.h>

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

int32_t dpiFromMetres(png_uint_32 perMetre) {
    return static_cast<int32_t>((static_cast<uint64_t>(perMetre) * 254 + 5000) / 10000);
}

Image readWhole(const std::string& path) {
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
    if (good) {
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

bool pngInterlaced(png_structp png, png_infop info) {
    return png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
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

// An opaque, not interlaced PNG read in order, a row at a time, as the saver asks.
class PngRows : public ImageSource {
  public:
    explicit PngRows(SourceLayout layout) : ImageSource(std::move(layout)) {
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
            // The file changed since it was first read; no destructor runs after this throw.
            const Failure failure = unreadableImage(layout_.path, "PNG", error_.text);
            release();
            throw failure;
        }
        line_.resize(layout_.lineBytes);
    }
    ~PngRows() override { release(); }

    const uint8_t* row(int32_t y) override {
        if (y != next_) {
            throw refused(layout_.path, "the saver asked for PNG rows out of order");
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
