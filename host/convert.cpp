/*
 * Turns a decoded image into the pixel rows and palette of a chosen depth. flatten has to run
 * first, since prepareImage reads no alpha: it drops opaque alpha or blends the image over a
 * background. defaultBits can then suggest a depth, and prepareImage takes the first path that
 * fits: direct colour, the source palette, a grey ramp, an exact colour list, and only then a
 * lossy reduction. The indexed paths write through putIndex, which ORs bits into place, so rows
 * start zeroed and a pixel is written once.
 */
#include "host/convert.h"

#include <algorithm>
#include <cmath>
#include <libimagequant.h>
#include <unordered_map>

#include "host/filter.h"

namespace pcxtool {

std::optional<Rgb> parseColour(const std::string& text) {
    if (text == "white") {
        return Rgb{255, 255, 255};
    }
    if (text == "black") {
        return Rgb{0, 0, 0};
    }
    std::string hex = text.starts_with('#') ? text.substr(1) : text;
    // The length and digit checks keep std::stoul from throwing, and turn away the signs, spaces
    // and 0x prefix it would accept. "ff8000" becomes 0xff8000, and the shifts and casts give red
    // 255, green 128, blue 0.
    if (hex.size() == 6 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        const unsigned long value = std::stoul(hex, nullptr, 16);
        return Rgb{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value)};
    }
    unsigned red = 0, green = 0, blue = 0;
    char tail = 0;
    // The extra %c detects trailing text: "1,2,3" converts three items, but "1,2,3x" converts four
    // and is refused, as is "1,2" with two.
    if (std::sscanf(text.c_str(), "%u,%u,%u%c", &red, &green, &blue, &tail) == 3 && red < 256 &&
        green < 256 && blue < 256) {
        return Rgb{static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                   static_cast<uint8_t>(blue)};
    }
    return std::nullopt;
}

namespace {

// Weighted mean in int arithmetic; adding 127 before the division rounds to nearest. Colour 200 at
// alpha 128 over 255 gives (25600 + 32385 + 127) / 255 = 227. Alpha 255 returns the colour
// unchanged and alpha 0 the background.
uint8_t blend(uint8_t colour, uint8_t alpha, uint8_t background) {
    return static_cast<uint8_t>((colour * alpha + background * (255 - alpha) + 127) / 255);
}

Rgb blend(Rgb colour, uint8_t alpha, Rgb background) {
    return {blend(colour.red, alpha, background.red), blend(colour.green, alpha, background.green),
            blend(colour.blue, alpha, background.blue)};
}

} // namespace

void flatten(Image& image, const std::optional<Rgb>& background, const std::string& name) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    bool transparent = false;
    if (!image.paletteAlpha.empty()) {
        // Only palette entries that some pixel uses count, so a transparent entry no pixel refers
        // to doesn't demand a background. An index past the end of paletteAlpha is taken as
        // opaque.
        for (size_t i = 0; i < count && !transparent; ++i) {
            const uint8_t index = image.pixels[i];
            transparent = index < image.paletteAlpha.size() && image.paletteAlpha[index] != 255;
        }
    }
    for (size_t i = 0; i < image.alpha.size() && !transparent; ++i) {
        transparent = image.alpha[i] != 255;
    }
    // Thrown before anything is changed, so the image is intact on failure. Past this point,
    // transparent implies that background holds a value, which the dereferences below rely on.
    if (transparent && !background) {
        throw Failure(name, 0,
                      "has transparent pixels and PCX has no transparency; give --background "
                      "COLOUR (for example --background white) to flatten them");
    }
    // Blending the palette is enough here: pixels keep their indexes, and opaque entries come out
    // unchanged. Two entries may end up the same colour.
    if (transparent && !image.paletteAlpha.empty()) {
        for (size_t i = 0; i < image.palette.size() && i < image.paletteAlpha.size(); ++i) {
            image.palette[i] = blend(image.palette[i], image.paletteAlpha[i], *background);
        }
    }
    if (transparent && !image.alpha.empty()) {
        // Grey over a grey background stays grey and can be blended in place at one byte a pixel.
        // Any other mix may produce colour, so it is widened to RGB.
        if (image.kind == Image::Kind::Grey && background->red == background->green &&
            background->green == background->blue) {
            for (size_t i = 0; i < count; ++i) {
                image.pixels[i] = blend(image.pixels[i], image.alpha[i], background->red);
            }
        } else {
            // Built in a separate buffer so that the old pixels and kind stay in place while
            // image.colour is still being asked for them.
            std::vector<uint8_t> rgb(count * 3);
            for (size_t i = 0; i < count; ++i) {
                const Rgb colour = blend(image.colour(i), image.alpha[i], *background);
                rgb[3 * i] = colour.red;
                rgb[3 * i + 1] = colour.green;
                rgb[3 * i + 2] = colour.blue;
            }
            image.pixels = std::move(rgb);
            image.kind = Image::Kind::Rgb;
        }
        // Blending can create in-between levels: black at alpha 128 over white becomes 127. Left
        // set, the flag would make blackAndWhite answer true without looking at the pixels.
        image.bilevel = false;
    }
    image.alpha.clear();
    image.paletteAlpha.clear();
}

