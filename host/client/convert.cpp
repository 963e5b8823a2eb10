// Colour conversion for saving: palettes, quantizing and the rows of every target depth.
#include "host/client/convert.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <libimagequant.h>
#include <string_view>
#include <type_traits>

#include "host/client/failure.h"
#include "host/client/readahead.h"

namespace pcxhost {

ColourTable::ColourTable(size_t limit) : limit_(limit) {
    keys_.fill(FREE);
    colours_.reserve(limit);
}

bool ColourTable::addRgb(const uint8_t* rgb, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, rgb += 3) {
        const uint32_t colour = key(rgb);
        const uint32_t at = slot(colour);
        if (keys_[at] == FREE) {
            if (colours_.size() == limit_) {
                return false; // one more than limit
            }
            keys_[at] = colour;
            indexes_[at] = static_cast<uint8_t>(colours_.size());
            colours_.push_back({rgb[0], rgb[1], rgb[2]});
        }
        ++uses_[i % LANES][indexes_[at]];
    }
    return true;
}

std::vector<Rgb> ColourTable::mostUsedFirst() const {
    std::vector<uint32_t> order(colours_.size());
    std::vector<uint32_t> uses(colours_.size(), 0);
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        for (const auto& lane : uses_) {
            uses[i] += lane[i];
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&uses](uint32_t a, uint32_t b) { return uses[a] > uses[b]; });
    std::vector<Rgb> sorted;
    for (const uint32_t i : order) {
        sorted.push_back(colours_[i]);
    }
    return sorted;
}

ColourIndex::ColourIndex(const std::vector<Rgb>& palette, uint64_t pixels) {
    // Below this many pixels the direct table's page faults (one per colour met) cost more
    // than probing a small table for every pixel.
    constexpr uint64_t SMALL_PAGE = uint64_t{1} << 18;
    if (pixels < SMALL_PAGE && palette.size() <= 256) {
        keys_.assign(SMALL_SLOTS, FREE);
        smallIndexes_.assign(SMALL_SLOTS, 0);
        for (size_t i = 0; i < palette.size(); ++i) {
            const Rgb c = palette[i];
            const uint8_t rgb[3] = {c.red, c.green, c.blue};
            const uint32_t key = colourKey(rgb);
            const uint32_t at = keySlot<SMALL_BITS>(keys_.data(), key, FREE);
            // A colour listed twice keeps its first index.
            if (keys_[at] == FREE) {
                keys_[at] = key;
                smallIndexes_[at] = static_cast<uint8_t>(i);
            }
        }
        return;
    }
    // calloc maps fresh zero pages for blocks this large instead of filling them.
    indexes_.reset(static_cast<uint8_t*>(std::calloc(size_t{1} << 24, 1)));
    if (!indexes_) {
        throw std::bad_alloc();
    }
    // Backwards, so that a colour listed twice takes its first index.
    for (size_t i = palette.size(); i-- > 0;) {
        const Rgb c = palette[i];
        indexes_[uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue] = static_cast<uint8_t>(i);
    }
}

void ColourIndex::Free::operator()(uint8_t* table) const {
    std::free(table);
}

std::optional<std::vector<Rgb>> streamedColours(const SourceLayout& layout, size_t limit) {
    const std::unique_ptr<ImageSource> rows = layout.open(layout);
    ColourTable table(limit);
    const size_t width = static_cast<size_t>(layout.width);
    for (int32_t y = 0; y < layout.height; ++y) {
        if (!table.addRgb(rows->row(y), width)) {
            return std::nullopt;
        }
    }
    return limit == 256 ? table.mostUsedFirst() : table.colours();
}

namespace {

// The colours --background knows by name, as CSS names them.
constexpr std::pair<std::string_view, Rgb> COLOUR_NAMES[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},        {"grey", {128, 128, 128}},
    {"gray", {128, 128, 128}},  {"silver", {192, 192, 192}}, {"red", {255, 0, 0}},
    {"green", {0, 128, 0}},     {"lime", {0, 255, 0}},       {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},     {"magenta", {255, 0, 255}},
};

} // namespace

