// TIFF pages read through libtiff: each page's shape and rows, streamed a scanline or a band at
// a time where the page allows it, or read whole; the pages of a file taken in order.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "host/client/failure.h"
#include "host/formats/tiff.h"
#include "host/formats/tiffio.h"

namespace pcxhost {

namespace {

int32_t dpiOf(float resolution, uint16_t unit) {
    if (!(resolution > 0) || resolution > 1e6f) {
        return 0;
    }
    const double perInch = unit == RESUNIT_CENTIMETER ? resolution * 2.54
                           : unit == RESUNIT_INCH     ? resolution
                                                      : 0;
    return static_cast<int32_t>(std::lround(std::min(perInch, double{MAX_DPI})));
}

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout);

// How a streamed page's rows are read: a scanline at a time as stored (black and white; grey or
// RGB, 8 or 16 bits a sample, perhaps with alpha that is all opaque; palette indexes or grey
// levels of 2, 4 or 8 bits, as indexes), or in bands through libtiff's RGBA reader (tiles,
// planes, YCbCr, CMYK, JPEG and the rest), each band a strip or a row of tiles.
enum class Rows { Bilevel, Grey, Rgb, Indexes, Bands };

class TiffReader {
  public:
    // firstDirectory, when not 0, opens the file at that page's directory (one a walk of the
    // file's list found), as if it were the first.
    explicit TiffReader(const std::string& path, uint64_t firstDirectory = 0) : path_(path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            throw cannotOpen(path);
        }
        if (firstDirectory != 0 ? !tiff_.openAt(file_, path, firstDirectory)
                                : !tiff_.open(file_, path, "r")) {
            const Failure failure = unreadableImage(path, "TIFF", tiff_.error());
            std::fclose(file_);
            throw failure;
        }
    }
    ~TiffReader() {
        endBands();
        tiff_.close();
        std::fclose(file_);
    }
    TiffReader(const TiffReader&) = delete;
    TiffReader& operator=(const TiffReader&) = delete;

    // The pages from the first, counted by walking the list of their directories; the reader
    // is then back at the first.
    int32_t pages() {
        TIFF* tiff = tiff_.get();
        int32_t count = 1;
        std::string broken; // why the list breaks off after count pages, or ""
        if (!TIFFSetDirectory(tiff, 0)) {
            fail(0, "");
        }
        while (count <= MAX_PAGES) {
            tiff_.clearError();
            if (TIFFReadDirectory(tiff) != 1) {
                broken = tiff_.error();
                break;
            }
            ++count;
        }
        tiff_.clearError();
        current_ = -1;
        if (count > MAX_PAGES) {
            throw tooManyPages(path_, int64_t{MAX_PAGES} + 1, true);
        }
        // A page list that breaks off (a file cut short) counts the pages before the break.
        if (!broken.empty()) {
            fail(count, broken);
        }
        return count;
    }

    Image page(int32_t index);
    // The page's rows as the saver can take them, or nullopt.
    std::optional<SourceLayout> layout(int32_t index);
    // Ready to give the layout's rows, from the directory the layout records.
    void start(const SourceLayout& layout);
    // Row y of the started layout's page, in order from 0.
    const uint8_t* row(const SourceLayout& layout, int32_t y);

  private:
    struct Shape {
        uint32_t width = 0, height = 0;
        uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, colours = 1;
        bool grey = false;
        bool plain = false; // contiguous strips of unsigned samples this reader takes apart
        int32_t xDpi = 0, yDpi = 0;
        uint16_t* extraKinds = nullptr;
        size_t lineBytes = 1;
    };
    // Makes page index the current directory, read afresh; then shape reads it.
    void select(int32_t index);
    void selectAt(uint64_t offset, int32_t index);
    Shape shape(int32_t index);
    std::optional<Rows> rowsOf(const Shape& shape);
    // The colours of a page of indexes (palette or grey levels of fewer than 8 bits); throws
    // Failure for a palette without its colour map.
    std::vector<Rgb> indexColours(int32_t index, const Shape& shape) const;
    [[noreturn]] void fail(int32_t index, const std::string& why) const {
        throw unreadableImage(path_, "TIFF", why.empty() ? tiff_.error() : why, index + 1);
    }
    const uint8_t* scanline(int32_t index, uint32_t y);
    void endBands();
    Image asRgba(int32_t index, Image image);
    Image packedPage(int32_t index, const Shape& shape, Image image);
    Image samplePage(int32_t index, const Shape& shape, Image image);
    std::vector<uint8_t> samples(int32_t index, const Shape& shape);
    // The colour map's first entries; throws Failure unless usable and there.
    std::vector<Rgb> colourMap(int32_t index, uint32_t entries, bool usable) const;

