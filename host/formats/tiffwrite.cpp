// TIFF pages written through libtiff: pages one after another into one file as they load, each
// a directory of its own, its rows coded into strips as they arrive.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/client/failure.h"
#include "host/formats/greyramp.h"
#include "host/formats/tiff.h"
#include "host/formats/tiffio.h"

namespace pcxhost {

PageKind pageKind(const PageLayout& layout) {
    if (layout.bits > 8) {
        return PageKind::Rgb;
    }
    if (layout.bits == 1 && layout.palette.size() >= 2) {
        const Rgb black{0, 0, 0}, white{255, 255, 255};
        const Rgb first = layout.palette[0], second = layout.palette[1];
        if ((first == black && second == white) || (first == white && second == black)) {
            return PageKind::BlackWhite;
        }
    }
    return greyRamp(layout) ? PageKind::Grey : PageKind::Indexed;
}

void blackIsOne(const PageLayout& layout, const uint8_t* packed, uint8_t* out) {
    const size_t bytes = (static_cast<size_t>(layout.width) + 7) / 8;
    if (layout.palette[0] == Rgb{0, 0, 0}) {
        for (size_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(~packed[i]);
        }
    } else {
        std::memcpy(out, packed, bytes);
    }
}

namespace {

constexpr uint32_t STRIP_BYTES = 256 * 1024;

// Pages written one after another into one TIFF file: each a directory of its own, its rows
// coded into strips as they arrive.
class TiffSink : public ImageSink {
  public:
    TiffSink(std::FILE* out, std::string name, SinkOptions options)
        : out_(out), name_(std::move(name)), options_(std::move(options)) {
        if (!tiff_.open(out_, name_, "w")) {
            fail();
        }
    }

    void begin(const PageLayout& layout) override {
        layout_ = layout;
        kind_ = pageKind(layout);
        next_ = 0;
        TIFF* tiff = tiff_.get();
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(layout.width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(layout.height));
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        const Resolution dpi = writtenResolution(layout.xDpi, layout.yDpi);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(dpi.x));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(dpi.y));
        const std::string& asked = options_.compression;
        const bool fax =
            kind_ == PageKind::BlackWhite && (asked.empty() || asked == "g4" || asked == "g3");
        uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
        if (fax) {
            compression = asked == "g3" ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4;
        } else if (asked == "lzw") {
            compression = COMPRESSION_LZW;
        } else if (asked == "none") {
            compression = COMPRESSION_NONE;
        }
        // tiff2pdf copies a 1-bit Deflate page held in one strip into its PDF as it stands,
        // under the Group 4 filter it gives 1-bit pages, and readers then draw noise or one
        // colour; a page of two strips or more it recodes. So such pages take two strips at
        // least (below), and a page of one row, which cannot be split, takes LZW.
        const bool splitDeflate = compression == COMPRESSION_ADOBE_DEFLATE && layout.bits == 1;
        if (splitDeflate && layout.height == 1) {
            compression = COMPRESSION_LZW;
        }
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
        if (kind_ == PageKind::Rgb) {
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        } else {
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
            // Black-and-white pages as fax readers expect them: 1 is black.
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                         kind_ == PageKind::BlackWhite ? PHOTOMETRIC_MINISWHITE
                         : kind_ == PageKind::Grey     ? PHOTOMETRIC_MINISBLACK
                                                       : PHOTOMETRIC_PALETTE);
        }
        if (kind_ == PageKind::Indexed) {
            const size_t entries = size_t{1} << layout.bits;
            std::vector<uint16_t> red(entries), green(entries), blue(entries);
            for (size_t i = 0; i < entries && i < layout.palette.size(); ++i) {
                red[i] = static_cast<uint16_t>(layout.palette[i].red * 257);
                green[i] = static_cast<uint16_t>(layout.palette[i].green * 257);
                blue[i] = static_cast<uint16_t>(layout.palette[i].blue * 257);
            }
            TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        }
        if ((compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_LZW) &&
            layout.bits >= 8) {
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        // Fax pages in one strip, as fax readers and PDF converters take them whole; others
        // in strips of about 256 KB, so a page never sits in memory. Each strip is coded
        // whole, which lets libtiff use its faster deflate coder.
        const uint32_t lineBytes =
            static_cast<uint32_t>((static_cast<uint64_t>(layout.width) * layout.bits + 7) / 8);
        const auto height = static_cast<uint32_t>(layout.height);
        const uint32_t rowsPerStrip =
            fax ? height
                : std::clamp<uint32_t>(STRIP_BYTES / std::max<uint32_t>(lineBytes, 1), 1,
                                       splitDeflate ? (height + 1) / 2 : height);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        lineBytes_ = lineBytes;
        rowsPerStrip_ = rowsPerStrip;
        strip_.assign(static_cast<size_t>(lineBytes) * rowsPerStrip, 0);
    }

    void row(const uint8_t* packed) override {
        if (next_ >= layout_.height) {
            throw refused(name_, "more rows than the page has");
        }
        const uint32_t inStrip = static_cast<uint32_t>(next_) % rowsPerStrip_;
        uint8_t* line = strip_.data() + static_cast<size_t>(inStrip) * lineBytes_;
        if (kind_ == PageKind::BlackWhite) {
            blackIsOne(layout_, packed, line);
        } else {
            std::memcpy(line, packed, lineBytes_);
        }
        ++next_;
        if (inStrip + 1 == rowsPerStrip_ || next_ == layout_.height) {
            const uint32_t strip = static_cast<uint32_t>(next_ - 1) / rowsPerStrip_;
            const tmsize_t bytes = static_cast<tmsize_t>(inStrip + 1) * lineBytes_;
            if (TIFFWriteEncodedStrip(tiff_.get(), strip, strip_.data(), bytes) != bytes) {
                fail();
            }
        }
        if (next_ == layout_.height && TIFFWriteDirectory(tiff_.get()) != 1) {
            fail();
        }
    }

    void end() override {
        if (!tiff_.close()) {
            fail();
        }
        if (std::fflush(out_) != 0 || std::ferror(out_)) {
            throw cannotWrite(name_);
        }
    }

  private:
    [[noreturn]] void fail() const {
        throw cannot(FailureKind::Write, name_, "write TIFF", tiff_.error());
    }
    std::FILE* out_;
    std::string name_;
    SinkOptions options_;
    TiffHandle tiff_;
    PageLayout layout_;
    PageKind kind_ = PageKind::Rgb;
    int32_t next_ = 0;
    uint32_t lineBytes_ = 0;
    uint32_t rowsPerStrip_ = 1;
    std::vector<uint8_t> strip_; // the rows of the strip being filled
};

} // namespace

std::unique_ptr<ImageSink> tiffSink(std::FILE* out, const std::string& name,
                                    const SinkOptions& options) {
    return std::make_unique<TiffSink>(out, name, options);
}

} // namespace pcxhost