std::string colourForms() {
    std::string names;
    for (const auto& [name, colour] : COLOUR_NAMES) {
        names.append(names.empty() ? "" : ", ").append(name);
    }
    return "a name (" + names + ", in any case), #rgb, #rrggbb, rrggbb or r,g,b from 0 to 255";
}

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
    const bool digits =
        !hex.empty() && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (digits && (hex.size() == 6 || (hash && hex.size() == 3))) {
        const unsigned long value = std::stoul(hex, nullptr, 16);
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
    if (std::sscanf(text.c_str(), "%u,%u,%u%c", &red, &green, &blue, &tail) == 3 && red < 256 &&
        green < 256 && blue < 256) {
        return Rgb{static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                   static_cast<uint8_t>(blue)};
    }
    return std::nullopt;
}

namespace {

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
        for (size_t i = 0; i < count && !transparent; ++i) {
            const uint8_t index = image.pixels[i];
            transparent = index < image.paletteAlpha.size() && image.paletteAlpha[index] != 255;
        }
    }
    for (size_t i = 0; i < image.alpha.size() && !transparent; ++i) {
        transparent = image.alpha[i] != 255;
    }
    if (transparent && !background) {
        throw Failure(name, 0,
                      "has transparent pixels and PCX has no transparency; give --background "
                      "COLOUR (for example --background white) to flatten them");
    }
    if (transparent && !image.paletteAlpha.empty()) {
        for (size_t i = 0; i < image.palette.size() && i < image.paletteAlpha.size(); ++i) {
            image.palette[i] = blend(image.palette[i], image.paletteAlpha[i], *background);
        }
    }
    if (transparent && !image.alpha.empty()) {
        if (image.kind == Image::Kind::Grey && background->red == background->green &&
            background->green == background->blue) {
            for (size_t i = 0; i < count; ++i) {
                image.pixels[i] = blend(image.pixels[i], image.alpha[i], background->red);
            }
        } else {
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
        image.bilevel = false;
    }
    image.alpha.clear();
    image.paletteAlpha.clear();
}

namespace {

// The distinct colours of the image, or nullopt when there are more than limit; for 256 (a
// palette of 8 bits) the most used first, else in order of first appearance.
std::optional<std::vector<Rgb>> distinctColours(const Image& image, size_t limit) {
    ColourTable table(limit);
    const size_t count = static_cast<size_t>(image.width) * image.height;
    if (image.kind == Image::Kind::Rgb) {
        if (!table.addRgb(image.pixels.data(), count)) {
            return std::nullopt;
        }
        return limit == 256 ? table.mostUsedFirst() : table.colours();
    }
    for (size_t i = 0; i < count; ++i) {
        if (!table.add(image.colour(i))) {
            return std::nullopt;
        }
    }
    return limit == 256 ? table.mostUsedFirst() : table.colours();
}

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

int32_t planeLine(int32_t width, int32_t bits) {
    const int32_t bytes = bits == 1 ? (width + 7) / 8 : bits == 4 ? (width + 1) / 2 : width;
    return (bytes + 1) & ~1;
}

// Pixel x of a 1-bit row, packed from the top bit.
void put1(uint8_t* out, size_t x, bool set) {
    out[x / 8] |= static_cast<uint8_t>((set ? 1 : 0) << (7 - x % 8));
}

// libimagequant (and the OpenMP runtime under it) is loaded by the first quantizing rather than
// by every start: most conversions need no quantizing, and the libraries cost start-up time.
struct Quantizer {
    decltype(&liq_attr_create) attrCreate = nullptr;
    decltype(&liq_attr_destroy) attrDestroy = nullptr;
    decltype(&liq_set_max_colors) setMaxColours = nullptr;
    decltype(&liq_image_create_rgba) imageCreate = nullptr;
    decltype(&liq_image_destroy) imageDestroy = nullptr;
    decltype(&liq_image_quantize) quantize = nullptr;
    decltype(&liq_set_dithering_level) setDithering = nullptr;
    decltype(&liq_write_remapped_image) remap = nullptr;
    decltype(&liq_get_palette) palette = nullptr;
    decltype(&liq_result_destroy) resultDestroy = nullptr;
    std::string missing; // why it could not be loaded; empty when every entry is set
};

constexpr const char* QUANTIZER_LIBRARY = "libimagequant.so.0";

Quantizer loadQuantizer() {
    Quantizer found;
    void* library = dlopen(QUANTIZER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        found.missing = why != nullptr ? why : QUANTIZER_LIBRARY;
        return found;
    }
    const auto entry = [&](auto& pointer, const char* name) {
        pointer =
            reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(library, name));
        if (pointer == nullptr && found.missing.empty()) {
            found.missing = std::string(QUANTIZER_LIBRARY) + " has no " + name;
        }
    };
    entry(found.attrCreate, "liq_attr_create");
    entry(found.attrDestroy, "liq_attr_destroy");
    entry(found.setMaxColours, "liq_set_max_colors");
    entry(found.imageCreate, "liq_image_create_rgba");
    entry(found.imageDestroy, "liq_image_destroy");
    entry(found.quantize, "liq_image_quantize");
    entry(found.setDithering, "liq_set_dithering_level");
    entry(found.remap, "liq_write_remapped_image");
    entry(found.palette, "liq_get_palette");
    entry(found.resultDestroy, "liq_result_destroy");
    // The library stays loaded for the life of the process.
    return found;
}

