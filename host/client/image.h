// Images as hosts hold them between a file format and the filter: colours, a whole image in
// memory, a page's layout as the loader hands it over, and a source read a row at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pcxhost {

struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Grey level of a colour, rounded (ITU-R BT.601 weights).
uint8_t luminance(Rgb colour);

// luminance for whole rows: each channel's share of (299 r + 587 g + 114 b + 500) / 1000 as a
// table entry scaled by ceil(2^32 / 1000), so that the top half of the three entries' sum is
// luminance's result exactly: the scale's excess over 2^32 / 1000, times the largest sum,
// stays below 2^32 / 1000 and so never carries a sum into the next level.
struct GreyShares {
    static constexpr uint64_t SCALE = (uint64_t{1} << 32) / 1000 + 1;
    std::array<uint64_t, 256> red{}, green{}, blue{};
    constexpr GreyShares() {
        for (uint64_t v = 0; v < 256; ++v) {
            red[v] = 299 * v * SCALE;
            green[v] = 587 * v * SCALE;
            blue[v] = (114 * v + 500) * SCALE;
        }
    }
    // The sum for one pixel; its grey level is sum >> 32, and it is darker than level L exactly
    // when sum < L << 32.
    uint64_t sum(const uint8_t* rgb) const { return red[rgb[0]] + green[rgb[1]] + blue[rgb[2]]; }
};
inline constexpr GreyShares GREY_SHARES;

// The grey levels of a row of red, green, blue pixels, each luminance's exactly.
void greyLevels(const uint8_t* rgb, size_t width, uint8_t* levels);

// A source image in memory. Palette: one index byte per pixel; Grey: one byte; Rgb: three
// bytes red, green, blue. alpha (one byte per pixel) or paletteAlpha is empty when opaque.
struct Image {
    enum class Kind { Palette, Grey, Rgb };
    int32_t width = 0;
    int32_t height = 0;
    Kind kind = Kind::Rgb;
    bool bilevel = false; // the source itself says black and white (PBM, 1-bit grey PNG)
    int32_t xDpi = 0;     // 0: the source gives none
    int32_t yDpi = 0;
    int32_t depth = 0; // the page depth the source's own layout asks for; 0: by its content
    std::vector<Rgb> palette;
    std::vector<uint8_t> paletteAlpha;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> alpha;

    Rgb colour(size_t pixel) const;
};

// Fill pixels (and alpha, with 2 or 4 channels) from interleaved samples of 1 to 4 channels.
void splitChannels(Image& image, const std::vector<uint8_t>& samples, int channels);

// A page as it arrives from the loader: 1, 2, 4 or 8 bits of palette index packed from the top
// bit, or 24 bits as red, green, blue.
struct PageLayout {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    int32_t xDpi = 0;
    int32_t yDpi = 0;
    std::vector<Rgb> palette;
};

// How the rows of a grey image code at 8 bits when each level is its own index: a run is cut
// into pieces of at most 63 pixels, each two bytes, except that a piece of one pixel whose
// index is below 0xC0 is one byte. Which levels have the low indexes is thus worth the
// one-pixel pieces of those levels.
class GreyRuns {
  public:
    void add(const uint8_t* row, size_t width);
    uint64_t pieces() const { return pieces_; }
    uint64_t singles(size_t level) const;                 // one-pixel pieces of the level
    bool blackAndWhite() const { return blackAndWhite_; } // every level 0 or 255

  private:
    void addRuns(const uint8_t* row, size_t width); // any row, a run at a time
    // Neighbouring pixels count into different lanes, so that a level met again soon does
    // not wait on its own count's last store.
    static constexpr size_t LANES = 8;
    uint64_t pieces_ = 0;
    std::array<std::array<uint64_t, 256>, LANES> singles_{};
    bool blackAndWhite_ = true;
};

class ImageSource;

// A file whose rows can go to the saver as they are stored, read as the save asks for them
// instead of the whole image held in memory. bits 1: a bit a pixel from the top bit, 1 is
// black (as PBM stores it); 8: a grey byte a pixel; 24: red, green, blue. With a palette, bits
// 4 or 8: indexes into it, packed from the top bit, the bits past the last pixel 0.
struct SourceLayout {
    std::string path;
    int32_t bits = 0;
    std::vector<Rgb> palette; // the page keeps it, at bits, as a source read whole would
    int32_t width = 0;
    int32_t height = 0;
    int32_t xDpi = 0; // 0: the source gives none
    int32_t yDpi = 0;
    size_t lineBytes = 0;
    uint64_t samplesAt = 0; // where the rows start, for formats that read them by offset
    // Grey rows that hold nothing but 0 and 255, and their runs, when the format read them
    // through to see.
    bool blackAndWhite = false;
    std::optional<GreyRuns> greyRuns;
    int32_t image = 0; // which image of a file of several (a TIFF page), from 0
    // The rows cost decoding (PNG, TIFF): the saver reads them ahead on a second thread.
    bool decoded = false;
    // Opens the rows; set by the format that found the layout. Throws Failure.
    std::unique_ptr<ImageSource> (*open)(const SourceLayout& layout) = nullptr;
    // Where open hands over to a loaded module: the module's own open, called only there.
    std::unique_ptr<ImageSource> (*forwardedOpen)(const SourceLayout& layout) = nullptr;
};

// The rows of a SourceLayout, each as stored.
class ImageSource {
  public:
    explicit ImageSource(SourceLayout layout) : layout_(std::move(layout)) {}
    virtual ~ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;
    const SourceLayout& layout() const { return layout_; }
    // Row y, lineBytes bytes; valid until the next call. Throws Failure.
    virtual const uint8_t* row(int32_t y) = 0;

  protected:
    SourceLayout layout_;
};

// A page written out row by row (a PNG or PNM file, say). A sink of several pages (a TIFF or
// PDF file) takes begin and the page's rows once for each page, in order, then end once.
class ImageSink {
  public:
    ImageSink() = default;
    virtual ~ImageSink() = default;
    ImageSink(const ImageSink&) = delete;
    ImageSink& operator=(const ImageSink&) = delete;
    virtual void begin(const PageLayout& layout) = 0; // throws Failure
    virtual void row(const uint8_t* packed) = 0;      // throws Failure
    virtual void end() = 0;                           // throws Failure
};

} // namespace pcxhost