namespace {

uint32_t key(Rgb colour) {
    return uint32_t{colour.red} << 16 | uint32_t{colour.green} << 8 | colour.blue;
}

// The distinct colours of the image in order of first appearance, or nullopt when there are
// more than limit.
std::optional<std::vector<Rgb>> distinctColours(const Image& image, size_t limit) {
    std::unordered_map<uint32_t, uint32_t> seen;
    std::vector<Rgb> colours;
    const size_t count = static_cast<size_t>(image.width) * image.height;
    for (size_t i = 0; i < count; ++i) {
        const Rgb colour = image.colour(i);
        // emplace reports true only for a colour not met before. The scan stops at colour limit +
        // 1, so an image with many colours is usually given up early, while exactly limit colours
        // still succeeds.
        if (seen.emplace(key(colour), static_cast<uint32_t>(colours.size())).second) {
            colours.push_back(colour);
            if (colours.size() > limit) {
                return std::nullopt;
            }
        }
    }
    return colours;
}

// An RGB image without the bilevel flag is refused without a scan, even if its pixels are all
// black or white. For the other kinds the colours in use decide, not the palette, so a solid white
// grey page counts.
bool blackAndWhite(const Image& image) {
    if (image.bilevel) {
        return true;
    }
    if (image.kind == Image::Kind::Rgb) {
        return false;
    }
    auto colours = distinctColours(image, 2);
    if (!colours) {
        return false;
    }
    return std::all_of(colours->begin(), colours->end(), [](Rgb c) {
        return c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255};
    });
}

// Bytes for one packed row, rounded up to an even number. 17 pixels at 1 bit need 3 bytes and get
// 4; 5 pixels at 4 bits also need 3 and get 4.
int32_t planeLine(int32_t width, int32_t bits) {
    const int32_t bytes = bits == 1 ? (width + 7) / 8 : bits == 4 ? (width + 1) / 2 : width;
    return (bytes + 1) & ~1;
}

// The leftmost pixel takes the highest bits: at 1 bit, x = 10 lands in byte 1, shifted left by 5;
// at 4 bits, even x takes the high half. The index is masked to the depth, but x and y are not
// checked.
void putIndex(Prepared& out, int32_t x, int32_t y, uint32_t index) {
    uint8_t* row = out.rows.data() + static_cast<size_t>(y) * out.bytesPerLine;
    switch (out.bits) {
    case 1:
        row[x / 8] |= static_cast<uint8_t>((index & 1) << (7 - x % 8));
        break;
    case 4:
        row[x / 2] |= static_cast<uint8_t>((index & 15) << (x % 2 == 0 ? 4 : 0));
        break;
    default:
        row[x] = static_cast<uint8_t>(index);
        break;
    }
}

