// Colour names for --background, and alpha flattened over the background.
#include "host/client/background.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "host/client/failure.h"

namespace pcxhost {

namespace {

// The colours --background knows by name, as CSS names them.
constexpr std::pair<std::string_view, Rgb> COLOUR_NAMES[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},        {"grey", {128, 128, 128}},
    {"gray", {128, 128, 128}},  {"silver", {192, 192, 192}}, {"red", {255, 0, 0}},
    {"green", {0, 128, 0}},     {"lime", {0, 255, 0}},       {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},     {"magenta", {255, 0, 255}},
};

} // namespace

// Built from COLOUR_NAMES, so a name added to the table shows up in the messages too.
std::string colourForms() {
    std::string names;
    for (const auto& [name, colour] : COLOUR_NAMES) {
        names.append(names.empty() ? "" : ", ").append(name);
    }
    return "a name (" + names + ", in any case), #rgb, #rrggbb, rrggbb or r,g,b from 0 to 255";
}

std::string notAColour(const std::string& text) {
    return "not a colour: " + text + "; give " + colourForms();
}

// Tries the names first, then hex digits, then three decimal numbers; text that fits one form
// badly falls through to the next and ends as nullopt.
std::optional<Rgb> parseColour(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [name, colour] : COLOUR_NAMES) {
        if (lower == name) {
            return colour;
        }
    }
    const bool hash = lower.starts_with('#');
    const std::string hex = hash ? lower.substr(1) : lower;
    // Checked before std::stoul, which would throw on text without digits and stop quietly at a
    // stray letter. A lone # leaves hex empty and fails here.
    const bool digits =
        !hex.empty() && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Three digits need the #, so #fff is white but fff is no colour; six digits do with or
    // without it.
    if (digits && (hex.size() == 6 || (hash && hex.size() == 3))) {
        const unsigned long value = std::stoul(hex, nullptr, 16);
        // For #f80 the digits 15, 8 and 0 times 17 give 255, 136 and 0.
        if (hex.size() == 3) {
            // #rgb is #rrggbb with each digit doubled.
            return Rgb{static_cast<uint8_t>((value >> 8 & 15) * 17),
                       static_cast<uint8_t>((value >> 4 & 15) * 17),
                       static_cast<uint8_t>((value & 15) * 17)};
        }
        return Rgb{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value)};
    }
    unsigned red = 0, green = 0, blue = 0;
    char tail = 0;
    // The %c catches anything after the third number: 1,2,3 converts three fields and passes,
    // 1,2,3x converts four and is refused. The numbers are read as unsigned, so 256 is seen as too
    // large rather than wrapped to 0.
    if (std::sscanf(text.c_str(), "%u,%u,%u%c", &red, &green, &blue, &tail) == 3 && red < 256 &&
        green < 256 && blue < 256) {
        return Rgb{static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                   static_cast<uint8_t>(blue)};
    }
    return std::nullopt;
}

namespace {

// Adding 127 rounds to the nearest level: 10 at alpha 100 over 0 is 1000 / 255, about 3.9, and
// (1000 + 127) / 255 gives 4. Alpha 255 returns the colour and alpha 0 the background, both
// exactly.
uint8_t blend(uint8_t colour, uint8_t alpha, uint8_t background) {
    return static_cast<uint8_t>((colour * alpha + background * (255 - alpha) + 127) / 255);
}

Rgb blend(Rgb colour, uint8_t alpha, Rgb background) {
    return {blend(colour.red, alpha, background.red), blend(colour.green, alpha, background.green),
            blend(colour.blue, alpha, background.blue)};
}

} // namespace

// Looks for a pixel that is not opaque before changing anything, so a refused image is left as it
// came. Without such a pixel the background is not used and may be empty.
void flatten(Image& image, const std::optional<Rgb>& background, const std::string& name) {
    const size_t count = static_cast<size_t>(image.width) * image.height;
    bool transparent = false;
    // The pixels are searched, not the palette: a transparent entry that no pixel uses asks for no
    // background. An index past the end of paletteAlpha counts as opaque.
    if (!image.paletteAlpha.empty()) {
        for (size_t i = 0; i < count && !transparent; ++i) {
            const uint8_t index = image.pixels[i];
            transparent = index < image.paletteAlpha.size() && image.paletteAlpha[index] != 255;
        }
    }
    for (size_t i = 0; i < image.alpha.size() && !transparent; ++i) {
        transparent = image.alpha[i] != 255;
    }
    if (transparent && !background) {
        throw refused(name, "has transparent pixels and PCX has no transparency; give --background "
                            "COLOUR (for example --background white) to flatten them");
    }
    if (transparent && !image.paletteAlpha.empty()) {
        // Blending the entries is enough, as the pixels stay indexes into them; entries without an
        // alpha keep their colour.
        for (size_t i = 0; i < image.palette.size() && i < image.paletteAlpha.size(); ++i) {
            image.palette[i] = blend(image.palette[i], image.paletteAlpha[i], *background);
        }
    }
    if (transparent && !image.alpha.empty()) {
        // Grey over a grey background stays grey, so one sample a pixel is enough and any channel
        // of the background serves. Over a coloured background the page has to become RGB.
        if (image.kind == Image::Kind::Grey && background->red == background->green &&
            background->green == background->blue) {
            for (size_t i = 0; i < count; ++i) {
                image.pixels[i] = blend(image.pixels[i], image.alpha[i], background->red);
            }
        } else {
            // Filled apart from image.pixels, which the loop still reads through image.colour; the
            // pixels and the kind are then replaced together.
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
        // Blending can make shades between black and white, and a page still marked bilevel would
        // be taken for 1 bit by defaultBits.
        image.bilevel = false;
    }
    image.alpha.clear();
    image.paletteAlpha.clear();
}

} // namespace pcxhost