    std::string path_;
    std::FILE* file_ = nullptr;
    TiffHandle tiff_;
    // The page whose directory is current, or -1 when that is not known (the file opens at
    // the first, and select reads it afresh).
    int32_t current_ = -1;
    // A started layout's reading.
    Rows rows_ = Rows::Bilevel;
    Shape started_;
    std::vector<uint8_t> line_, out_;
    bool opaque_ = true; // every alpha sample of the rows given so far is 255
    TIFFRGBAImage bands_{};
    bool inBands_ = false;
    uint32_t bandRows_ = 1, bandAt_ = 0, bandHeld_ = 0;
    std::vector<uint32_t> band_;
};

// The rows of one page of a TIFF, read as the saver asks for them.
class TiffRows : public ImageSource {
  public:
    explicit TiffRows(SourceLayout layout)
        : ImageSource(std::move(layout)), reader_(layout_.path, layout_.samplesAt) {
        reader_.start(layout_);
    }
    const uint8_t* row(int32_t y) override {
        if (y != next_) {
            throw refused(layout_.path, "the saver asked for TIFF rows out of order",
                          layout_.image + 1);
        }
        ++next_;
        return reader_.row(layout_, y);
    }

  private:
    TiffReader reader_;
    int32_t next_ = 0;
};

std::unique_ptr<ImageSource> openRows(const SourceLayout& layout) {
    return std::make_unique<TiffRows>(layout);
}

void TiffReader::select(int32_t index) {
    TIFF* tiff = tiff_.get();
    endBands();
    tiff_.clearError();
    if (index == current_) {
        // Read again, so that a page read through once reads from its first row.
        selectAt(TIFFCurrentDirOffset(tiff), index);
        return;
    }
    // Pages are taken in order, each a step from the one before; any other is found from the
    // first.
    if (current_ < 0 || index < current_) {
        if (TIFFSetDirectory(tiff, 0) != 1) {
            fail(0, "");
        }
        current_ = 0;
    }
    for (; current_ < index; ++current_) {
        if (TIFFReadDirectory(tiff) != 1) {
            const std::string why = tiff_.error();
            current_ = -1;
            fail(index, why.empty() ? "there is no such page" : why);
        }
    }
}

void TiffReader::selectAt(uint64_t offset, int32_t index) {
    endBands();
    if (TIFFSetSubDirectory(tiff_.get(), offset) != 1) {
        fail(index, "");
    }
}

TiffReader::Shape TiffReader::shape(int32_t index) {
    TIFF* tiff = tiff_.get();
    // A coder error anywhere in the page fails it: libtiff's fax decoder reports damaged
    // lines and carries on with made-up pixels.
    tiff_.clearError();
    Shape shape;
    uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, unit = RESUNIT_INCH;
    float xRes = 0, yRes = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &shape.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &shape.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &shape.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &shape.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    const bool hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &shape.photometric) == 1;
    if (const std::string problem = sidesProblem(shape.width, shape.height); !problem.empty()) {
        fail(index, problem);
    }
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xRes) == 1 &&
        TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yRes) == 1) {
        shape.xDpi = dpiOf(xRes, unit);
        shape.yDpi = dpiOf(yRes, unit);
    }
    uint16_t extraCount = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &shape.extraKinds);
    const uint16_t photometric = shape.photometric, bits = shape.bits, samples = shape.samples;
    shape.grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    shape.colours = shape.grey || photometric == PHOTOMETRIC_PALETTE ? 1 : 3;
    const uint16_t colours = shape.colours;
    shape.plain =
        hasPhotometric && !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG &&
        format == SAMPLEFORMAT_UINT &&
        (shape.grey || photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_RGB) &&
        (samples == colours ||
         (samples == colours + 1 && extraCount == 1 && photometric != PHOTOMETRIC_PALETTE)) &&
        (bits == 8 || (bits == 16 && photometric != PHOTOMETRIC_PALETTE) ||
         (colours == 1 && samples == 1 && (bits == 1 || bits == 2 || bits == 4)));
    const tmsize_t lineBytes = TIFFScanlineSize(tiff);
    const size_t wanted = (static_cast<size_t>(shape.width) * samples * bits + 7) / 8;
    if (shape.plain && (lineBytes < 0 || static_cast<size_t>(lineBytes) < wanted)) {
        fail(index, "");
    }
    shape.lineBytes = static_cast<size_t>(std::max<tmsize_t>(lineBytes, 1));
    return shape;
}

