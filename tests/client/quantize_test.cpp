// Reducing an image to 16 or 256 colours: the client's own median cut (what runs where
// libimagequant cannot be loaded) and the saver's choice of quantizer, over one table of
// images: each palette fits the depth, each index names an entry, the pixels stay near the
// source, and an image whose colours fit is kept exactly.
#include "host/client/quantize.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/client/colours.h"
#include "host/client/convert.h"

namespace {

using pcxhost::Image;
using pcxhost::Rgb;

Image rgbImage(int32_t width, int32_t height, const std::function<Rgb(int32_t, int32_t)>& at) {
    Image image;
    image.width = width;
    image.height = height;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const Rgb c = at(x, y);
            image.pixels.insert(image.pixels.end(), {c.red, c.green, c.blue});
        }
    }
    return image;
}

uint8_t byte(int32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// A smooth ramp in all three channels with a little noise: thousands of colours, as a photo.
Image gradient(int32_t) {
    uint32_t seed = 12345;
    return rgbImage(96, 64, [&seed](int32_t x, int32_t y) {
        seed = seed * 1103515245u + 12345u;
        const int32_t noise = static_cast<int32_t>(seed >> 28) - 8;
        return Rgb{byte(std::clamp(x * 255 / 95 + noise, 0, 255)),
                   byte(std::clamp(y * 255 / 63 - noise, 0, 255)), byte((x + y) * 255 / 158)};
    });
}

// More distinct colours than the quantizer counts one by one: every pixel its own colour.
Image manyColours(int32_t) {
    return rgbImage(256, 160, [](int32_t x, int32_t y) {
        return Rgb{byte(x), byte(y + 40), byte((x ^ y) * 3)};
    });
}

Image twoColours(int32_t) {
    return rgbImage(9, 5, [](int32_t x, int32_t y) {
        return (x + y) % 2 == 0 ? Rgb{0, 0, 0} : Rgb{250, 140, 20};
    });
}

// As many colours as the depth holds, 17 levels apart: each its own cell of any histogram.
Image fullDepth(int32_t bits) {
    const int32_t colours = 1 << bits;
    return rgbImage(colours, 3, [](int32_t x, int32_t) {
        return Rgb{byte(x % 16 * 17), byte(x / 16 * 17), 60};
    });
}

Image oneColour(int32_t) {
    return rgbImage(7, 3, [](int32_t, int32_t) { return Rgb{30, 200, 90}; });
}

Image onePixel(int32_t) {
    return rgbImage(1, 1, [](int32_t, int32_t) { return Rgb{1, 2, 3}; });
}

// One row of 3000 pixels, every one a colour of its own.
Image wideRow(int32_t) {
    return rgbImage(3000, 1, [](int32_t x, int32_t) {
        return Rgb{byte(x), byte(x / 12), byte(255 - x / 12)};
    });
}

struct Case {
    const char* name;
    Image (*make)(int32_t bits);
    // The mean difference a sample from the source allowed at 4 and at 8 bits; 0 where the
    // colours fit the depth.
    double bound4;
    double bound8;
};

const Case CASES[] = {
    {"gradient", gradient, 20.0, 5.0}, {"many colours", manyColours, 30.0, 10.0},
    {"two colours", twoColours, 0, 0}, {"full depth", fullDepth, 0, 0},
    {"one colour", oneColour, 0, 0},   {"one pixel", onePixel, 0, 0},
    {"wide row", wideRow, 20.0, 2.5},
};

size_t distinct(const Image& image) {
    std::set<std::tuple<uint8_t, uint8_t, uint8_t>> colours;
    for (size_t i = 0; i < static_cast<size_t>(image.width) * image.height; ++i) {
        const Rgb c = image.colour(i);
        colours.insert({c.red, c.green, c.blue});
    }
    return colours.size();
}

// The mean difference of a sample from the source.
double meanError(const Image& image, const std::vector<Rgb>& palette,
                 const std::vector<uint8_t>& indexes) {
    double total = 0;
    for (size_t i = 0; i < indexes.size(); ++i) {
        const Rgb a = image.colour(i), b = palette[indexes[i]];
        total += std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
    }
    return total / (3.0 * static_cast<double>(indexes.size()));
}

// The mean difference of a sample from the source's, both averaged over blocks of 4 by 4
// pixels: what dithering keeps near where single pixels cannot be.
double blockError(const Image& image, const std::vector<Rgb>& palette,
                  const std::vector<uint8_t>& indexes) {
    double total = 0;
    size_t blocks = 0;
    for (int32_t top = 0; top < image.height; top += 4) {
        for (int32_t left = 0; left < image.width; left += 4, ++blocks) {
            int32_t difference[3] = {};
            for (int32_t y = top; y < std::min(top + 4, image.height); ++y) {
                for (int32_t x = left; x < std::min(left + 4, image.width); ++x) {
                    const size_t i = static_cast<size_t>(y) * image.width + x;
                    const Rgb a = image.colour(i), b = palette[indexes[i]];
                    difference[0] += a.red - b.red;
                    difference[1] += a.green - b.green;
                    difference[2] += a.blue - b.blue;
                }
            }
            for (const int32_t d : difference) {
                total += std::abs(d);
            }
        }
    }
    return total / (3.0 * static_cast<double>(blocks));
}

using Quantizer = std::vector<uint8_t> (*)(const Image&, int, bool, std::vector<Rgb>&);

// Each quantizer on each image at each depth, dithered or not.
TEST(Quantize, PalettesFitAndPixelsStayNear) {
    const std::pair<const char*, Quantizer> quantizers[] = {
        {"median cut", pcxhost::medianCutQuantize}, {"first choice", pcxhost::quantize}};
    for (const Case& c : CASES) {
        for (const int32_t bits : {4, 8}) {
            const Image image = c.make(bits);
            const size_t room = size_t{1} << bits;
            for (const auto& [what, quantizer] : quantizers) {
                for (const bool dither : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bits) + " bits, " +
                                 what + (dither ? ", dithered" : ""));
                    std::vector<Rgb> palette;
                    const auto indexes = quantizer(image, static_cast<int>(room), dither, palette);
                    ASSERT_FALSE(palette.empty());
                    EXPECT_LE(palette.size(), room);
                    EXPECT_LE(palette.size(), distinct(image));
                    ASSERT_EQ(indexes.size(), static_cast<size_t>(image.width) * image.height);
                    for (const uint8_t index : indexes) {
                        ASSERT_LT(index, palette.size());
                    }
                    const double bound = bits == 4 ? c.bound4 : c.bound8;
                    // libimagequant may move an entry a level for its own reasons.
                    EXPECT_LE(meanError(image, palette, indexes),
                              quantizer == pcxhost::quantize && bound == 0 ? 1.0 : bound);
                }
            }
        }
    }
}

