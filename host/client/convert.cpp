// Colour conversion for saving: the palette each target depth takes, and its rows.
#include "host/client/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/client/failure.h"
#include "host/client/readahead.h"

namespace pcxhost {

namespace {

// Answers from the flag where it is set, else looks for at most two colours, and a third ends the
// search. Greys of 0 and 254 fail, since only pure black and white count. An RGB image is never
// searched, so even a purely black and white one gives false.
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

// Bytes of one plane's line, rounded up to an even number: 17 pixels at 1 bit need 3 bytes and
// take 4, and 5 pixels at 4 bits also need 3 and take 4.
int32_t planeLine(int32_t width, int32_t bits) {
    const int32_t bytes = bits == 1 ? (width + 7) / 8 : bits == 4 ? (width + 1) / 2 : width;
    return (bytes + 1) & ~1;
}

// Pixel x of a 1-bit row, packed from the top bit.
void put1(uint8_t* out, size_t x, bool set) {
    // Only ever sets bits, so the row must start zeroed. Pixel 10 is bit 0x20 of byte 1.
    out[x / 8] |= static_cast<uint8_t>((set ? 1 : 0) << (7 - x % 8));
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
            // The left pixel of each pair takes the high half: indexes 3 and 10 make the byte
            // 0x3A.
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
    // Stops while fewer than eight pixels remain, so no store reaches past width: 20 pixels take
    // two words, and the last loop writes the other four.
    for (; x + 8 <= width; x += 8) {
        uint64_t word = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) {
            // Pixel x + i goes into byte i of the word, which a little-endian store puts at out +
            // x + i.
            word |= uint64_t{indexOf[levels[x + i]]} << (8 * i);
        }
        static_assert(std::endian::native == std::endian::little, "the lowest byte first");
        // memcpy because out + x need not be aligned for a 64-bit store.
        std::memcpy(out + x, &word, sizeof word);
    }
    for (; x < width; ++x) {
        out[x] = indexOf[levels[x]];
    }
}

} // namespace

// Picks 1, 8 or 24, never 4. An RGB image gets 24 however few colours it has, because its colours
// are not counted here.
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
    // At 24 bits the palette stays empty; the other methods end with 256 entries.
    if (bits == 24) {
        method_ = Method::Rgb;
        return;
    }
    // The number of colours the depth can index: 2, 16 or 256.
    const size_t room = size_t{1} << bits;
    if (image.kind == Image::Kind::Palette && image.palette.size() <= room && bits > 1) {
        // The source palette fits: indexes and colours are kept as they are.
        method_ = Method::Indexes;
        palette_ = image.palette;
    } else if (image.kind == Image::Kind::Grey && bits == 8) {
        method_ = Method::Grey;
        GreyRuns runs;
        const size_t width = static_cast<size_t>(image.width);
        // The whole page is counted first, because the index of a level depends on how often it
        // stands alone anywhere on the page.
        for (int32_t y = 0; y < image.height; ++y) {
            runs.add(image.pixels.data() + static_cast<size_t>(y) * width, width);
        }
        grey_ = greyOrder(runs);
        palette_ = grey_.palette;
    } else if (auto colours = distinctColours(image, room)) {
        if (bits == 1) {
            // Darker colour first, as a black-on-white page reads.
            if (colours->size() == 1) {
                // A page of one colour gets a contrasting second one, so that the comparison below
                // has an entry 1 to read.
                colours->push_back(luminance(colours->front()) < 128 ? Rgb{255, 255, 255}
                                                                     : Rgb{0, 0, 0});
            }
            if (luminance((*colours)[0]) > luminance((*colours)[1])) {
                std::swap((*colours)[0], (*colours)[1]);
            }
        }
        method_ = Method::Exact;
        palette_ = *colours;
        // Built before the palette is padded to 256, so it is made from the page's real colours
        // alone.
        exact_.emplace(palette_, uint64_t(image.width) * uint64_t(image.height));
    } else if (bits == 1) {
        method_ = dither ? Method::Dither : Method::Threshold;
        palette_ = {{0, 0, 0}, {255, 255, 255}};
        if (dither) {
            // Two rows of width + 2 cells, zeroed because the first row has no error to take over:
            // a width of 100 takes 204 cells.
            errors_.assign(2 * (static_cast<size_t>(image.width) + 2), 0.0f);
        }
    } else {
        method_ = Method::Quantized;
        // Works out the indexes of the whole page at once and fills palette_; row() then only
        // packs them.
        quantized_ = quantize(image, static_cast<int>(room), dither, palette_);
    }
    palette_.resize(256);
}