std::optional<Rows> TiffReader::rowsOf(const Shape& shape) {
    if (shape.plain) {
        if (shape.grey && shape.bits == 1) {
            return Rows::Bilevel;
        }
        if (shape.grey && shape.bits >= 8) {
            return Rows::Grey;
        }
        if (shape.colours == 3) {
            return Rows::Rgb;
        }
        // A palette of two colours is read whole: its colours are ordered darker first.
        return shape.bits == 1 ? std::nullopt : std::optional<Rows>(Rows::Indexes);
    }
    // libtiff's RGBA reader, in bands, for a page without alpha stored top row first: other
    // orientations are flipped or turned by the reader over the whole page.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_ORIENTATION, &orientation);
    char why[1024] = {};
    if (orientation != ORIENTATION_TOPLEFT || TIFFRGBAImageOK(tiff_.get(), why) != 1) {
        return std::nullopt;
    }
    TIFFRGBAImage image{};
    if (TIFFRGBAImageBegin(&image, tiff_.get(), 0, why) != 1) {
        return std::nullopt;
    }
    const bool alpha = image.alpha != 0;
    TIFFRGBAImageEnd(&image);
    tiff_.clearError();
    return alpha ? std::nullopt : std::optional<Rows>(Rows::Bands);
}

std::optional<SourceLayout> TiffReader::layout(int32_t index) {
    select(index);
    const Shape shape = this->shape(index);
    const std::optional<Rows> rows = rowsOf(shape);
    if (!rows) {
        return std::nullopt;
    }
    SourceLayout layout;
    layout.path = path_;
    layout.image = index;
    layout.samplesAt = TIFFCurrentDirOffset(tiff_.get());
    layout.bits = *rows == Rows::Bilevel   ? 1
                  : *rows == Rows::Grey    ? 8
                  : *rows == Rows::Indexes ? (shape.bits == 8 ? 8 : 4)
                                           : 24;
    if (*rows == Rows::Indexes) {
        layout.palette = indexColours(index, shape);
    }
    layout.width = static_cast<int32_t>(shape.width);
    layout.height = static_cast<int32_t>(shape.height);
    layout.xDpi = shape.xDpi;
    layout.yDpi = shape.yDpi;
    layout.lineBytes = (static_cast<size_t>(shape.width) * layout.bits + 7) / 8;
    layout.open = openRows;
    layout.decoded = true;
    const bool alpha = shape.samples > shape.colours;
    if (*rows == Rows::Grey || alpha) {
        // Read through once: for the runs, so that the saver need not hold the page to order
        // its grey levels, and to see that alpha is all opaque (a page with transparency is
        // read whole to be flattened, or refused). The page is held to the limit first, as
        // one read whole is: a tiny file can claim rows that take long to go through.
        requirePixels(path_, 0, shape.width, shape.height);
        start(layout);
        GreyRuns runs;
        for (int32_t y = 0; y < layout.height; ++y) {
            const uint8_t* line = row(layout, y);
            if (*rows == Rows::Grey) {
                runs.add(line, layout.lineBytes);
            }
        }
        if (!opaque_) {
            return std::nullopt;
        }
        if (*rows == Rows::Grey) {
            layout.greyRuns = runs;
        }
    }
    return layout;
}