// Loaded once, by whichever thread quantizes first; read-only afterwards.
const Quantizer& quantizer() {
    static const Quantizer loaded = loadQuantizer();
    if (!loaded.missing.empty()) {
        throw std::runtime_error("colour quantization needs libimagequant, which cannot be "
                                 "loaded: " +
                                 loaded.missing);
    }
    return loaded;
}

// libimagequant's palette and one index a pixel.
std::vector<uint8_t> quantize(const Image& image, int colours, bool dither,
                              std::vector<Rgb>& palette) {
    const Quantizer& liq = quantizer();
    const size_t count = static_cast<size_t>(image.width) * image.height;
    std::vector<uint8_t> rgba(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const Rgb colour = image.colour(i);
        rgba[4 * i] = colour.red;
        rgba[4 * i + 1] = colour.green;
        rgba[4 * i + 2] = colour.blue;
        rgba[4 * i + 3] = 255;
    }
    liq_attr* attr = liq.attrCreate();
    if (attr == nullptr) {
        throw std::bad_alloc();
    }
    liq.setMaxColours(attr, colours);
    liq_image* input = liq.imageCreate(attr, rgba.data(), image.width, image.height, 0);
    liq_result* result = nullptr;
    if (input == nullptr || liq.quantize(input, attr, &result) != LIQ_OK) {
        if (input != nullptr) {
            liq.imageDestroy(input);
        }
        liq.attrDestroy(attr);
        throw std::runtime_error("colour quantization failed");
    }
    liq.setDithering(result, dither ? 1.0f : 0.0f);
    std::vector<uint8_t> indexes(count);
    const liq_error written = liq.remap(result, input, indexes.data(), count);
    const liq_palette* found = liq.palette(result);
    palette.clear();
    for (unsigned i = 0; i < found->count; ++i) {
        palette.push_back({found->entries[i].r, found->entries[i].g, found->entries[i].b});
    }
    liq.resultDestroy(result);
    liq.imageDestroy(input);
    liq.attrDestroy(attr);
    if (written != LIQ_OK) {
        throw std::runtime_error("colour quantization failed");
    }
    return indexes;
}

// Red, green, blue samples as indexes of their colours in table, packed at bits (1, 4 or 8)
// into out, which starts zeroed. A lookup costs less than a test for a run of one colour.
void exactRow(const ColourIndex& table, int32_t bits, const uint8_t* rgb, size_t width,
              uint8_t* out) {
    if (bits == 8) {
        for (size_t x = 0; x < width; ++x, rgb += 3) {
            out[x] = table.find(rgb);
        }
        return;
    }
    for (size_t x = 0; x < width; ++x, rgb += 3) {
        const uint8_t index = table.find(rgb);
        if (bits == 4) {
            out[x / 2] |= static_cast<uint8_t>((index & 15) << (x % 2 == 0 ? 4 : 0));
        } else {
            put1(out, x, (index & 1) != 0);
        }
    }
}

// Grey levels as their indexes at 8 bits, eight gathered into a word for each store: the
// table loads then never wait behind stores of bytes that might be the table's.
void greyRow(const GreyOrder& grey, const uint8_t* levels, size_t width, uint8_t* out) {
    const uint8_t* const indexOf = grey.indexOf.data();
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t word = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) {
            word |= uint64_t{indexOf[levels[x + i]]} << (8 * i);
        }
        static_assert(std::endian::native == std::endian::little, "the lowest byte first");
        std::memcpy(out + x, &word, sizeof word);
    }
    for (; x < width; ++x) {
        out[x] = indexOf[levels[x]];
    }
}

} // namespace