// Map every pixel to its exact colour's slot in the palette.
void mapExact(const Image& image, Prepared& out) {
    std::unordered_map<uint32_t, uint32_t> slot;
    // Walking backwards lets the lowest index win when the palette repeats a colour. The at()
    // below throws for a colour not in the palette, so out.palette must already cover the whole
    // image.
    for (size_t i = out.palette.size(); i-- > 0;) {
        slot[key(out.palette[i])] = static_cast<uint32_t>(i);
    }
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            putIndex(out, x, y,
                     slot.at(key(image.colour(static_cast<size_t>(y) * image.width + x))));
        }
    }
}

void quantize(const Image& image, Prepared& out, int colours, bool dither) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    std::vector<uint8_t> rgba(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const Rgb colour = image.colour(i);
        rgba[4 * i] = colour.red;
        rgba[4 * i + 1] = colour.green;
        rgba[4 * i + 2] = colour.blue;
        rgba[4 * i + 3] = 255;
    }
    liq_attr* attr = liq_attr_create();
    if (attr == nullptr) {
        throw std::bad_alloc();
    }
    liq_set_max_colors(attr, colours);
    // The library reads from this buffer rather than copying it, so rgba must outlive input. The
    // final 0 selects the default gamma.
    liq_image* input = liq_image_create_rgba(attr, rgba.data(), image.width, image.height, 0);
    liq_result* result = nullptr;
    if (input == nullptr || liq_image_quantize(input, attr, &result) != LIQ_OK) {
        if (input != nullptr) {
            liq_image_destroy(input);
        }
        liq_attr_destroy(attr);
        throw std::runtime_error("colour quantization failed");
    }
    liq_set_dithering_level(result, dither ? 1.0f : 0.0f);
    std::vector<uint8_t> indexes(count);
    // Remapping comes before liq_get_palette because it may still refine the palette. The entries
    // belong to result, so they are copied before it is destroyed, and the status is checked only
    // once all three handles are freed.
    const liq_error written = liq_write_remapped_image(result, input, indexes.data(), count);
    const liq_palette* palette = liq_get_palette(result);
    out.palette.clear();
    for (unsigned i = 0; i < palette->count; ++i) {
        out.palette.push_back(
            {palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
    }
    liq_result_destroy(result);
    liq_image_destroy(input);
    liq_attr_destroy(attr);
    if (written != LIQ_OK) {
        throw std::runtime_error("colour quantization failed");
    }
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            putIndex(out, x, y, indexes[static_cast<size_t>(y) * image.width + x]);
        }
    }
}

// Black and white by the grey level: a threshold at the middle, or Floyd-Steinberg.
void bilevel(const Image& image, Prepared& out, bool dither) {
    out.palette = {{0, 0, 0}, {255, 255, 255}};
    const size_t width = static_cast<size_t>(image.width);
    // Two rows of carried error, swapping roles by the parity of y. Each has a spare cell at both
    // ends, so x - 1 at the left edge and x + 1 at the right edge stay inside the buffer; error
    // landing there is dropped.
    std::vector<float> error(dither ? 2 * (width + 2) : 0, 0.0f);
    for (int32_t y = 0; y < image.height; ++y) {
        float* current = dither ? error.data() + (y % 2) * (width + 2) + 1 : nullptr;
        float* next = dither ? error.data() + ((y + 1) % 2) * (width + 2) + 1 : nullptr;
        if (dither) {
            // This half still holds the errors of an earlier row, already used, so it is cleared,
            // spare cells included, before new ones are added.
            std::fill(next - 1, next + width + 1, 0.0f);
        }
        for (int32_t x = 0; x < image.width; ++x) {
            const float grey = luminance(image.colour(y * width + x));
            if (!dither) {
                putIndex(out, x, y, grey >= 128 ? 1 : 0);
                continue;
            }
            const float wanted = grey + current[x];
            const bool white = wanted >= 128.0f;
            putIndex(out, x, y, white ? 1 : 0);
            // Grey 100 with no carried error turns black and leaves 100, of which 43.75 goes
            // right. A neighbour of 100 then reaches 143.75, turns white and passes on -111.25.
            const float residual = wanted - (white ? 255.0f : 0.0f);
            current[x + 1] += residual * 7.0f / 16.0f;
            next[x - 1] += residual * 3.0f / 16.0f;
            next[x] += residual * 5.0f / 16.0f;
            next[x + 1] += residual * 1.0f / 16.0f;
        }
    }
}

} // namespace