void TiffReader::start(const SourceLayout& layout) {
    selectAt(layout.samplesAt, layout.image);
    const Shape shape = this->shape(layout.image);
    const std::optional<Rows> rows = rowsOf(shape);
    if (static_cast<int32_t>(shape.width) != layout.width ||
        static_cast<int32_t>(shape.height) != layout.height || !rows) {
        fail(layout.image, "the file changed while it was read");
    }
    started_ = shape;
    rows_ = *rows;
    opaque_ = true;
    line_.assign(std::max(shape.lineBytes, layout.lineBytes), 0);
    out_.assign(layout.lineBytes, 0);
    if (rows_ == Rows::Bands) {
        char why[1024] = {};
        if (TIFFRGBAImageBegin(&bands_, tiff_.get(), 0, why) != 1) {
            fail(layout.image, why);
        }
        inBands_ = true;
        bands_.req_orientation = ORIENTATION_TOPLEFT;
        uint32_t rows = 0;
        if (TIFFIsTiled(tiff_.get())) {
            TIFFGetField(tiff_.get(), TIFFTAG_TILELENGTH, &rows);
        } else {
            TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_ROWSPERSTRIP, &rows);
        }
        bandRows_ = std::clamp<uint32_t>(rows, 1, shape.height);
        bandAt_ = 0;
        bandHeld_ = 0;
        band_.assign(static_cast<size_t>(shape.width) * bandRows_, 0);
    }
}

void TiffReader::endBands() {
    if (inBands_) {
        TIFFRGBAImageEnd(&bands_);
        inBands_ = false;
    }
}

const uint8_t* TiffReader::scanline(int32_t index, uint32_t y) {
    if (TIFFReadScanline(tiff_.get(), line_.data(), y, 0) != 1 || !tiff_.error().empty()) {
        fail(index, "");
    }
    return line_.data();
}

// 16-bit samples scaled with rounding, as libpng scales 16-bit PNG samples.
uint8_t narrowed(const uint8_t* wide) {
    uint16_t value = 0;
    std::memcpy(&value, wide, sizeof(value));
    return static_cast<uint8_t>((value * 255u + 32767u) / 65535u);
}

const uint8_t* TiffReader::row(const SourceLayout& layout, int32_t y) {
    const auto at = static_cast<uint32_t>(y);
    const size_t width = started_.width;
    switch (rows_) {
    case Rows::Bilevel: {
        const uint8_t* in = scanline(layout.image, at);
        // The saver's bilevel rows mark black with 1, as min-is-white pages store them.
        const bool inverted = started_.photometric == PHOTOMETRIC_MINISBLACK;
        for (size_t i = 0; i < layout.lineBytes; ++i) {
            out_[i] = inverted ? static_cast<uint8_t>(~in[i]) : in[i];
        }
        return out_.data();
    }
    case Rows::Grey:
    case Rows::Rgb: {
        const uint8_t* in = scanline(layout.image, at);
        const size_t values = layout.lineBytes;
        const bool inverted = started_.photometric == PHOTOMETRIC_MINISWHITE;
        const bool wide = started_.bits == 16;
        if (started_.samples == started_.colours) {
            for (size_t i = 0; i < values; ++i) {
                const uint8_t value = wide ? narrowed(in + 2 * i) : in[i];
                out_[i] = inverted ? static_cast<uint8_t>(255 - value) : value;
            }
            return out_.data();
        }
        // Alpha follows each pixel's colours; all opaque, it leaves them as they are, even
        // premultiplied.
        const size_t colours = started_.colours, samples = started_.samples;
        for (size_t x = 0, i = 0; x < width; ++x) {
            for (size_t c = 0; c < colours; ++c, ++i) {
                const size_t at = x * samples + c;
                const uint8_t value = wide ? narrowed(in + 2 * at) : in[at];
                out_[i] = inverted ? static_cast<uint8_t>(255 - value) : value;
            }
            const size_t alpha = x * samples + colours;
            opaque_ = opaque_ && (wide ? narrowed(in + 2 * alpha) : in[alpha]) == 255;
        }
        return out_.data();
    }
    case Rows::Indexes: {
        const uint8_t* in = scanline(layout.image, at);
        const uint32_t bits = started_.bits;
        if (bits == 8) {
            return in;
        }
        // 2 bits to 4, each index its own; the bits past the last pixel 0.
        std::fill(out_.begin(), out_.end(), 0);
        for (size_t x = 0; x < width; ++x) {
            const size_t bit = x * bits;
            const uint32_t value = (in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            out_[x / 2] |= static_cast<uint8_t>(value << (x % 2 == 0 ? 4 : 0));
        }
        return out_.data();
    }
    case Rows::Bands:
        break;
    }
    if (at >= bandAt_ + bandHeld_) {
        bandAt_ = at;
        bandHeld_ = std::min(bandRows_, started_.height - at);
        bands_.row_offset = static_cast<int>(at);
        bands_.col_offset = 0;
        if (TIFFRGBAImageGet(&bands_, band_.data(), started_.width, bandHeld_) != 1 ||
            !tiff_.error().empty()) {
            fail(layout.image, "");
        }
    }
    const uint32_t* in = band_.data() + static_cast<size_t>(at - bandAt_) * width;
    for (size_t x = 0; x < width; ++x) {
        out_[3 * x] = static_cast<uint8_t>(TIFFGetR(in[x]));
        out_[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(in[x]));
        out_[3 * x + 2] = static_cast<uint8_t>(TIFFGetB(in[x]));
    }
    return out_.data();
}

Image TiffReader::page(int32_t index) {
    select(index);
    const Shape shape = this->shape(index);
    Image image;
    image.width = static_cast<int32_t>(shape.width);
    image.height = static_cast<int32_t>(shape.height);
    image.xDpi = shape.xDpi;
    image.yDpi = shape.yDpi;
    // A page read whole is held to the limit before its buffer is sized from the directory, in
    // the words encode gives a source image.
    requirePixels(path_, 0, shape.width, shape.height);
    if (!shape.plain) {
        // Everything else (JPEG, YCbCr, CMYK, tiles, planes) through libtiff's RGBA reader.
        return asRgba(index, std::move(image));
    }
    return shape.bits < 8 ? packedPage(index, shape, std::move(image))
                          : samplePage(index, shape, std::move(image));
}

std::vector<Rgb> TiffReader::colourMap(int32_t index, uint32_t entries, bool usable) const {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!usable || TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
        fail(index, "a palette image without its colour map");
    }
    std::vector<Rgb> palette;
    for (uint32_t i = 0; i < entries; ++i) {
        palette.push_back({static_cast<uint8_t>(red[i] >> 8), static_cast<uint8_t>(green[i] >> 8),
                           static_cast<uint8_t>(blue[i] >> 8)});
    }
    return palette;
}

