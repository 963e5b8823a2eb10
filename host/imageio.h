// Images outside the filter: PNG (libpng) and PNM read whole for encoding, and written one
// row at a time while a page loads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pcxtool {

struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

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
    std::vector<Rgb> palette;
    std::vector<uint8_t> paletteAlpha;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> alpha;

    Rgb colour(size_t pixel) const;
};

// Read a PNG or PNM file by its first bytes; throws Failure.
Image readImage(const std::string& path);

// A source whose rows go to the saver as they are stored, read from the file as the save asks
// for them instead of the whole image held in memory: a raw PNM of 8-bit samples (P4, or P5 or
// P6 with maxval 255), or a PNG of 8 or 16-bit grey or RGB samples, not interlaced and opaque
// (its rows in order only).
struct RawSource {
    std::string path;
    char type = 0; // '4', '5' or '6' as PBM, PGM and PPM store them
    bool png = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t xDpi = 0; // 0: the source gives none
    int32_t yDpi = 0;
    uint64_t samplesAt = 0; // PNM only
    size_t lineBytes = 0;
};

// The layout of a regular file that is such a source and holds all its rows (PNM); nullopt for
// anything else (readImage then reads it, and says what is wrong with it).
std::optional<RawSource> rawSource(const std::string& path);

class RawRows {
  public:
    explicit RawRows(RawSource pnm); // throws Failure
    ~RawRows();
    RawRows(const RawRows&) = delete;
    RawRows& operator=(const RawRows&) = delete;
    const RawSource& layout() const { return pnm_; }
    // Row y as stored, lineBytes bytes; valid until the next call. Throws Failure.
    const uint8_t* row(int32_t y);

  private:
    void release();
    RawSource pnm_;
    int fd_ = -1;
    std::FILE* file_ = nullptr; // PNG: read in order through libpng
    void* png_ = nullptr;
    void* info_ = nullptr;
    int32_t next_ = 0;
    std::vector<uint8_t> window_; // rows first_ to first_ + count_ - 1
    int32_t first_ = 0;
    int32_t count_ = 0;
};

enum class OutputFormat { Png, Pbm, Pgm, Ppm, Pam };

// The format an output name asks for by its extension; throws Failure for any other.
OutputFormat outputFormat(const std::string& path);

// A page as it arrives from the loader: 1, 2, 4 or 8 bits of palette index packed from the top
// bit, or 24 bits as red, green, blue.
struct PageLayout {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    std::vector<Rgb> palette;
};

// Writes one image row by row into an open stream; holds one converted row at most.
class RowWriter {
  public:
    RowWriter(std::FILE* out, OutputFormat format, std::string name);
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;
    void begin(const PageLayout& layout); // throws Failure
    void row(const uint8_t* packed);      // throws Failure
    void end();                           // throws Failure

  private:
    Rgb pixel(const uint8_t* packed, int32_t x) const;
    void plainRow(const uint8_t* packed, uint8_t* line) const;
    template <size_t Stride, size_t Store>
    void expandRow(const uint8_t* packed, uint8_t* line) const;
    void flush(); // throws Failure
    std::FILE* out_;
    OutputFormat format_;
    std::string name_;
    PageLayout layout_;
    size_t lineBytes_ = 0;
    // Below 24 bits, to PGM, PPM or PAM: the output bytes of the pixels in each packed byte.
    std::vector<uint8_t> expand_;
    size_t expandStride_ = 0;
    // Rows gathered for one large write.
    std::vector<uint8_t> pending_;
    size_t pendingUsed_ = 0;
    bool ended_ = false;
    void* png_ = nullptr;
    void* info_ = nullptr;
};

// Grey level of a colour, rounded (ITU-R BT.601 weights).
uint8_t luminance(Rgb colour);

} // namespace pcxtool