int32_t RawRowConverter::depth(const SourceLayout& layout, int32_t bits) {
    if (!layout.palette.empty()) {
        return bits == 0 || bits == layout.bits ? layout.bits : 0;
    }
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
    if (!rows_->layout().palette.empty()) {
        palette_ = rows_->layout().palette;
        palette_.resize(256);
    } else if (rows_->layout().bits == 24 && bits_ < 24) {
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
            // Left uninitialised (for_overwrite), which the WebAssembly build's library lacks.
            held_.reset(new uint8_t[bytes * static_cast<size_t>(layout.height)]);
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
    if (!layout.palette.empty()) {
        std::memcpy(out, in, layout.lineBytes); // the indexes as the page keeps them
    } else if (layout.bits == bits_ && bits_ == 1) {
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

// At 1 and 4 bits the index is merged into a byte shared with other pixels, so row() clears the
// line first. Index 5 for pixel 3 at 4 bits goes into the low half of byte 1.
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
    if (wholeRow(y, out)) {
        return;
    }
    if (method_ == Method::Dither) {
        ditherRow(y, out);
    } else {
        pixelRow(y, out);
    }
}

// The rows made a whole row at a time; false for those made a pixel at a time.
bool RowConverter::wholeRow(int32_t y, uint8_t* out) const {
    const size_t width = static_cast<size_t>(image_.width);
    const size_t first = static_cast<size_t>(y) * width;
    if (method_ == Method::Grey && !grey_.ramp) {
        greyRow(grey_, image_.pixels.data() + first, width, out);
        return true;
    }
    if ((method_ == Method::Rgb && image_.kind == Image::Kind::Rgb) ||
        (method_ == Method::Grey && bits_ == 8)) {
        // The samples already are the row.
        const size_t bytes = method_ == Method::Rgb ? 3 * width : width;
        std::memcpy(out, image_.pixels.data() + first * (bytes / width), bytes);
        return true;
    }
    if (method_ == Method::Indexes && bits_ == 8) {
        // Indexes past the palette's end take entry 0, as in pixelRow.
        const uint8_t* in = image_.pixels.data() + first;
        const size_t colours = image_.palette.size();
        if (colours == 256) {
            std::memcpy(out, in, width);
        } else {
            for (size_t x = 0; x < width; ++x) {
                out[x] = in[x] < colours ? in[x] : 0;
            }
        }
        return true;
    }
    if (method_ == Method::Exact && image_.kind == Image::Kind::Rgb) {
        exactRow(*exact_, bits_, image_.pixels.data() + 3 * first, width, out);
        return true;
    }
    return false;
}

void RowConverter::pixelRow(int32_t y, uint8_t* out) const {
    const size_t first = static_cast<size_t>(y) * static_cast<size_t>(image_.width);
    // Neighbouring pixels mostly share a colour: look each run's colour up once.
    Rgb lastColour;
    uint8_t lastIndex = 0;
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
        case Method::Dither: // ditherRow's
            break;
        }
    }
}

// Floyd-Steinberg: each pixel's error carried to the pixels right and below.
void RowConverter::ditherRow(int32_t y, uint8_t* out) {
    const size_t width = static_cast<size_t>(image_.width);
    const size_t first = static_cast<size_t>(y) * width;
    // Two rows of carried error, each with a cell either side of the image.
    float* const current = errors_.data() + (y % 2) * (width + 2) + 1;
    float* const next = errors_.data() + ((y + 1) % 2) * (width + 2) + 1;
    std::fill(next - 1, next + width + 1, 0.0f);
    for (int32_t x = 0; x < image_.width; ++x) {
        const float wanted = luminance(image_.colour(first + static_cast<size_t>(x))) + current[x];
        const bool white = wanted >= 128.0f;
        put(out, x, white ? 1 : 0);
        const float residual = wanted - (white ? 255.0f : 0.0f);
        current[x + 1] += residual * 7.0f / 16.0f;
        next[x - 1] += residual * 3.0f / 16.0f;
        next[x] += residual * 5.0f / 16.0f;
        next[x + 1] += residual * 1.0f / 16.0f;
    }
}

namespace {

// Bytes of rows from which a decoded page is read ahead on a second thread: a quarter of a
// MiB takes the best part of a millisecond to inflate, many times what a thread costs to start.
constexpr size_t READ_AHEAD_FROM = size_t{256} << 10;

} // namespace

// Width and height come from page_.image for a streamed page too, so they must be set there even
// when it holds no pixels.
RowShape ConvertedRows::shape() const {
    return {page_.image.width, page_.image.height, page_.bits, page_.xDpi, page_.yDpi};
}

// Sets up either converter_ or raw_, and has to run before bytesPerLine, palette and row, which
// use whichever is there.
void ConvertedRows::prepare() {
    if (!page_.stream) {
        converter_.emplace(page_.image, page_.bits, page_.dither);
        return;
    }
    try {
        std::unique_ptr<ImageSource> rows = page_.stream->open(*page_.stream);
        // A small page is read sooner than a thread starts and hands its rows over.
        const SourceLayout& layout = rows->layout();
        // A height below 0 is taken as 0, as the cast would turn it into a huge size. Lines of
        // 1000 bytes over 300 rows come to 300000 and are read ahead; 500 over 500 come to 250000
        // and are not.
        if (page_.stream->decoded &&
            layout.lineBytes * static_cast<size_t>(std::max(layout.height, 0)) >= READ_AHEAD_FROM) {
            rows = readAhead(std::move(rows));
        }
        // Inside the try because the constructor may itself read all the rows, to count grey
        // levels.
        raw_.emplace(std::move(rows), page_.bits, page_.colours);
    } catch (const Failure& failure) {
        throw SourceFailure(failure);
    }
}

// Without raw_ this dereferences converter_, so one of the two must already be set.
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
    // Streamed rows are read from the source only now, so a failure to read can surface in the
    // middle of saving; it is passed on as SourceFailure, just as in prepare().
    try {
        raw_->row(y, out);
    } catch (const Failure& failure) {
        throw SourceFailure(failure);
    }
}

void savePage(const std::string& file, const std::string& shownName, const PageSource& page,
              const SaveTarget& target) {
    // The rows are converted as they are asked for, so this object has to live until save returns.
    ConvertedRows rows(page);
    save(file, shownName, rows, target);
}

} // namespace pcxhost