std::vector<Rgb> TiffReader::indexColours(int32_t index, const Shape& shape) const {
    const uint32_t levels = 1u << shape.bits;
    if (shape.photometric == PHOTOMETRIC_PALETTE) {
        return colourMap(index, levels, true);
    }
    std::vector<Rgb> palette;
    for (uint32_t i = 0; i < levels; ++i) {
        const auto level = static_cast<uint8_t>(
            (shape.photometric == PHOTOMETRIC_MINISWHITE ? levels - 1 - i : i) * 255 /
            (levels - 1));
        palette.push_back({level, level, level});
    }
    return palette;
}

// 1, 2 or 4 bits of grey or palette index: the page keeps the depth (2 becomes 4).
Image TiffReader::packedPage(int32_t index, const Shape& shape, Image image) {
    const uint32_t width = shape.width, bits = shape.bits;
    const uint32_t levels = 1u << bits;
    image.palette = indexColours(index, shape);
    image.kind = Image::Kind::Palette;
    image.depth = bits == 1 ? 1 : 4;
    if (bits == 1 && shape.grey) {
        // Bilevel: a grey image of black and white only, as a PBM reads.
        image.kind = Image::Kind::Grey;
        image.bilevel = true;
    }
    image.pixels.resize(static_cast<size_t>(width) * shape.height);
    std::vector<uint8_t> line(shape.lineBytes);
    for (uint32_t y = 0; y < shape.height; ++y) {
        if (TIFFReadScanline(tiff_.get(), line.data(), y, 0) != 1 || !tiff_.error().empty()) {
            fail(index, "");
        }
        uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t bit = x * bits;
            const uint32_t value = (line[bit / 8] >> (8 - bits - bit % 8)) & (levels - 1);
            out[x] = image.bilevel ? image.palette[value].red : static_cast<uint8_t>(value);
        }
    }
    if (image.bilevel) {
        image.palette.clear();
    }
    return image;
}