GreyOrder greyOrder(const GreyRuns& runs) {
    constexpr size_t ONE_BYTE = 0xC0; // indexes whose one-pixel pieces take one byte
    std::array<uint8_t, 256> order{};
    std::array<uint64_t, 256> singles{};
    for (size_t level = 0; level < 256; ++level) {
        order[level] = static_cast<uint8_t>(level);
        singles[level] = runs.singles(level);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&singles](uint8_t a, uint8_t b) { return singles[a] > singles[b]; });
    uint64_t rampSaves = 0, orderSaves = 0;
    for (size_t index = 0; index < ONE_BYTE; ++index) {
        rampSaves += singles[index];
        orderSaves += singles[order[index]];
    }
    const uint64_t rampBytes = 2 * runs.pieces() - rampSaves;
    const uint64_t orderBytes = 2 * runs.pieces() - orderSaves;
    // Black and white keep the ramp however they code, as their packed rows do when they stream.
    GreyOrder grey;
    grey.ramp = runs.blackAndWhite() || rampBytes * 100 <= orderBytes * 101;
    for (size_t index = 0; index < 256; ++index) {
        const uint8_t level = grey.ramp ? static_cast<uint8_t>(index) : order[index];
        grey.indexOf[level] = static_cast<uint8_t>(index);
        grey.palette.push_back({level, level, level});
    }
    return grey;
}

int32_t defaultBits(const Image& image) {
    if (blackAndWhite(image)) {
        return 1;
    }
    return image.kind == Image::Kind::Rgb ? 24 : 8;
}

RowConverter::RowConverter(const Image& image, int32_t bits, bool dither)
    : image_(image), bits_(bits) {
    // The saver needs the row to cover the even plane line as well as the pixels.
    bytesPerLine_ = bits == 24 ? std::max(3 * image.width, planeLine(image.width, 8))
                               : planeLine(image.width, bits);
    if (bits == 24) {
        method_ = Method::Rgb;
        return;
    }
    const size_t room = size_t{1} << bits;
    if (image.kind == Image::Kind::Palette && image.palette.size() <= room && bits > 1) {
        // The source palette fits: indexes and colours are kept as they are.
        method_ = Method::Indexes;
        palette_ = image.palette;
    } else if (image.kind == Image::Kind::Grey && bits == 8) {
        method_ = Method::Grey;
        GreyRuns runs;
        const size_t width = static_cast<size_t>(image.width);
        for (int32_t y = 0; y < image.height; ++y) {
            runs.add(image.pixels.data() + static_cast<size_t>(y) * width, width);
        }
        grey_ = greyOrder(runs);
        palette_ = grey_.palette;
    } else if (auto colours = distinctColours(image, room)) {
        if (bits == 1) {
            // Darker colour first, as a black-on-white page reads.
            if (colours->size() == 1) {
                colours->push_back(luminance(colours->front()) < 128 ? Rgb{255, 255, 255}
                                                                     : Rgb{0, 0, 0});
            }
            if (luminance((*colours)[0]) > luminance((*colours)[1])) {
                std::swap((*colours)[0], (*colours)[1]);
            }
        }
        method_ = Method::Exact;
        palette_ = *colours;
        exact_.emplace(palette_, uint64_t(image.width) * uint64_t(image.height));
    } else if (bits == 1) {
        method_ = dither ? Method::Dither : Method::Threshold;
        palette_ = {{0, 0, 0}, {255, 255, 255}};
        if (dither) {
            errors_.assign(2 * (static_cast<size_t>(image.width) + 2), 0.0f);
        }
    } else {
        method_ = Method::Quantized;
        quantized_ = quantize(image, static_cast<int>(room), dither, palette_);
    }
    palette_.resize(256);
}

int32_t RawRowConverter::depth(const SourceLayout& layout, int32_t bits) {
    switch (layout.bits) {
    case 1:
        return bits == 0 ? 1 : bits == 4 ? 0 : bits;
    case 8:
        if (layout.blackAndWhite && (bits == 0 || bits == 1)) {
            return 1;
        }
        return bits == 8 || bits == 24 ? bits : bits == 0 && !layout.blackAndWhite ? 8 : 0;
    case 24:
        return bits == 0 || bits == 24 ? 24 : 0;
    }
    return 0;
}