// Dithering brings the colour of a neighbourhood nearer the source's than the nearest entries
// alone do.
TEST(Quantize, MedianCutDitheringKeepsNeighbourhoods) {
    for (const Case& c : CASES) {
        for (const int32_t bits : {4, 8}) {
            const Image image = c.make(bits);
            if (distinct(image) <= size_t{1} << bits) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bits) + " bits");
            std::vector<Rgb> plain, dithered;
            const auto nearest = pcxhost::medianCutQuantize(image, 1 << bits, false, plain);
            const auto diffused = pcxhost::medianCutQuantize(image, 1 << bits, true, dithered);
            EXPECT_EQ(plain, dithered);
            EXPECT_LT(blockError(image, dithered, diffused),
                      0.75 * blockError(image, plain, nearest));
        }
    }
}

// The same image gives the same palette and indexes every time.
TEST(Quantize, MedianCutIsDeterministic) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Image image = c.make(8);
        for (const bool dither : {false, true}) {
            std::vector<Rgb> first, second;
            EXPECT_EQ(pcxhost::medianCutQuantize(image, 16, dither, first),
                      pcxhost::medianCutQuantize(image, 16, dither, second));
            EXPECT_EQ(first, second);
        }
    }
}

// Through the saver's converter, an image whose colours fit the depth keeps every pixel.
TEST(Quantize, ColoursThatFitAreKeptExactly) {
    for (const Case& c : CASES) {
        for (const int32_t bits : {4, 8}) {
            const Image image = c.make(bits);
            if (distinct(image) > size_t{1} << bits) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bits) + " bits");
            pcxhost::RowConverter rows(image, bits, true);
            std::vector<uint8_t> line(static_cast<size_t>(rows.bytesPerLine()));
            for (int32_t y = 0; y < image.height; ++y) {
                rows.row(y, line.data());
                for (int32_t x = 0; x < image.width; ++x) {
                    const size_t at = static_cast<size_t>(x);
                    const uint8_t index =
                        bits == 8 ? line[at] : (line[at / 2] >> (at % 2 == 0 ? 4 : 0)) & 0x0F;
                    ASSERT_EQ(rows.palette()[index],
                              image.colour(static_cast<size_t>(y) * image.width + at))
                        << x << "," << y;
                }
            }
        }
    }
}

} // namespace
