// Sources as the saver takes them: each image of a PNM stream, however the images before it
// were taken, is what reading it alone gives; a TIFF page that streams gives the saver the
// depth, palette and rows that the same page read whole gives it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/client/background.h"
#include "host/client/convert.h"
#include "host/formats/formats.h"
#include "tests/fixtures.h"

namespace {

using fixtures::Bytes;

// A page as the saver gets it.
struct Saved {
    int32_t bits = 0;
    std::vector<pcxhost::Rgb> palette;
    std::vector<Bytes> rows;
    bool operator==(const Saved&) const = default;
};

template <typename Rows> void takeRows(Rows& rows, int32_t height, Saved& saved) {
    saved.palette = rows.palette();
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(static_cast<size_t>(rows.bytesPerLine()));
        rows.row(y, row.data());
        saved.rows.push_back(row);
    }
}

// As pcxtool encode saves a page read whole, and one streamed, at the depth it keeps.
Saved whole(pcxhost::Image image) {
    pcxhost::flatten(image, std::nullopt, "source");
    Saved saved;
    saved.bits = image.depth != 0 ? image.depth : pcxhost::defaultBits(image);
    pcxhost::RowConverter rows(image, saved.bits, false);
    takeRows(rows, image.height, saved);
    return saved;
}

Saved streamed(const pcxhost::SourceLayout& layout) {
    Saved saved;
    saved.bits = pcxhost::RawRowConverter::depth(layout, 0);
    EXPECT_NE(saved.bits, 0);
    pcxhost::RawRowConverter rows(layout.open(layout), saved.bits);
    takeRows(rows, layout.height, saved);
    return saved;
}

// The next image of a reader, streamed when it streams and stream is set.
Saved take(pcxhost::ImageReader& images, bool stream, bool* streams = nullptr) {
    const std::optional<pcxhost::SourceLayout> layout = stream ? images.stream() : std::nullopt;
    if (streams != nullptr) {
        *streams = layout.has_value();
    }
    if (!layout) {
        return whole(images.next());
    }
    Saved saved = streamed(*layout);
    images.skip();
    return saved;
}

template <size_t N> Bytes text(const char (&bytes)[N]) {
    return Bytes(bytes, bytes + N - 1); // without the string's terminator
}

TEST(Sources, EachImageOfAPnmStreamIsItsImageHoweverThoseBeforeItWereTaken) {
    const fixtures::TempDir dir;
    const std::vector<Bytes> images = {
        text("P4\n11 3\n\xA5\x5A\x0F\xF0\xC3\x3C"),
        text("P5\n4 2\n255\n\x00\x10\x80\xFF\x7F\x01\x02\x03"),
        text("P6\n2 2\n255\n\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0"),
    };
    Bytes all;
    std::vector<Saved> alone;
    for (size_t k = 0; k < images.size(); ++k) {
        const std::string single = dir.path("image" + std::to_string(k) + ".pnm");
        fixtures::writeFile(single, images[k]);
        alone.push_back(whole(pcxhost::readImage(single)));
        all.insert(all.end(), images[k].begin(), images[k].end());
    }
    const std::string stream = dir.path("stream.pnm");
    fixtures::writeFile(stream, all);
    ASSERT_EQ(pcxhost::openImages(stream)->count(), 3);
    // Each image streamed where it can be, or read whole, in every combination.
    for (unsigned pattern = 0; pattern < 8; ++pattern) {
        SCOPED_TRACE(pattern);
        const auto reader = pcxhost::openImages(stream);
        for (size_t k = 0; k < images.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(take(*reader, (pattern >> k & 1) != 0), alone[k]);
        }
    }
}

// A TIFF page as libtiff writes it: samples of bits each, rows of side bytes from the seed.
struct TiffPage {
    const char* label;
    uint16_t bits, samples, photometric;
    uint16_t extra = 0; // EXTRASAMPLE_ kind of the alpha, with samples past the colours
    bool transparent = false;
    bool streams = true;
};

constexpr uint32_t WIDTH = 13, HEIGHT = 5;