RawRowConverter::RawRowConverter(std::unique_ptr<ImageSource> rows, int32_t bits,
                                 const std::vector<Rgb>& colours)
    : rows_(std::move(rows)), bits_(bits) {
    const int32_t width = rows_->layout().width;
    bytesPerLine_ =
        bits_ == 24 ? std::max(3 * width, planeLine(width, 8)) : planeLine(width, bits_);
    if (rows_->layout().bits == 24 && bits_ < 24) {
        palette_ = colours;
        exact_.emplace(colours, uint64_t(width) * uint64_t(rows_->layout().height));
        palette_.resize(256);
    } else if (bits_ == 8 && rows_->layout().bits == 8) {
        const SourceLayout& layout = rows_->layout();
        if (layout.greyRuns) {
            grey_ = greyOrder(*layout.greyRuns);
        } else {
            // The format did not read the rows through (a PNG, whose rows cost as much again
            // to decode twice): they are read here, a byte a pixel, and given out from memory.
            GreyRuns runs;
            const size_t bytes = static_cast<size_t>(width);
            held_ = std::make_unique_for_overwrite<uint8_t[]>(bytes *
                                                              static_cast<size_t>(layout.height));
            for (int32_t y = 0; y < layout.height; ++y) {
                uint8_t* row = held_.get() + static_cast<size_t>(y) * bytes;
                std::memcpy(row, rows_->row(y), bytes);
                runs.add(row, bytes);
            }
            grey_ = greyOrder(runs);
        }
        palette_ = grey_.palette;
    } else if (bits_ == 8) {
        for (int i = 0; i < 256; ++i) {
            palette_.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
        }
    } else if (bits_ == 1) {
        // Black first: a bilevel source holds only black and white, and the darker colour leads.
        palette_ = {{0, 0, 0}, {255, 255, 255}};
        palette_.resize(256);
    }
}

void RawRowConverter::row(int32_t y, uint8_t* out) {
    const SourceLayout& layout = rows_->layout();
    const size_t width = static_cast<size_t>(layout.width);
    const uint8_t* in = held_ ? held_.get() + static_cast<size_t>(y) * width : rows_->row(y);
    std::fill(out, out + bytesPerLine_, 0);
    if (layout.bits == bits_ && bits_ == 1) {
        // The source marks black with 1; index 1 is white. The bits past the last pixel stay 0.
        const size_t bytes = layout.lineBytes;
        for (size_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(~in[i]);
        }
        const int32_t spare = static_cast<int32_t>(bytes * 8) - layout.width;
        out[bytes - 1] &= static_cast<uint8_t>(0xFF << spare);
    } else if (layout.bits == bits_ && (bits_ != 8 || grey_.ramp)) {
        std::memcpy(out, in, layout.lineBytes);
    } else if (layout.bits == bits_) {
        greyRow(grey_, in, width, out);
    } else if (layout.bits == 8 && bits_ == 1) {
        for (size_t x = 0; x < width; ++x) {
            put1(out, x, in[x] >= 128);
        }
    } else if (exact_) {
        exactRow(*exact_, bits_, in, width, out);
    } else {
        // Bilevel or grey to grey indexes or red, green, blue.
        const size_t channels = bits_ == 24 ? 3 : 1;
        for (size_t x = 0; x < width; ++x) {
            const uint8_t level = layout.bits == 8                        ? in[x]
                                  : ((in[x / 8] >> (7 - x % 8)) & 1) != 0 ? 0
                                                                          : 255;
            std::fill_n(out + channels * x, channels, level);
        }
    }
}

void RowConverter::put(uint8_t* out, int32_t x, uint32_t index) const {
    switch (bits_) {
    case 1:
        out[x / 8] |= static_cast<uint8_t>((index & 1) << (7 - x % 8));
        break;
    case 4:
        out[x / 2] |= static_cast<uint8_t>((index & 15) << (x % 2 == 0 ? 4 : 0));
        break;
    default:
        out[x] = static_cast<uint8_t>(index);
        break;
    }
}