// Every sample of the page at 8 bits, as stored otherwise: 16 reduced to 8.
std::vector<uint8_t> TiffReader::samples(int32_t index, const Shape& shape) {
    const size_t values = static_cast<size_t>(shape.width) * shape.samples;
    std::vector<uint8_t> all(values * shape.height);
    std::vector<uint8_t> line(shape.lineBytes);
    for (uint32_t y = 0; y < shape.height; ++y) {
        if (TIFFReadScanline(tiff_.get(), line.data(), y, 0) != 1 || !tiff_.error().empty()) {
            fail(index, "");
        }
        uint8_t* out = all.data() + static_cast<size_t>(y) * values;
        if (shape.bits == 16) {
            // Scaled with rounding, as libpng scales 16-bit PNG samples.
            for (size_t i = 0; i < values; ++i) {
                uint16_t wide = 0;
                std::memcpy(&wide, line.data() + 2 * i, sizeof(wide));
                out[i] = static_cast<uint8_t>((wide * 255u + 32767u) / 65535u);
            }
        } else {
            std::memcpy(out, line.data(), values);
        }
    }
    return all;
}

// 8 or 16 bits a sample: grey, palette or RGB, perhaps with alpha.
Image TiffReader::samplePage(int32_t index, const Shape& shape, Image image) {
    const uint16_t samples = shape.samples;
    const bool alpha = samples > shape.colours;
    const bool premultiplied =
        alpha && shape.extraKinds != nullptr && shape.extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
    std::vector<uint8_t> samplesOut = this->samples(index, shape);
    if (shape.photometric == PHOTOMETRIC_MINISWHITE) {
        for (size_t i = 0; i < samplesOut.size(); i += samples) {
            samplesOut[i] = static_cast<uint8_t>(255 - samplesOut[i]);
        }
    }
    if (premultiplied) {
        for (size_t i = 0; i < samplesOut.size(); i += samples) {
            const uint32_t a = samplesOut[i + samples - 1];
            for (uint16_t c = 0; c + 1 < samples; ++c) {
                uint8_t& value = samplesOut[i + c];
                value =
                    a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (value * 255u + a / 2) / a));
            }
        }
    }
    if (shape.photometric == PHOTOMETRIC_PALETTE) {
        image.palette = indexColours(index, shape);
        image.kind = Image::Kind::Palette;
        image.depth = 8;
        image.pixels = std::move(samplesOut);
        return image;
    }
    image.kind = shape.grey ? Image::Kind::Grey : Image::Kind::Rgb;
    image.depth = shape.grey ? 8 : 24;
    splitChannels(image, samplesOut, samples);
    return image;
}

Image TiffReader::asRgba(int32_t index, Image image) {
    std::vector<uint32_t> rgba(static_cast<size_t>(image.width) * image.height);
    if (TIFFReadRGBAImageOriented(tiff_.get(), static_cast<uint32_t>(image.width),
                                  static_cast<uint32_t>(image.height), rgba.data(),
                                  ORIENTATION_TOPLEFT, 0) != 1 ||
        !tiff_.error().empty()) {
        fail(index, "");
    }
    std::vector<uint8_t> samples(rgba.size() * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        samples[4 * i] = static_cast<uint8_t>(TIFFGetR(rgba[i]));
        samples[4 * i + 1] = static_cast<uint8_t>(TIFFGetG(rgba[i]));
        samples[4 * i + 2] = static_cast<uint8_t>(TIFFGetB(rgba[i]));
        samples[4 * i + 3] = static_cast<uint8_t>(TIFFGetA(rgba[i]));
    }
    image.kind = Image::Kind::Rgb;
    image.depth = 24;
    splitChannels(image, samples, 4);
    return image;
}

} // namespace

namespace {

// A TIFF's pages through one reader, which steps from each page's directory to the next.
class TiffImages : public ImageReader {
  public:
    explicit TiffImages(const std::string& path) : reader_(path) {}
    int32_t count() override { return reader_.pages(); }
    std::optional<SourceLayout> stream() override { return reader_.layout(next_); }
    Image next() override { return reader_.page(next_++); }
    void skip() noexcept override { ++next_; }

  private:
    TiffReader reader_;
    int32_t next_ = 0;
};

} // namespace

std::unique_ptr<ImageReader> openTiffImages(const std::string& path) {
    return std::make_unique<TiffImages>(path);
}

Image readTiff(const std::string& path) {
    return TiffReader(path).page(0);
}

} // namespace pcxhost