void writePage(TIFF* tiff, const TiffPage& page, uint32_t seed) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2u);
    uint32_t state = seed;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    };
    std::vector<uint16_t> map(size_t{1} << page.bits);
    if (page.photometric == PHOTOMETRIC_PALETTE) {
        for (uint16_t& entry : map) {
            entry = static_cast<uint16_t>(next() << 8 | next());
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (page.extra != 0) {
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &page.extra);
    }
    const size_t sampleBytes = page.bits / 8;
    Bytes row((WIDTH * page.bits * page.samples + 7) / 8);
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        // Bits past the last pixel too: a reader must not keep them.
        for (uint8_t& byte : row) {
            byte = next();
        }
        for (size_t x = 0; page.extra != 0 && x < WIDTH; ++x) {
            const size_t alpha = (x * page.samples + page.samples - 1) * sampleBytes;
            for (size_t i = 0; i < sampleBytes; ++i) {
                row[alpha + i] = page.transparent && x == 3 && y == 2 ? 0x40 : 0xFF;
            }
        }
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFWriteDirectory(tiff);
}

TEST(Sources, StreamedTiffPagesSaveAsTheSamePagesReadWhole) {
    const std::vector<TiffPage> pages = {
        {"8-bit palette", 8, 1, PHOTOMETRIC_PALETTE},
        {"4-bit palette", 4, 1, PHOTOMETRIC_PALETTE},
        {"2-bit palette", 2, 1, PHOTOMETRIC_PALETTE},
        {"1-bit palette, its colours ordered when read whole", 1, 1, PHOTOMETRIC_PALETTE, 0, false,
         false},
        {"4-bit grey", 4, 1, PHOTOMETRIC_MINISBLACK},
        {"2-bit min-is-white grey", 2, 1, PHOTOMETRIC_MINISWHITE},
        {"8-bit grey", 8, 1, PHOTOMETRIC_MINISBLACK},
        {"16-bit grey", 16, 1, PHOTOMETRIC_MINISBLACK},
        {"grey and opaque alpha", 8, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
        {"16-bit min-is-white grey and opaque alpha", 16, 2, PHOTOMETRIC_MINISWHITE,
         EXTRASAMPLE_UNASSALPHA},
        {"RGB and opaque premultiplied alpha", 8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA},
        {"16-bit RGB and opaque alpha", 16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
        {"RGB and alpha with a transparent pixel, flattened when read whole", 8, 4, PHOTOMETRIC_RGB,
         EXTRASAMPLE_UNASSALPHA, true, false},
    };
    const fixtures::TempDir dir;
    // Each page alone, then all of them in one file, taken in order.
    const std::string all = dir.path("all.tif");
    TIFF* several = TIFFOpen(all.c_str(), "w");
    for (size_t k = 0; k < pages.size(); ++k) {
        SCOPED_TRACE(pages[k].label);
        const std::string one = dir.path("page.tif");
        TIFF* tiff = TIFFOpen(one.c_str(), "w");
        writePage(tiff, pages[k], static_cast<uint32_t>(k));
        TIFFClose(tiff);
        writePage(several, pages[k], static_cast<uint32_t>(k));
        const auto images = pcxhost::openImages(one);
        const std::optional<pcxhost::SourceLayout> layout = images->stream();
        ASSERT_EQ(layout.has_value(), pages[k].streams);
        if (!layout) {
            continue;
        }
        EXPECT_EQ(streamed(*layout), whole(pcxhost::readImage(one)));
    }
    TIFFClose(several);
    const auto first = pcxhost::openImages(all), second = pcxhost::openImages(all);
    ASSERT_EQ(first->count(), static_cast<int32_t>(pages.size()));
    for (size_t k = 0; k < pages.size(); ++k) {
        SCOPED_TRACE(pages[k].label);
        if (pages[k].transparent) {
            // Read whole, it is refused without a background; both readers pass over it.
            EXPECT_THROW(take(*first, true), pcxhost::Failure);
            EXPECT_THROW(take(*second, false), pcxhost::Failure);
            continue;
        }
        bool streams = false;
        EXPECT_EQ(take(*first, true, &streams), take(*second, false));
        EXPECT_EQ(streams, pages[k].streams);
    }
}

} // namespace