void RowConverter::row(int32_t y, uint8_t* out) {
    std::fill(out, out + bytesPerLine_, 0);
    const size_t width = static_cast<size_t>(image_.width);
    const size_t first = static_cast<size_t>(y) * width;
    if (method_ == Method::Grey && !grey_.ramp) {
        greyRow(grey_, image_.pixels.data() + first, width, out);
        return;
    }
    if ((method_ == Method::Rgb && image_.kind == Image::Kind::Rgb) ||
        (method_ == Method::Grey && bits_ == 8)) {
        // The samples already are the row.
        const size_t bytes = method_ == Method::Rgb ? 3 * width : width;
        std::memcpy(out, image_.pixels.data() + first * (bytes / width), bytes);
        return;
    }
    if (method_ == Method::Indexes && bits_ == 8) {
        // Indexes past the palette's end take entry 0, as in the loop below.
        const uint8_t* in = image_.pixels.data() + first;
        const size_t colours = image_.palette.size();
        if (colours == 256) {
            std::memcpy(out, in, width);
        } else {
            for (size_t x = 0; x < width; ++x) {
                out[x] = in[x] < colours ? in[x] : 0;
            }
        }
        return;
    }
    if (method_ == Method::Exact && image_.kind == Image::Kind::Rgb) {
        exactRow(*exact_, bits_, image_.pixels.data() + 3 * first, width, out);
        return;
    }
    // Neighbouring pixels mostly share a colour: look each run's colour up once.
    Rgb lastColour;
    uint8_t lastIndex = 0;
    float* current = nullptr;
    float* next = nullptr;
    if (method_ == Method::Dither) {
        // Two rows of carried error, each with a cell either side of the image.
        current = errors_.data() + (y % 2) * (width + 2) + 1;
        next = errors_.data() + ((y + 1) % 2) * (width + 2) + 1;
        std::fill(next - 1, next + width + 1, 0.0f);
    }
    for (int32_t x = 0; x < image_.width; ++x) {
        const size_t pixel = first + static_cast<size_t>(x);
        switch (method_) {
        case Method::Rgb: {
            const Rgb colour = image_.colour(pixel);
            out[3 * x] = colour.red;
            out[3 * x + 1] = colour.green;
            out[3 * x + 2] = colour.blue;
            break;
        }
        case Method::Indexes: {
            const uint8_t index = image_.pixels[pixel];
            put(out, x, index < image_.palette.size() ? index : 0);
            break;
        }
        case Method::Grey:
            put(out, x, image_.pixels[pixel]);
            break;
        case Method::Exact: {
            const Rgb wanted = image_.colour(pixel);
            if (x == 0 || wanted != lastColour) {
                lastColour = wanted;
                lastIndex = exact_->find(wanted);
            }
            put(out, x, lastIndex);
            break;
        }
        case Method::Quantized:
            put(out, x, quantized_[pixel]);
            break;
        case Method::Threshold:
            put(out, x, luminance(image_.colour(pixel)) >= 128 ? 1 : 0);
            break;
        case Method::Dither: {
            const float wanted = luminance(image_.colour(pixel)) + current[x];
            const bool white = wanted >= 128.0f;
            put(out, x, white ? 1 : 0);
            const float residual = wanted - (white ? 255.0f : 0.0f);
            current[x + 1] += residual * 7.0f / 16.0f;
            next[x - 1] += residual * 3.0f / 16.0f;
            next[x] += residual * 5.0f / 16.0f;
            next[x + 1] += residual * 1.0f / 16.0f;
            break;
        }
        }
    }
}

namespace {

// Bytes of rows from which a decoded page is read ahead on a second thread: a quarter of a
// MiB takes the best part of a millisecond to inflate, many times what a thread costs to start.
constexpr size_t READ_AHEAD_FROM = size_t{256} << 10;

} // namespace

RowShape ConvertedRows::shape() const {
    return {page_.image.width, page_.image.height, page_.bits, page_.xDpi, page_.yDpi};
}

void ConvertedRows::prepare() {
    if (!page_.stream) {
        converter_.emplace(page_.image, page_.bits, page_.dither);
        return;
    }
    try {
        std::unique_ptr<ImageSource> rows = page_.stream->open(*page_.stream);
        // A small page is read sooner than a thread starts and hands its rows over.
        const SourceLayout& layout = rows->layout();
        if (page_.stream->decoded &&
            layout.lineBytes * static_cast<size_t>(std::max(layout.height, 0)) >= READ_AHEAD_FROM) {
            rows = readAhead(std::move(rows));
        }
        raw_.emplace(std::move(rows), page_.bits, page_.colours);
    } catch (const Failure& failure) {
        throw SourceFailure(failure);
    }
}

int32_t ConvertedRows::bytesPerLine() const {
    return raw_ ? raw_->bytesPerLine() : converter_->bytesPerLine();
}

const std::vector<Rgb>& ConvertedRows::palette() const {
    return raw_ ? raw_->palette() : converter_->palette();
}

void ConvertedRows::row(int32_t y, uint8_t* out) {
    if (!raw_) {
        converter_->row(y, out);
        return;
    }
    try {
        raw_->row(y, out);
    } catch (const Failure& failure) {
        throw SourceFailure(failure);
    }
}

void savePage(const std::string& file, const std::string& shownName, const PageSource& page,
              const SaveTarget& target) {
    ConvertedRows rows(page);
    save(file, shownName, rows, target);
}

} // namespace pcxhost
