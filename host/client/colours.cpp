// Colour tables: counting distinct colours, indexing a palette, ordering a grey palette, and
// quantizing with libimagequant, loaded by the first quantizing, or without it by median cut.
#include "host/client/colours.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <libimagequant.h>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "host/client/quantize.h"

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

namespace {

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
#if PCX_FILTER_LINKED
    // A build linked whole (the WebAssembly module) opens no libraries at run time.
    found.missing = std::string(QUANTIZER_LIBRARY) + " is not part of this build";
    return found;
#endif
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

// Loaded once, by whichever thread quantizes first; read-only afterwards. Null when it cannot
// be loaded.
const Quantizer* quantizer() {
    static const Quantizer loaded = loadQuantizer();
    return loaded.missing.empty() ? &loaded : nullptr;
}

} // namespace

std::vector<uint8_t> quantize(const Image& image, int colours, bool dither,
                              std::vector<Rgb>& palette) {
    const Quantizer* const library = quantizer();
    if (library == nullptr) {
        return medianCutQuantize(image, colours, dither, palette);
    }
    const Quantizer& liq = *library;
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

} // namespace pcxhost