// A palette image gets 8 bits however few colours it has, unless they are only black and white.
int32_t defaultBits(const Image& image) {
    if (blackAndWhite(image)) {
        return 1;
    }
    return image.kind == Image::Kind::Rgb ? 24 : 8;
}

// bits must be 1, 4, 8 or 24. dither matters only when the image has more colours than the depth
// can hold.
Prepared prepareImage(const Image& image, int32_t bits, bool dither) {
    Prepared out;
    out.width = image.width;
    out.height = image.height;
    out.bits = bits;
    out.xDpi = image.xDpi > 0 ? image.xDpi : 72;
    out.yDpi = image.yDpi > 0 ? image.yDpi : 72;
    // The saver needs the row to cover the even plane line as well as the pixels.
    out.bytesPerLine = bits == 24 ? std::max(3 * image.width, planeLine(image.width, 8))
                                  : planeLine(image.width, bits);
    out.rows.assign(static_cast<size_t>(out.bytesPerLine) * image.height, 0);
    const size_t count = static_cast<size_t>(image.width) * image.height;

    if (bits == 24) {
        for (size_t i = 0; i < count; ++i) {
            const Rgb colour = image.colour(i);
            uint8_t* at =
                out.rows.data() + (i / image.width) * out.bytesPerLine + 3 * (i % image.width);
            at[0] = colour.red;
            at[1] = colour.green;
            at[2] = colour.blue;
        }
        return out;
    }
    const size_t room = size_t{1} << bits;
    // At 1 bit even a two-colour palette goes on to the exact path, which puts the darker colour
    // first.
    if (image.kind == Image::Kind::Palette && image.palette.size() <= room && bits > 1) {
        // The source palette fits: indexes and colours are kept as they are.
        out.palette = image.palette;
        // An index beyond the palette is stored as 0: with 10 entries, 12 becomes 0.
        const size_t limit = image.palette.size();
        for (size_t i = 0; i < count; ++i) {
            const uint8_t index = image.pixels[i];
            putIndex(out, static_cast<int32_t>(i % image.width),
                     static_cast<int32_t>(i / image.width), index < limit ? index : 0);
        }
    } else if (image.kind == Image::Kind::Grey && bits == 8) {
        for (int i = 0; i < 256; ++i) {
            out.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
        }
        for (size_t i = 0; i < count; ++i) {
            putIndex(out, static_cast<int32_t>(i % image.width),
                     static_cast<int32_t>(i / image.width), image.pixels[i]);
        }
    } else if (auto colours = distinctColours(image, room)) {
        if (bits == 1) {
            // Darker colour first, as a black-on-white page reads.
            if (colours->size() == 1) {
                colours->push_back(luminance(colours->front()) < 128 ? Rgb{255, 255, 255}
                                                                     : Rgb{0, 0, 0});
            }
            // The swap must precede mapExact, which takes its indexes from the palette order. A
            // single-colour image was given a contrasting second entry above, so both slots exist.
            if (luminance((*colours)[0]) > luminance((*colours)[1])) {
                std::swap((*colours)[0], (*colours)[1]);
            }
        }
        out.palette = *colours;
        mapExact(image, out);
    } else if (bits == 1) {
        bilevel(image, out, dither);
    } else {
        quantize(image, out, static_cast<int>(room), dither);
    }
    // Pads the palette to 256 entries for each indexed depth; existing indexes are unaffected. The
    // 24-bit path has already returned with an empty palette.
    out.palette.resize(256);
    return out;
}

} // namespace pcxtool
