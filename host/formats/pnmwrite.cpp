// PNM written: a page as PBM, PGM, PPM or PAM, or as whichever of the first three holds it
// exactly, its rows converted into large blocks, each one write.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "host/client/describe.h"
#include "host/client/failure.h"
#include "host/formats/pnm.h"

namespace pcxhost {

namespace {

// Room after a row for a table entry's store that reaches past the row's last pixel.
constexpr size_t ROW_SLACK = 16;
// A page written as PBM, PGM, PPM or PAM; holds one block of converted rows at most.
class PnmSink : public ImageSink {
  public:
    enum class Kind { Pbm, Pgm, Ppm, Pam, Natural };
    PnmSink(std::FILE* out, std::string name, Kind kind)
        : out_(out), kind_(kind), name_(std::move(name)) {}
    ~PnmSink() override {
        if (!ended_ && pendingUsed_ > 0) {
            // Rows that came before a failure reach the stream, as they did one by one.
            (void)put(pending_.get(), pendingUsed_);
        }
    }
    void begin(const PageLayout& layout) override;
    void row(const uint8_t* packed) override;
    void end() override;

  private:
    static Kind naturalKind(const PageLayout& layout);
    std::string headerText();
    void fillInk();
    void fillExpand();
    Rgb indexed(const uint8_t* packed, int32_t x) const; // below 24 bits
    void greyRow(const uint8_t* rgb, uint8_t* line) const;
    void rgbInkRow(const uint8_t* rgb, uint8_t* line) const;
    void inkRow(const uint8_t* packed, uint8_t* line) const;
    template <size_t Stride, size_t Store>
    void expandRow(const uint8_t* packed, uint8_t* line) const;
    void flush(); // throws Failure
    bool put(const uint8_t* bytes, size_t size) const;
    std::FILE* out_;
    Kind kind_;
    std::string name_;
    PageLayout layout_;
    size_t lineBytes_ = 0;
    // Below 24 bits, to PGM, PPM or PAM: the output bytes of the pixels in each packed byte.
    std::vector<uint8_t> expand_;
    size_t expandStride_ = 0;
    void (PnmSink::*expander_)(const uint8_t*, uint8_t*) const = nullptr; // for expandStride_
    // Below 24 bits, to PBM: the ink bits of the pixels in each packed byte, first pixel highest.
    std::vector<uint8_t> ink_;
    // Rows gathered for one large write.
    std::unique_ptr<uint8_t[]> pending_;
    size_t pendingSize_ = 0;
    size_t pendingUsed_ = 0;
    bool ended_ = false;
};

Rgb PnmSink::indexed(const uint8_t* packed, int32_t x) const {
    const int32_t bits = layout_.bits;
    const int32_t bit = x * bits;
    const uint32_t index = (packed[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    return index < layout_.palette.size() ? layout_.palette[index] : Rgb{};
}

void PnmSink::begin(const PageLayout& layout) {
    layout_ = layout;
    if (kind_ == Kind::Natural) {
        kind_ = naturalKind(layout);
    }
    const std::string header = headerText();
    ink_.clear();
    if (layout.bits <= 8 && kind_ == Kind::Pbm) {
        fillInk();
    }
    if (layout.bits <= 8 && kind_ != Kind::Pbm) {
        fillExpand();
    }
    // Blocks of many rows a write call, the header in the first, so that a small page goes out
    // in one; left unfilled, and no larger than the page, so that a small page touches no more
    // memory than it needs.
    const size_t rows = lineBytes_ * static_cast<size_t>(layout.height);
    const size_t block =
        header.size() + std::max(lineBytes_, std::min(rows, size_t{64} << 10)) + ROW_SLACK;
    flush();
    if (pendingSize_ < block) {
        pending_ = std::make_unique_for_overwrite<uint8_t[]>(block);
        pendingSize_ = block;
    }
    std::memcpy(pending_.get(), header.data(), header.size());
    pendingUsed_ = header.size();
}

// The smallest type that holds the page exactly: a bit a pixel for black and white, a byte for
// grey palettes, three bytes otherwise.
PnmSink::Kind PnmSink::naturalKind(const PageLayout& layout) {
    const auto grey = [](const Rgb& c) { return c.red == c.green && c.green == c.blue; };
    const std::vector<Rgb>& palette = layout.palette;
    const bool blackWhite = layout.bits == 1 && palette.size() == 2 &&
                            ((palette[0] == Rgb{} && palette[1] == Rgb{255, 255, 255}) ||
                             (palette[1] == Rgb{} && palette[0] == Rgb{255, 255, 255}));
    return blackWhite                                                              ? Kind::Pbm
           : layout.bits <= 8 && std::all_of(palette.begin(), palette.end(), grey) ? Kind::Pgm
                                                                                   : Kind::Ppm;
}

// The header of the page's type; sets lineBytes_.
std::string PnmSink::headerText() {
    const PageLayout& layout = layout_;
    const std::string size = std::to_string(layout.width) + " " + std::to_string(layout.height);
    switch (kind_) {
    case Kind::Pbm:
        lineBytes_ = (static_cast<size_t>(layout.width) + 7) / 8;
        return "P4\n" + size + "\n";
    case Kind::Pgm:
        lineBytes_ = static_cast<size_t>(layout.width);
        return "P5\n" + size + "\n255\n";
    case Kind::Ppm:
        lineBytes_ = static_cast<size_t>(layout.width) * 3;
        return "P6\n" + size + "\n255\n";
    case Kind::Natural:
    case Kind::Pam:
        break;
    }
    lineBytes_ = static_cast<size_t>(layout.width) * 3;
    return "P7\nWIDTH " + std::to_string(layout.width) + "\nHEIGHT " +
           std::to_string(layout.height) + "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
}

// Below 24 bits, to PBM: the ink bits of each packed byte's pixels.
void PnmSink::fillInk() {
    const int32_t perByte = 8 / layout_.bits;
    ink_.assign(256, 0);
    for (uint32_t byte = 0; byte < 256; ++byte) {
        const uint8_t packed = static_cast<uint8_t>(byte);
        for (int32_t x = 0; x < perByte; ++x) {
            if (luminance(indexed(&packed, x)) < 128) {
                ink_[byte] |= static_cast<uint8_t>(1u << (perByte - 1 - x));
            }
        }
    }
}

// Below 24 bits, to PGM, PPM or PAM: every packed byte holds 8 / bits pixels; its entry is their
// output bytes in order.
void PnmSink::fillExpand() {
    const int32_t perByte = 8 / layout_.bits;
    const size_t channels = kind_ == Kind::Pgm ? 1 : 3;
    expandStride_ = static_cast<size_t>(perByte) * channels;
    // Entries are stored a power of two apart (3 -> 4, 6 -> 8, 12 -> 16).
    size_t store = expandStride_;
    if (store != 24 && (store & (store - 1)) != 0) {
        store = std::bit_ceil(store);
    }
    expand_.assign(256 * store, 0);
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint8_t* entry = expand_.data() + byte * store;
        const uint8_t packed = static_cast<uint8_t>(byte);
        for (int32_t x = 0; x < perByte; ++x) {
            const Rgb colour = indexed(&packed, x);
            if (channels == 1) {
                entry[x] = luminance(colour);
            } else {
                entry[3 * x] = colour.red;
                entry[3 * x + 1] = colour.green;
                entry[3 * x + 2] = colour.blue;
            }
        }
    }
    // The copy for this stride, with the entries' store size fixed at compile time.
    using Expander = void (PnmSink::*)(const uint8_t*, uint8_t*) const;
    static constexpr std::pair<size_t, Expander> EXPANDERS[] = {
        {1, &PnmSink::expandRow<1, 1>},    {2, &PnmSink::expandRow<2, 2>},
        {3, &PnmSink::expandRow<3, 4>},    {4, &PnmSink::expandRow<4, 4>},
        {6, &PnmSink::expandRow<6, 8>},    {8, &PnmSink::expandRow<8, 8>},
        {12, &PnmSink::expandRow<12, 16>}, {24, &PnmSink::expandRow<24, 24>}};
    for (const auto& [stride, expander] : EXPANDERS) {
        if (stride == expandStride_) {
            expander_ = expander;
        }
    }
}

// 24-bit rows to PGM: each pixel's grey level.
void PnmSink::greyRow(const uint8_t* rgb, uint8_t* line) const {
    greyLevels(rgb, static_cast<size_t>(layout_.width), line);
}

// 24-bit rows to PBM: ink where the grey level is below 128, eight pixels a byte; the bits past
// the last pixel are cleared, as PBM wants.
void PnmSink::rgbInkRow(const uint8_t* rgb, uint8_t* line) const {
    constexpr uint64_t MIDDLE = uint64_t{128} << 32;
    const GreyShares& shares = GREY_SHARES;
    const size_t width = static_cast<size_t>(layout_.width);
    for (size_t x = 0; x < width; x += 8) {
        const size_t pixels = std::min<size_t>(8, width - x);
        uint32_t byte = 0;
        for (size_t k = 0; k < pixels; ++k, rgb += 3) {
            byte = byte << 1 | (shares.sum(rgb) < MIDDLE ? 1u : 0u);
        }
        line[x / 8] = static_cast<uint8_t>(byte << (8 - pixels));
    }
}

// Each packed byte's ink bits from the table, 8 / bits of them, in place; the bits past the last
// pixel are cleared, as PBM wants.
void PnmSink::inkRow(const uint8_t* packed, uint8_t* line) const {
    const size_t bits = static_cast<size_t>(layout_.bits);
    const size_t width = static_cast<size_t>(layout_.width);
    const size_t bytes = (width * bits + 7) / 8;
    const uint8_t* ink = ink_.data();
    if (bits == 1) {
        for (size_t i = 0; i < bytes; ++i) {
            line[i] = ink[packed[i]];
        }
    } else {
        const size_t perByte = 8 / bits;
        std::fill(line, line + lineBytes_, 0);
        for (size_t i = 0; i < bytes; ++i) {
            const size_t bit = i * perByte;
            line[bit / 8] |= static_cast<uint8_t>(ink[packed[i]] << (8 - perByte - bit % 8));
        }
    }
    const size_t spare = lineBytes_ * 8 - width;
    line[lineBytes_ - 1] &= static_cast<uint8_t>(0xFF << spare);
}

// Each packed byte's entry (Store bytes apart in the table) is copied whole; the few bytes past
// Stride land where the next pixels go, or in the slack after the row.
template <size_t Stride, size_t Store>
void PnmSink::expandRow(const uint8_t* packed, uint8_t* line) const {
    const size_t perByte = static_cast<size_t>(8 / layout_.bits);
    const size_t width = static_cast<size_t>(layout_.width);
    const size_t whole = width / perByte;
    const uint8_t* table = expand_.data();
    for (size_t i = 0; i < whole; ++i) {
        std::memcpy(line + i * Stride, table + packed[i] * Store, Store);
    }
    const size_t rest = width - whole * perByte;
    if (rest > 0) {
        std::memcpy(line + whole * Stride, table + packed[whole] * Store,
                    rest * (Stride / perByte));
    }
}

// Blocks go to the stream's file as they are: they are large already, and a stdio buffer would
// first ask what the file is (fstat, and isatty for stdout) and then split the block. A stream
// without a file takes them through stdio.
bool PnmSink::put(const uint8_t* bytes, size_t size) const {
    const int fd = fileno(out_);
    if (fd == -1) {
        return std::fwrite(bytes, 1, size, out_) == size;
    }
    return std::fflush(out_) == 0 && writeAll(fd, bytes, size);
}

void PnmSink::flush() {
    if (pendingUsed_ == 0) {
        return;
    }
    const size_t used = pendingUsed_;
    pendingUsed_ = 0;
    if (!put(pending_.get(), used)) {
        throw cannotWrite(name_);
    }
}

void PnmSink::row(const uint8_t* packed) {
    if (pendingSize_ - pendingUsed_ < lineBytes_ + ROW_SLACK) {
        flush();
    }
    uint8_t* line = pending_.get() + pendingUsed_;
    pendingUsed_ += lineBytes_;
    if (!ink_.empty()) {
        inkRow(packed, line);
    } else if (layout_.bits <= 8) {
        (this->*expander_)(packed, line);
    } else if (kind_ == Kind::Pgm) {
        greyRow(packed, line);
    } else if (kind_ == Kind::Pbm) {
        rgbInkRow(packed, line);
    } else {
        // 24-bit rows arrive as red, green, blue: what PPM and PAM hold.
        std::memcpy(line, packed, lineBytes_);
    }
}

void PnmSink::end() {
    ended_ = true;
    flush();
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        throw cannotWrite(name_);
    }
}

} // namespace

std::unique_ptr<ImageSink> pbmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pbm);
}

std::unique_ptr<ImageSink> pgmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pgm);
}

std::unique_ptr<ImageSink> ppmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Ppm);
}

std::unique_ptr<ImageSink> pnmSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Natural);
}

std::unique_ptr<ImageSink> pamSink(std::FILE* out, const std::string& name, const SinkOptions&) {
    return std::make_unique<PnmSink>(out, name, PnmSink::Kind::Pam);
}

} // namespace pcxhost
